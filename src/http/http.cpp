// The client over libcurl. curl is set up once per process; each send() uses its own easy handle,
// so calls on different threads share nothing.
#include "http/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

namespace http {
namespace {

// Equal lengths first, then each byte pair is lowered through unsigned char, which keeps tolower's
// argument in range for bytes above 127.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool starts_with_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  return url.size() > scheme.size() && iequals(url.substr(0, scheme.size()), scheme);
}

// curl_global_init is not thread-safe on its own; the first send() of the process does it.
const char* global_init_error() {
  static std::once_flag once;
  // The code of the single curl_global_init call is kept, so a failed setup is reported by every
  // later send instead of being retried.
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return code == CURLE_OK ? nullptr : curl_easy_strerror(code);
}

// State the two curl callbacks share through their user pointer during one perform: the response
// being built, the bytes counted, the announced Content-Length and why a callback stopped the
// transfer.
struct Transfer {
  Response response;
  const Progress* on_progress = nullptr;
  const Request* request = nullptr;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  bool too_large = false;   // the body went (or was announced) past max_body
  bool not_stored = false;  // the body sink refused a piece
};

// Strips spaces, tabs, CR and LF at both ends; curl hands each header line over with its CRLF, so
// "Content-Length: 42\r\n" gives the value "42".
std::string trim(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// curl calls this once per header line, status lines included; returning anything but the full
// length would make it abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    // A new response begins (a redirect or an interim 1xx): keep only the last one's headers.
    transfer.response.headers.clear();
    // A Content-Length from a redirect or interim response must not limit or report on the final
    // body.
    transfer.total.reset();
    return length;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;  // the blank line that ends the headers
  Header header{trim(line.substr(0, colon)), trim(line.substr(colon + 1))};
  if (iequals(header.name, "content-length")) {
    // stoull throws on a value without leading digits or out of range; the total then becomes
    // unknown instead of failing the request.
    try {
      transfer.total = std::stoull(header.value);
    } catch (...) {
      transfer.total.reset();
    }
  }
  transfer.response.headers.push_back(std::move(header));
  return length;
}

// curl calls this for each body piece; the piece is checked against max_body, handed to the sink
// or kept in the response, then counted and reported.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  // Returning less than `length` makes curl end the transfer.
  if (const std::uint64_t limit = transfer.request->max_body; limit != 0) {
    // With max_body 1000 and 900 bytes received, a 200-byte piece fails because 200 > 100;
    // received never passes the limit, so the subtraction cannot wrap. An announced total over the
    // limit stops at the first piece.
    if ((transfer.total && *transfer.total > limit) || length > limit - transfer.received) {
      // curl reports its own write error once this returns 0; the flag lets send() give the size
      // message instead.
      transfer.too_large = true;
      return 0;
    }
  }
  if (transfer.request->body_sink) {
    if (!transfer.request->body_sink(std::string_view(data, length))) {
      transfer.not_stored = true;
      return 0;
    }
  } else {
    transfer.response.body.append(data, length);
  }
  transfer.received += length;
  if (transfer.on_progress && *transfer.on_progress) (*transfer.on_progress)(transfer.received, transfer.total);
  return length;
}

// These let unique_ptr free the easy handle and the header list on every return path of send().
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  // Walks from the back, so with two Location headers the second one's value is returned.
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
    if (iequals(it->name, name)) return it->value;
  }
  return std::nullopt;
}

Client::Client(ClientOptions options) : options_(std::move(options)) {}

// Checks the address and headers, sets up a fresh easy handle, and runs one transfer in which
// on_header and on_body fill a local Transfer; its flags and curl's code then become an error, or
// the response gets its status and final address.
Result<Response> Client::send(const Request& request, const Progress& on_progress) const {
  if (!starts_with_https(request.url)) {
    return fail(fmt::format("Only https:// addresses are allowed, not '{}'.", request.url));
  }
  for (const auto& header : request.headers) {
    // A line break in a header would let a value smuggle in headers of its own.
    if (header.name.find_first_of("\r\n:") != std::string::npos ||
        header.value.find_first_of("\r\n") != std::string::npos || header.name.empty()) {
      return fail(fmt::format("Invalid request header '{}'.", header.name));
    }
  }
  if (const char* error = global_init_error()) return fail(error);

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail("Could not set up the HTTPS client.");
  CURL* handle = easy.get();
  // curl writes its detailed message here; zero-filled, so an empty first byte means no message
  // and curl_easy_strerror's text is used.
  char error_buffer[CURL_ERROR_SIZE] = {};
  Transfer transfer;
  transfer.on_progress = &on_progress;
  transfer.request = &request;

  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto add_header = [&headers](const std::string& line) {
    // release() must come before reset because grown is usually the same head: reset with the
    // pointer already held would free the list. On null the unique_ptr keeps the list it had.
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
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

  CURLcode set = CURLE_OK;
  // Only the first failing setopt code is kept, so a later success cannot hide it and the reported
  // error is the earliest.
  auto opt = [&set](CURLcode code) {
    if (set == CURLE_OK) set = code;
  };
  opt(curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer));
  opt(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L));  // several threads send at once
  opt(curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str()));
  opt(curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https"));
  // Redirects are held to https too; the prefix check above only covers the first address.
  opt(curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  opt(curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L));
  opt(curl_easy_setopt(handle, CURLOPT_MAXREDIRS, options_.max_redirects));
  opt(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L));
  opt(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L));
  if (!options_.ca_file.empty()) opt(curl_easy_setopt(handle, CURLOPT_CAINFO, options_.ca_file.c_str()));
  if (!options_.user_agent.empty()) opt(curl_easy_setopt(handle, CURLOPT_USERAGENT, options_.user_agent.c_str()));
  opt(curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count())));
  // Both must be positive: a zero in either leaves curl's low-speed check off and the stall
  // message below unreachable.
  const bool low_speed_bound = request.low_speed_time.count() > 0 && request.low_speed_bytes > 0;
  if (low_speed_bound) {
    opt(curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.low_speed_bytes)));
    opt(curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count())));
  }
  opt(curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get()));
  opt(curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header));
  // &transfer, error_buffer and the header list stay valid because curl_easy_perform runs within
  // this call.
  opt(curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer));
  opt(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body));
  opt(curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer));

  const std::string& method = request.method;
  // A non-empty body is sent even with GET, and POST, PUT or PATCH with an empty body sends a
  // zero-length one.
  const bool sends_body = !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (sends_body) {
    opt(curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())));
    // POSTFIELDS points into request.body without a copy, so the body must not change until
    // perform returns.
    opt(curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data()));
    // POSTFIELDS makes curl send POST; for PUT, PATCH or any other method only the verb is
    // replaced and the body stays.
    if (method != "POST") opt(curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str()));
  } else if (method == "HEAD") {
    opt(curl_easy_setopt(handle, CURLOPT_NOBODY, 1L));
  } else if (method != "GET") {
    opt(curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str()));
  }
  if (set != CURLE_OK) {
    return fail(error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(set)));
  }

  const CURLcode code = curl_easy_perform(handle);
  // The flags come before the code: a callback that returned 0 makes curl report a write error,
  // and the flags tell the real cause.
  if (transfer.too_large) return fail(fmt::format("The response is larger than {} bytes.", request.max_body));
  if (transfer.not_stored) return fail("The response could not be stored.");
  // libcurl ends a stalled transfer with the same code as the total time-out; only its text
  // tells them apart.
  if (code == CURLE_OPERATION_TIMEDOUT && low_speed_bound && std::strstr(error_buffer, "too slow") != nullptr) {
    return fail(fmt::format("The transfer stalled: less than {} bytes a second arrived for {} seconds.",
                            request.low_speed_bytes, request.low_speed_time.count()));
  }
  if (code != CURLE_OK) {
    return fail(error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code)));
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  char* effective = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    transfer.response.url = effective;
  }
  return std::move(transfer.response);
}

// A switch over the standard codes; any other number, 0 included, gives the placeholder text.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// 404 gives "404 Not Found"; 299 gives "299 <unknown status code>".
std::string status_text(int status) { return fmt::format("{} {}", status, reason_phrase(status)); }

}  // namespace http
