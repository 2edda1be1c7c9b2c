#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "httplog/curl_transport.h"

namespace orvo::httplog {
namespace {

// libcurl allocators that count their calls. curl_global_init_mem installs them only when
// libcurl's global state is not set up, so they show whether a transport tore it down.
std::atomic<int> allocations{0};
void* CountedMalloc(size_t n) { return ++allocations, std::malloc(n); }
void* CountedCalloc(size_t n, size_t size) { return ++allocations, std::calloc(n, size); }
void* CountedRealloc(void* p, size_t n) { return ++allocations, std::realloc(p, n); }
char* CountedStrdup(const char* s) { return ++allocations, ::strdup(s); }

// One exchange each, so that both transports have taken libcurl (a refused connection on the
// loopback is enough).
void Use(CurlTransport& t) {
  Request req;
  req.url = "http://127.0.0.1:1/";
  EXPECT_FALSE(t.RoundTrip(base::Context(), req));
}

TEST(CurlGlobal, SetUpOnceForTheProcessAndKeptPastEveryTransport) {
  {
    CurlTransport a, b;
    Use(a);
    Use(b);
  }
  ASSERT_EQ(
      curl_global_init_mem(CURL_GLOBAL_DEFAULT, CountedMalloc, std::free, CountedRealloc, CountedStrdup, CountedCalloc),
      CURLE_OK);
  CURL* easy = curl_easy_init();
  curl_easy_cleanup(easy);
  curl_global_cleanup();
  EXPECT_EQ(allocations.load(), 0) << "the last transport's end cleaned up libcurl's global state";
  CurlTransport again;  // and a transport made afterwards still works on it
  Use(again);
}

}  // namespace
}  // namespace orvo::httplog
