/*
 * Loads libcurl at run time with dlopen and fills one static CurlLibrary with the functions a
 * transfer calls, each looked up by name. curl_library runs open_library once through its once
 * flag and keeps the result, pointer or error, so later calls return it without retrying. The
 * dlopen handle is never closed, so the pointers stay valid.
 */
#include "http/curl_library.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <mutex>
#include <string>

namespace http::detail {
namespace {

// The OpenSSL flavour's name, the one Debian's libcurl4 installs.
constexpr const char* kSoname = "libcurl.so.4";

// Casts the dlsym address to the field's pointer type; false, with the field null, when the symbol
// is missing.
template <typename Function>
bool find(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  return function != nullptr;
}

Result<const CurlLibrary*> open_library() {
  static CurlLibrary curl;
  void* library = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    return fail(fmt::format("Could not load {}, which HTTPS requests need: {}", kSoname, why ? why : "unknown error"));
  }
  // The && chain stops at the first missing name, and the later fields stay unset.
  const bool all = find(library, "curl_global_init", curl.global_init) &&
                   find(library, "curl_easy_strerror", curl.easy_strerror) &&
                   find(library, "curl_easy_init", curl.easy_init) &&
                   find(library, "curl_easy_cleanup", curl.easy_cleanup) &&
                   find(library, "curl_easy_setopt", curl.easy_setopt) &&
                   find(library, "curl_easy_perform", curl.easy_perform) &&
                   find(library, "curl_easy_getinfo", curl.easy_getinfo) &&
                   find(library, "curl_slist_append", curl.slist_append) &&
                   find(library, "curl_slist_free_all", curl.slist_free_all);
  if (!all) return fail(fmt::format("{} lacks a function that HTTPS requests need.", kSoname));
  // curl_global_init is not thread-safe on its own: it runs once, under the once flag of the caller.
  if (const CURLcode code = curl.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return fail(curl.easy_strerror(code));
  }
  return &curl;
}

}  // namespace

Result<const CurlLibrary*> curl_library() {
  static std::once_flag once;
  static Result<const CurlLibrary*> opened = fail("not opened");
  std::call_once(once, [] { opened = open_library(); });
  return opened;
}

}  // namespace http::detail
