// The reply helpers: path ids, times, query values, the JSON body decoder, and long JSON replies
// to clients that do not read them.
#include "api/reply.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "base/json.h"
#include "eventually.h"
#include "net_client.h"
#include "stub_request.h"

using namespace orvo;
using namespace orvo::api;
using namespace std::chrono_literals;

namespace {

TEST(Reply, ParseID) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  } cases[] = {
      {"1", 1},    {"+7", 7}, {"007", 7},  {"9223372036854775807", INT64_MAX}, {"0", {}},
      {"-3", {}},  {"", {}},  {"12a", {}}, {"9223372036854775808", {}},        {" 1", {}},
      {"+-1", {}}, {"+", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseID(c.text), c.want) << c.text;
}

TEST(Reply, ISO) {
  EXPECT_EQ(iso(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(iso(999), "1970-01-01T00:00:00Z");
  EXPECT_EQ(iso(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(iso(-1000), "1969-12-31T23:59:59Z");
  EXPECT_EQ(iso(1773000000123), "2026-03-08T20:00:00Z");
}

TEST(Reply, FreeTextQuery) {
  struct Case {
    std::string query;
    std::string want;  // "!" = refused
  } cases[] = {
      {"q=matrix", "matrix"},  {"q=%20the+matrix%20", "the matrix"},
      {"q=a&q=b", "a"},        {"x=1", ""},
      {"q=caf%C3%A9", "café"}, {"q=a%00b", "!"},
      {"q=a%09b", "!"},        {"q=a%7Fb", "!"},
      {"q=a%1Fb", "!"},        {"q=%0Aab%0A", "ab"},  // trimmed first
  };
  for (const auto& c : cases) {
    api::testing::StubRequest r("127.0.0.1:1", false, c.query);
    auto got = freeTextQuery(r, "q");
    if (c.want == "!") {
      ASSERT_FALSE(got) << c.query;
      EXPECT_EQ(got.error().status, 400);
      EXPECT_EQ(got.error().code, "validation_failed");
      EXPECT_EQ(got.error().title, "q must not contain control characters");
      EXPECT_EQ(got.error().field, "q");
    } else {
      ASSERT_TRUE(got) << c.query;
      EXPECT_EQ(*got, c.want) << c.query;
    }
  }
}

TEST(Reply, DecodeObject) {
  struct Case {
    std::string body;
    std::optional<std::string> want;  // the object serialised
  } cases[] = {
      {R"({"a":1})", R"({"a":1})"},
      {R"( {"a":1} trailing garbage)", R"({"a":1})"},
      {"null", "{}"},
      {"", {}},
      {"   ", {}},
      {"[1]", {}},
      {"\"text\"", {}},
      {"{\"a\":", {}},
      {"nope", {}},
  };
  for (const auto& c : cases) {
    auto got = decodeObject(c.body);
    if (!c.want) {
      EXPECT_FALSE(got) << c.body;
    } else {
      ASSERT_TRUE(got) << c.body;
      EXPECT_EQ(boost::json::serialize(*got), *c.want) << c.body;
    }
  }
}

// A folder listing of some 4 MB, far more than the sockets' buffers hold.
boost::json::value LongListing() {
  boost::json::array dirs;
  const std::string pad(160, 'f');
  for (int i = 0; i < 12000; ++i) {
    std::string name = pad + "-" + std::to_string(i) + (i % 7 == 0 ? "<&>" : "");
    dirs.push_back(boost::json::object{{"name", name}, {"path", "/media/" + name}});
  }
  return boost::json::object{{"dirs", std::move(dirs)}, {"path", "/media"}};
}

// The server's routes: "/json" answers the long listing with writeJSON; "/gate" is the handler
// gate.
struct LongReplies {
  boost::json::value listing = LongListing();
  std::string text = base::WriteJSONHTMLSafe(listing) + "\n";
  std::atomic<int> returned{0};  // handlers of "/json" that returned
  std::atomic<int> over{0};      // answers of "/json" that are over (sent whole or given up)
  listener::testing::HandlerGate gate;

  listener::Handler handler() {
    return [this](listener::Request& r, listener::ResponseWriter& w) {
      if (r.path == "/gate") return gate.Handle(w);
      w.AtEnd([this](std::size_t) { ++over; });
      writeJSON(w, 200, listing);
      ++returned;
    };
  }
};

// More clients than handler threads ask for a long JSON reply and do not read it: every handler
// returns at once, so the threads stay free for others. A client that reads only once its
// handler has returned gets the reply byte for byte, over a plain and a TLS connection; the
// replies of those that leave are over.
TEST(Reply, LongJSONToClientsThatDoNotReadHoldsNoHandlerThread) {
  using namespace listener::testing;
  constexpr int Threads = 2, Stalled = 6;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    LongReplies a;
    ASSERT_GT(a.text.size(), std::size_t(2 << 20));
    listener::ServerOptions opts;
    opts.maxHandlers = Threads;
    opts.writeTimeout = 120s;  // nothing is cut off while the test runs
    Front f(a.handler(), tls ? WithSelfSignedCert() : nullptr, opts);
    f.start();
    std::vector<std::unique_ptr<Stream>> clients;
    for (int i = 0; i < Stalled; ++i) {
      int fd = PushFrom(f.chan, "198.51.100.9:" + std::to_string(1000 + i), false, SmallSendBuffer);
      ASSERT_GE(fd, 0);
      clients.push_back(std::make_unique<SocketStream>(fd));
      ASSERT_TRUE(clients.back()->write("GET /json HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    ASSERT_TRUE(orvo::testing::Eventually([&] { return a.returned.load() == Stalled; }));
    EXPECT_TRUE(a.gate.AllFree(f.port, Threads));
    EXPECT_EQ(a.over.load(), 0);  // the replies wait on their clients

    std::unique_ptr<Stream> reader;
    if (tls) {
      auto c = std::make_unique<TLSStreamClient>(Dial(f.port), "localhost");
      ASSERT_TRUE(c->ok()) << c->error();
      reader = std::move(c);
    } else {
      reader = std::make_unique<SocketStream>(PushFrom(f.chan, "198.51.100.10:1000", false, SmallSendBuffer));
    }
    ASSERT_TRUE(reader->write("GET /json HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(orvo::testing::Eventually([&] { return a.returned.load() == Stalled + 1; }));
    auto r = reader->readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    EXPECT_EQ(r->header("Content-Length"), std::to_string(a.text.size()));
    EXPECT_TRUE(r->body == a.text) << r->body.size() << " of " << a.text.size() << " bytes";
    EXPECT_TRUE(orvo::testing::Eventually([&] { return a.over.load() == 1; }));
    clients.clear();
    EXPECT_TRUE(orvo::testing::Eventually([&] { return a.over.load() == Stalled + 1; }));
  }
}

}  // namespace
