// libcurl, loaded on the first outgoing request instead of at program start: it and the
// libraries under it (a second TLS stack, HTTP/2, IDN, SSH, LDAP, Kerberos, ...) are some thirty
// shared objects, and loading them was the largest part of the time from exec to serving.
#pragma once

#include <curl/curl.h>

#include "base/error.h"

namespace orvo::httplog {

// The libcurl functions the transport calls, each typed as curl.h declares it.
#define ORVO_CURL_FUNCTIONS(X)                                                                               \
  X(global_init) X(share_init) X(share_setopt) X(share_cleanup) X(easy_init) X(easy_cleanup) X(easy_reset) \
  X(easy_setopt) X(easy_strerror) X(multi_init) X(multi_cleanup) X(multi_add_handle) X(multi_remove_handle) \
  X(multi_perform) X(multi_info_read) X(multi_poll) X(multi_wakeup) X(slist_append) X(slist_free_all)

struct CurlLibrary {
#define ORVO_CURL_MEMBER(name) decltype(&curl_##name) name = nullptr;
  ORVO_CURL_FUNCTIONS(ORVO_CURL_MEMBER)
#undef ORVO_CURL_MEMBER
};

// Loads libcurl and sets up its global state, once for the process (later calls return the
// first result); neither is ever undone, since another transport may be busy at any moment.
base::Result<const CurlLibrary*> LoadCurl();

}  // namespace orvo::httplog
