// libcurl, opened by its name when a transfer first needs it rather than linked: the process that
// makes the transfer (the helper, see helper.h) then maps it and the TLS libraries it brings, and no
// other does.
#pragma once

#include <curl/curl.h>

#include "common/result.h"

namespace http::detail {

// The few functions of libcurl that a transfer calls.
struct CurlLibrary {
  CURLcode (*global_init)(long flags);
  const char* (*easy_strerror)(CURLcode code);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL* handle);
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easy_perform)(CURL* handle);
  CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
};

// The library, opened and set up once for the life of the process (it is never closed), or why it
// could not be. Safe to call from several threads.
Result<const CurlLibrary*> curl_library();

}  // namespace http::detail
