#include <gtest/gtest.h>
#include <link.h>

#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "httplog/curl_transport.h"
#include "loopback_http_server.h"

namespace orvo::httplog {
namespace {

using namespace std::chrono_literals;
using orvo::testing::Eventually;
using orvo::testing::HttpReply;
using orvo::testing::LoopbackHttpServer;
using orvo::testing::SeenRequest;

// Whether libcurl is mapped into this process (this test program does not link it).
bool CurlMapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("/libcurl.so") != std::string::npos) return true;
  return false;
}

// Whether an object marks itself never to be unloaded (linked with -z nodelete).
bool MarkedNoDelete(const dl_phdr_info& info) {
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    if (info.dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
    for (auto* d = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + info.dlpi_phdr[i].p_vaddr); d->d_tag != DT_NULL;
         ++d)
      if (d->d_tag == DT_FLAGS_1 && (d->d_un.d_val & DF_1_NODELETE)) return true;
  }
  return false;
}

// The mapped shared objects that carry thread-local storage, less those that stay by their own
// marking.
std::set<std::string> ThreadLocalObjects() {
  std::set<std::string> out;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        for (int i = 0; i < info->dlpi_phnum; ++i)
          if (info->dlpi_phdr[i].p_type == PT_TLS && !MarkedNoDelete(*info))
            static_cast<std::set<std::string>*>(data)->insert(info->dlpi_name);
        return 0;
      },
      &out);
  return out;
}

base::Result<Response> Get(CurlTransport& t, const std::string& url) {
  Request req;
  req.url = url;
  return t.RoundTrip(base::Context(), req);
}

TEST(CurlRelease, LibcurlIsUnloadedOnceIdleAndLoadedAgainByTheNextExchange) {
  LoopbackHttpServer server([](const SeenRequest&) { return HttpReply{200, {}, "ok"}; });
  CurlTransport t(CurlOptions{.releaseAfter = 50ms});
  EXPECT_FALSE(CurlMapped()) << "nothing is loaded before the first exchange";
  const auto threadLocalBefore = ThreadLocalObjects();
  for (int round = 0; round < 2; ++round) {
    auto resp = Get(t, server.url("/"));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->body, "ok");
    EXPECT_TRUE(CurlMapped());
    EXPECT_NE(ThreadLocalObjects(), threadLocalBefore) << "libcurl brings in objects with thread-local storage";
    EXPECT_TRUE(Eventually([] { return !CurlMapped(); })) << "round " << round;
    // Those leave with it too (a second TLS stack and what it needs are megabytes resident).
    EXPECT_EQ(ThreadLocalObjects(), threadLocalBefore) << "round " << round;
  }
  EXPECT_EQ(server.connections(), 2) << "the idle connection closed with the library";
}

TEST(CurlRelease, AnExchangeLongerThanTheIdleTimeKeepsTheLibrary) {
  LoopbackHttpServer server([](const SeenRequest&) { return HttpReply{200, {}, "late", 300ms}; });
  CurlTransport t(CurlOptions{.releaseAfter = 1ms});
  for (int i = 0; i < 3; ++i) {
    auto resp = Get(t, server.url("/"));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->body, "late");
  }
}

// Transports that load and release libcurl all the time, side by side: each exchange still gets
// a working library.
TEST(CurlRelease, TransportsLoadingAndReleasingAtOnceAllSucceed) {
  LoopbackHttpServer server([](const SeenRequest&) { return HttpReply{200, {}, "ok"}; });
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      CurlTransport t(CurlOptions{.releaseAfter = 1ms});
      for (int n = 0; n < 25; ++n) {
        auto resp = Get(t, server.url("/"));
        if (!resp || resp->body != "ok") ++failures;
        if (n % 5 == 0) std::this_thread::sleep_for(5ms);  // lets the library go now and then
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace orvo::httplog
