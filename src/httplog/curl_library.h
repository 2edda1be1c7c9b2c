// libcurl, loaded while outgoing requests need it instead of for the life of the program: it and
// the libraries under it (a second TLS stack, HTTP/2, IDN, SSH, LDAP, Kerberos, ...) are some
// thirty shared objects, about 4 MB resident, and loading them was the largest part of the time
// from exec to serving.
#pragma once

#include <curl/curl.h>

#include <memory>

#include "base/error.h"

namespace orvo::httplog {

// The libcurl functions the transport calls, each typed as curl.h declares it.
// clang-format off
#define ORVO_CURL_FUNCTIONS(X) \
  X(global_init) \
  X(global_cleanup) \
  X(share_init) \
  X(share_setopt) \
  X(share_cleanup) \
  X(easy_init) \
  X(easy_cleanup) \
  X(easy_reset) \
  X(easy_setopt) \
  X(easy_strerror) \
  X(multi_init) \
  X(multi_cleanup) \
  X(multi_add_handle) \
  X(multi_remove_handle) \
  X(multi_perform) \
  X(multi_info_read) \
  X(multi_poll) \
  X(multi_wakeup) \
  X(slist_append) \
  X(slist_free_all)
// clang-format on

// The loaded library with its global state set up; the last holder's release tears that state
// down and unloads the library.
struct CurlLibrary {
#define ORVO_CURL_MEMBER(name) decltype(&curl_##name) name = nullptr;
  ORVO_CURL_FUNCTIONS(ORVO_CURL_MEMBER)
#undef ORVO_CURL_MEMBER
  void* handle = nullptr;
  bool initialised = false;

  CurlLibrary() = default;
  CurlLibrary(const CurlLibrary&) = delete;
  CurlLibrary& operator=(const CurlLibrary&) = delete;
  ~CurlLibrary();
};

// The loaded libcurl, shared by every caller that holds it at the time, or loaded now.
base::Result<std::shared_ptr<const CurlLibrary>> LoadCurl();

}  // namespace orvo::httplog
