// The transfer over libcurl. Each one uses its own easy handle, so transfers on different threads
// share nothing.
#include "http/transfer.h"

#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <string>

#include "http/ascii.h"

namespace http::detail {
namespace {

// State that on_header and on_body share through curl's user pointer. It lives on transfer()'s
// stack for the whole perform. Curl reports either callback's refusal as the same write error, so
// the two flags let transfer() tell which one stopped it.
struct Transfer {
  Response response;
  const TransferHooks* hooks = nullptr;
  const Request* request = nullptr;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  bool too_large = false;   // the body went (or was announced) past max_body
  bool not_stored = false;  // the body sink refused a piece
};

// Strips ASCII spaces, tabs, CR and LF from both ends. Header lines arrive with their CRLF, so
// "Content-Length: 42\r\n" yields the name "Content-Length" and the value "42".
std::string trim(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Curl calls this once per header line, including status lines and the blank end line. Returning
// less than the full length would abort the transfer, so every path returns length.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);
  // A status line drops the previous response's state, so after a 302 followed by a 200 only the
  // 200's headers and length remain.
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    // A new response begins (a redirect or an interim 1xx): keep only the last one's headers.
    transfer.response.headers.clear();
    if (transfer.total) transfer.hooks->on_total(std::nullopt);
    transfer.total.reset();
    return length;
  }
  // The split is at the first colon, so a value may itself contain colons.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;  // the blank line that ends the headers
  Header header{trim(line.substr(0, colon)), trim(line.substr(colon + 1))};
  if (iequals(header.name, "content-length")) {
    try {
      // A value stoull cannot read, such as "abc", or one beyond 64 bits throws and leaves no
      // total. The hook is told in either case.
      transfer.total = std::stoull(header.value);
    } catch (...) {
      transfer.total.reset();
    }
    transfer.hooks->on_total(transfer.total);
  }
  transfer.response.headers.push_back(std::move(header));
  return length;
}

// Enforces max_body (0 means no limit) before a piece reaches the caller's sink. Only pieces the
// sink accepted are added to received.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  // Returning less than `length` makes curl end the transfer.
  if (const std::uint64_t limit = transfer.request->max_body; limit != 0) {
    // received never exceeds limit here, so the subtraction cannot wrap. With limit 1000 and 900
    // received, a 200-byte piece fails because 200 > 100. An announced total of 5000 fails on the
    // first piece.
    if ((transfer.total && *transfer.total > limit) || length > limit - transfer.received) {
      transfer.too_large = true;
      return 0;
    }
  }
  if (!transfer.hooks->on_body(std::string_view(data, length))) {
    transfer.not_stored = true;
    return 0;
  }
  transfer.received += length;
  return length;
}

struct EasyDeleter {
  const CurlLibrary* curl;
  void operator()(CURL* easy) const { curl->easy_cleanup(easy); }
};
struct ListDeleter {
  const CurlLibrary* curl;
  void operator()(curl_slist* list) const { curl->slist_free_all(list); }
};

}  // namespace

// Configures one easy handle and performs it synchronously, calling the hooks while it blocks. It
// returns the last response's status, headers and URL, or a failure sentence.
Result<Response> transfer(const CurlLibrary& curl, const ClientOptions& options, const Request& request,
                          const TransferHooks& hooks) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl.easy_init(), EasyDeleter{&curl});
  if (!easy) return fail("Could not set up the HTTPS client.");
  CURL* handle = easy.get();
  // Zeroed so that an empty first byte means curl wrote no message; the failure paths then fall
  // back on curl's strerror text.
  char error_buffer[CURL_ERROR_SIZE] = {};
  Transfer transfer;
  transfer.hooks = &hooks;
  transfer.request = &request;

  std::unique_ptr<curl_slist, ListDeleter> headers(nullptr, ListDeleter{&curl});
  // slist_append returns the list head, which is the same pointer once the list exists. The old
  // pointer is released before reset so that unique_ptr does not free the list it just grew. On
  // failure the old list stays owned.
  auto add_header = [&headers, &curl](const std::string& line) {
    curl_slist* grown = curl.slist_append(headers.get(), line.c_str());
    if (grown) {
      headers.release();
      headers.reset(grown);
    }
    return grown != nullptr;
  };
  bool headers_ok = true;
  for (const auto& header : request.headers) {
    // "Name;" is curl's way to send a header with an empty value; "Name:" would remove it.
    headers_ok &= add_header(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  // No "Expect: 100-continue" round trip for larger bodies; the services answer at once.
  headers_ok &= add_header("Expect:");
  if (!headers_ok) return fail("Could not set up the HTTPS client.");

  // Keeps the first failing setopt code. Later calls still run but cannot overwrite it, so one
  // check after all options reports the earliest error.
  CURLcode set = CURLE_OK;
  auto opt = [&set](CURLcode code) {
    if (set == CURLE_OK) set = code;
  };
  opt(curl.easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer));
  opt(curl.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L));  // several threads send at once
  opt(curl.easy_setopt(handle, CURLOPT_URL, request.url.c_str()));
  opt(curl.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https"));
  opt(curl.easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  opt(curl.easy_setopt(handle, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L));
  opt(curl.easy_setopt(handle, CURLOPT_MAXREDIRS, options.max_redirects));
  opt(curl.easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L));
  opt(curl.easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L));
  if (!options.ca_file.empty()) opt(curl.easy_setopt(handle, CURLOPT_CAINFO, options.ca_file.c_str()));
  if (!options.user_agent.empty()) opt(curl.easy_setopt(handle, CURLOPT_USERAGENT, options.user_agent.c_str()));
  opt(curl.easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count())));
  // The stall guard is set only when both the byte rate and the time are positive; otherwise only
  // the total time-out applies.
  const bool low_speed_bound = request.low_speed_time.count() > 0 && request.low_speed_bytes > 0;
  if (low_speed_bound) {
    opt(curl.easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.low_speed_bytes)));
    opt(curl.easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count())));
  }
  opt(curl.easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get()));
  opt(curl.easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header));
  opt(curl.easy_setopt(handle, CURLOPT_HEADERDATA, &transfer));
  opt(curl.easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body));
  opt(curl.easy_setopt(handle, CURLOPT_WRITEDATA, &transfer));

  const std::string& method = request.method;
  // POST, PUT and PATCH always send a body, even an empty one, as does any method given a body.
  // The size is set first so curl takes exactly that many bytes instead of measuring a C string.
  const bool sends_body = !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (sends_body) {
    opt(curl.easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())));
    opt(curl.easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data()));
    if (method != "POST") opt(curl.easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str()));
  } else if (method == "HEAD") {
    opt(curl.easy_setopt(handle, CURLOPT_NOBODY, 1L));
  } else if (method != "GET") {
    opt(curl.easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str()));
  }
  if (set != CURLE_OK) {
    return fail(error_buffer[0] ? std::string(error_buffer) : std::string(curl.easy_strerror(set)));
  }

  const CURLcode code = curl.easy_perform(handle);
  // Checked before the code, because curl reports a refused piece as a plain write error that
  // would hide the cause.
  if (transfer.too_large) return fail(fmt::format("The response is larger than {} bytes.", request.max_body));
  if (transfer.not_stored) return fail("The response could not be stored.");
  // libcurl ends a stalled transfer with the same code as the total time-out; only its text
  // tells them apart.
  if (code == CURLE_OPERATION_TIMEDOUT && low_speed_bound && std::strstr(error_buffer, "too slow") != nullptr) {
    return fail(fmt::format("The transfer stalled: less than {} bytes a second arrived for {} seconds.",
                            request.low_speed_bytes, request.low_speed_time.count()));
  }
  if (code != CURLE_OK) {
    return fail(error_buffer[0] ? std::string(error_buffer) : std::string(curl.easy_strerror(code)));
  }
  long status = 0;
  // Status and URL are those of the last response after any redirects.
  curl.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  char* effective = nullptr;
  if (curl.easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    transfer.response.url = effective;
  }
  return std::move(transfer.response);
}

}  // namespace http::detail
