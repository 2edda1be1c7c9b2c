// Byte accounting over the real HTTP server: a 10 MiB body reaches the client whole and the
// monitor in 4 MiB slices, under the request's key and LAN class.
#include "api/counting_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "api_fixture.h"
#include "eventually.h"

using namespace orvo;
using namespace orvo::api;
using namespace orvo::api::testing;

namespace {

// n bytes of a repeating pattern, handed out as the server asks.
class PatternSource : public listener::BodySource {
 public:
  explicit PatternSource(int64_t n) : left_(n) {}
  // Returns at most max bytes, and an empty piece once nothing is left; a source of 0 bytes does
  // so on the first call.
  base::Result<listener::BodyPiece> Next(std::size_t max) override {
    listener::BodyPiece piece;
    std::size_t take = std::size_t(std::min<int64_t>(left_, int64_t(max)));
    // pos_ runs on between calls, so the pattern does not restart at the edge of a piece.
    for (std::size_t i = 0; i < take; ++i) piece.bytes += char('a' + (pos_++ % 26));
    left_ -= int64_t(take);
    return piece;
  }

 private:
  int64_t left_;
  int64_t pos_ = 0;
};

struct Accounted {
  std::string key;
  int64_t n;
  bool lan;
};

TEST(CountingWriter, TenMiBInFourMiBSlices) {
  constexpr int64_t MiB = 1 << 20;
  // The expected monitor calls, in order: 10 MiB is reported as 4 + 4 + 2, exactly 4 MiB as one
  // slice with no empty one after it, and an empty body as no call at all.
  struct Case {
    std::string name;
    int64_t bytes;
    std::vector<int64_t> slices;
  } cases[] = {
      {"ten MiB", 10 * MiB, {4 * MiB, 4 * MiB, 2 * MiB}},
      {"nothing", 0, {}},
      {"exact slice", 4 * MiB, {4 * MiB}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    APIFixture f;
    // The monitor may be called from a thread of the server, so the test takes this lock around
    // every use of seen.
    std::mutex mu;
    std::vector<Accounted> seen;
    f.services().mon = [&](std::string_view key, int64_t n, bool lan) {
      std::lock_guard lock(mu);
      seen.push_back({std::string(key), n, lan});
    };
    Server server(f.services());
    auto counted = server.CountBytesKeyed(
        [&](listener::Request&, listener::ResponseWriter& w) {
          w.Header().Set("Content-Length", std::to_string(c.bytes));
          EXPECT_TRUE(w.SendBody(std::make_unique<PatternSource>(c.bytes)));
        },
        [](const listener::Request&) { return "p:u1:7"; });
    // The last slice is counted as the body ends, which may be after the client has it.
    std::atomic<bool> ended{false};
    // The end callback is registered on the outer writer before the counted handler starts the
    // body, so even an empty body cannot finish unnoticed.
    listener::Handler handler = [&](listener::Request& r, listener::ResponseWriter& w) {
      w.AtEnd([&](std::size_t) { ended = true; });
      counted(r, w);
    };
    // Declared after everything its handler refers to, so it is destroyed first.
    listener::testing::Front front(handler, listener::TLSConfig(SSL_CTX_new(TLS_server_method()), SSL_CTX_free));
    front.start();
    listener::testing::SocketStream s(listener::testing::Dial(front.port));
    ASSERT_TRUE(s.write("GET /file HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    auto r = s.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(int64_t(r->body.size()), c.bytes);
    // Reading seen as soon as the client has the body could miss the last slice.
    ASSERT_TRUE(orvo::testing::Eventually([&] { return ended.load(); }));
    std::lock_guard lock(mu);
    std::vector<int64_t> slices;
    for (const auto& a : seen) {
      EXPECT_EQ(a.key, "p:u1:7");
      EXPECT_TRUE(a.lan);  // a loopback peer
      slices.push_back(a.n);
    }
    EXPECT_EQ(slices, c.slices);
  }
}

TEST(CountingWriter, WithoutAMonitorTheHandlerRunsUnwrapped) {
  APIFixture f;
  Server server(f.services());
  bool plain = false;
  // The fixture was given no monitor here. The cast gives null when the writer is not a
  // CountingWriter, so plain becomes true only if the handler ran with another writer. The key
  // function is empty and could not be called.
  auto handler = server.CountBytesKeyed(
      [&](listener::Request&, listener::ResponseWriter& w) { plain = dynamic_cast<CountingWriter*>(&w) == nullptr; },
      {});
  listener::testing::Front front(handler, listener::TLSConfig(SSL_CTX_new(TLS_server_method()), SSL_CTX_free));
  front.start();
  listener::testing::SocketStream s(listener::testing::Dial(front.port));
  ASSERT_TRUE(s.write("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(s.readResponse());
  EXPECT_TRUE(plain);
}

}  // namespace
