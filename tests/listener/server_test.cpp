// The HTTP server's own behaviour: bodies, streaming, timeouts, limits, drain and takeover.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <condition_variable>

#include "capture_log.h"
#include "eventually.h"
#include "listener/content.h"
#include "listener/hijack.h"
#include "listener/placeholder.h"
#include "net_client.h"

using namespace orvo;
using namespace orvo::listener;
using namespace orvo::listener::testing;
using namespace std::chrono_literals;

namespace {

// A latch the slow handler waits on.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
  void enter() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void waitEntered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

Handler TestHandler(Gate* gate = nullptr, std::atomic<bool>* noticedGone = nullptr) {
  auto placeholder = PlaceholderHandler("dev", "");
  return [=](Request& r, ResponseWriter& w) {
    if (r.path == "/wait") {  // a long wait that gives up when the client goes
      for (int i = 0; i < 1000 && !r.ClientGone(); ++i) std::this_thread::sleep_for(10ms);
      *noticedGone = r.ClientGone();
      return;
    }
    if (r.path == "/echo") {
      EchoBody(r, w);
    } else if (r.path == "/stream") {
      for (int i = 0; i < 3; ++i) {
        (void)w.Write(std::string(3000, char('a' + i)));
        (void)w.Flush();
      }
    } else if (r.path == "/slow") {
      gate->enter();
      (void)w.Write("done");
    } else if (r.path == "/inject") {  // header text that came from outside
      w.Header().Set("X-Name", "a.mkv\r\nSet-Cookie: evil=1\r\n\r\n<html>");
      w.Header().Set("Bad Name", "x");
      w.Header().Set("Bad:Name", "y");
      (void)w.Write("ok");
    } else if (r.path == "/target") {  // what the server made of the request target
      (void)w.Write(r.path + "|" + r.query + "|" + std::string(r.header.Get("Host")));
    } else if (r.path == "/crash") {
      throw std::runtime_error("boom");
    } else if (r.path == "/upgrade") {
      auto h = w.Hijack();
      if (!h) return;
      auto& s = std::get<PlainStream>((*h)->stream);
      std::string early = boost::beast::buffers_to_string((*h)->buffer.data());  // sent along with the head
      std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: test\r\n\r\npong:" + early;
      boost::asio::write(s, boost::asio::buffer(reply));
      s.close();
    } else {
      placeholder(r, w);
    }
  };
}

std::optional<Response> Exchange(Stream& s, std::string_view request, bool head = false) {
  if (!s.write(request)) return std::nullopt;
  return s.readResponse(head);
}

}  // namespace

TEST(HTTPServer, BodiesStreamingAndKeepAlive) {
  Front f(TestHandler(), nullptr);
  f.start();
  SocketStream s(Dial(f.port));

  auto echo = Exchange(s, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->body, "hello");
  EXPECT_EQ(echo->header("Content-Length"), "5");

  auto chunkedIn = Exchange(
      s, "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  ASSERT_TRUE(chunkedIn);
  EXPECT_EQ(chunkedIn->body, "abcde");

  auto streamed = Exchange(s, "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(streamed->body, std::string(3000, 'a') + std::string(3000, 'b') + std::string(3000, 'c'));

  auto head = Exchange(s, "HEAD /healthz HTTP/1.1\r\nHost: x\r\n\r\n", true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_FALSE(head->header("Content-Length").empty());

  // A body the handler never read is read away and the connection goes on.
  auto unread = Exchange(s, "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nxxxx");
  ASSERT_TRUE(unread);
  EXPECT_EQ(unread->status, 404);
  auto after = Exchange(s, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST(HTTPServer, HeaderValuesCannotBreakTheResponseApart) {
  Front f(TestHandler(), nullptr);
  f.start();
  SocketStream s(Dial(f.port));

  auto r = Exchange(s, "GET /inject HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("X-Name"), "a.mkv  Set-Cookie: evil=1    <html>");
  EXPECT_EQ(r->header("Set-Cookie"), "");
  EXPECT_EQ(r->head.find("Bad"), std::string::npos) << r->head;
  EXPECT_EQ(r->body, "ok");
  // The framing held: the connection serves the next request.
  auto after = Exchange(s, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// The head as it goes out: the handler's fields in their order, then the ones the server adds
// (length or framing, connection, date), with what the status or the framing rules out dropped.
TEST(HTTPServer, HeadsGoOutExactly) {
  constexpr std::string_view OwnDate = "Mon, 01 Jan 2024 00:00:00 GMT";
  Front f(
      [OwnDate](Request& r, ResponseWriter& w) {
        auto& h = w.Header();
        if (r.query == "typed") h.Set("Content-Type", "text/plain");
        if (r.query == "own") {
          h.Set("Content-Length", "2");
          h.Set("Connection", "close");
          h.Set("X-After", "1");
        }
        if (r.query == "nobody") {
          h.Set("Content-Length", "5");
          h.Set("Transfer-Encoding", "gzip");
          h.Set("Date", OwnDate);
          w.WriteHeader(204);
          return;
        }
        if (r.query == "odd") w.WriteHeader(297);
        if (r.query == "empty") return;
        (void)w.Write("hi");
        if (r.query == "streamed") (void)w.Flush();
      },
      nullptr);
  f.start();
  struct Case {
    std::string request, head;
  } cases[] = {
      {"GET /?typed HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nDate: <now>\r\n\r\n"},
      {"GET /?own HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-After: 1\r\nConnection: close\r\nDate: <now>\r\n\r\n"},
      {"GET /?nobody HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nDate: Mon, 01 Jan 2024 00:00:00 GMT\r\n\r\n"},
      {"GET /?odd HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 297 status code 297\r\nContent-Length: 2\r\nDate: <now>\r\n\r\n"},
      {"GET /?typed HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: keep-alive\r\nDate: "
       "<now>\r\n\r\n"},
      {"GET /?typed HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\nDate: "
       "<now>\r\n\r\n"},
      {"GET /?streamed HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nDate: <now>\r\n\r\n"},
      {"GET /?streamed HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: <now>\r\n\r\n"},
      {"HEAD /?empty HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\nDate: <now>\r\n\r\n"},
      {"HEAD /?typed HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nDate: <now>\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    int fd = Dial(f.port);
    ASSERT_TRUE(SendAll(fd, c.request));
    std::string got;
    char buf[512];
    while (got.find("\r\n\r\n") == std::string::npos) {
      long n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, std::size_t(n));
    }
    ::close(fd);
    got = got.substr(0, got.find("\r\n\r\n") + 4);
    // The server's own date is the time of the answer.
    if (auto at = got.find("Date: "); at != std::string::npos && got.compare(at + 6, OwnDate.size(), OwnDate) != 0) {
      auto end = got.find("\r\n", at);
      auto date = ParseHTTPDate(got.substr(at + 6, end - at - 6));
      ASSERT_TRUE(date) << got;
      EXPECT_LE(std::abs(*date - int64_t(::time(nullptr))), 60);
      got.replace(at + 6, end - at - 6, "<now>");
    }
    EXPECT_EQ(got, c.head);
  }
}

TEST(HTTPServer, ExpectContinueAndHTTP10) {
  Front f(TestHandler(), nullptr);
  f.start();
  {
    SocketStream s(Dial(f.port));
    auto interim = Exchange(s, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    auto final = Exchange(s, "ok");
    ASSERT_TRUE(final);
    EXPECT_EQ(final->body, "ok");
  }
  int fd = Dial(f.port);
  SendAll(fd, "GET /healthz HTTP/1.0\r\n\r\n");
  std::string all = ReadToEnd(fd);  // answered, then closed
  EXPECT_EQ(all.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << all;
  EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos);
  ::close(fd);
}

TEST(HTTPServer, HostFieldsTargetFormsAndHTTP10KeepAlive) {
  Front f(TestHandler(), nullptr);
  f.start();
  std::string self = "127.0.0.1:" + std::to_string(f.port);
  struct Case {
    std::string name, request, body;
    int status;
  } cases[] = {
      {"absolute form", "GET http://" + self + "/target?a=1 HTTP/1.1\r\nHost: other\r\n\r\n", "/target|a=1|" + self,
       200},
      {"absolute form, scheme in capitals", "GET HTTP://" + self + "/target HTTP/1.1\r\nHost: x\r\n\r\n",
       "/target||" + self, 200},
      {"absolute form without a path", "GET http://" + self + "?q HTTP/1.1\r\nHost: x\r\n\r\n", "", 404},
      {"origin form", "GET /target?b HTTP/1.1\r\nHost: here\r\n\r\n", "/target|b|here", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketStream s(Dial(f.port));
    auto got = Exchange(s, c.request);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(got->body, c.body);
    }
  }
  {
    SocketStream s(Dial(f.port));
    auto got = Exchange(s, "GET http://" + self + "/healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
  }
  // Two Host fields: 400 and the connection closes, also when both name the same host.
  for (std::string hosts : {"Host: a\r\nHost: b\r\n", "Host: a\r\nHost: a\r\n"}) {
    int fd = Dial(f.port);
    SendAll(fd, "GET /target HTTP/1.1\r\n" + hosts + "\r\n");
    EXPECT_EQ(ReadToEnd(fd).rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
    ::close(fd);
  }
  // HTTP/1.0 asking to keep the connection: told so, and a second request is served on it.
  SocketStream s(Dial(f.port));
  for (int i = 0; i < 2; ++i) {
    auto got = Exchange(s, "GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->header("Connection"), "keep-alive");
  }
}

// Bodies are read before a handler is given the request: with one handler thread, clients
// trickling their bodies leave it free for everyone else.
TEST(HTTPServer, TricklingBodiesHoldNoHandlerThread) {
  ServerOptions opts;
  opts.maxHandlers = 1;
  opts.maxBodyBytes = 64;
  Front f(TestHandler(), nullptr, opts);
  f.start();
  std::vector<std::unique_ptr<SocketStream>> slow;
  for (int i = 0; i < 5; ++i) {
    slow.push_back(std::make_unique<SocketStream>(Dial(f.port)));
    ASSERT_TRUE(slow.back()->write("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhel"));
  }
  SocketStream chunked(Dial(f.port));
  ASSERT_TRUE(chunked.write("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab"));
  SocketStream quick(Dial(f.port));
  auto health = Exchange(quick, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  // The slow bodies complete and reach their handler whole.
  for (auto& s : slow) {
    auto echo = Exchange(*s, "lo, world");
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->body, "hello, wor");
  }
  auto rest = Exchange(chunked, "c\r\n0\r\n\r\n");
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->body, "abc");
  // Past the limit the handler's read fails without waiting for the rest.
  struct Case {
    std::string name, request;
  } tooLong[] = {
      {"declared", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"},
      {"chunked",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n50\r\n" + std::string(80, 'x') + "\r\n"},
  };
  for (const auto& c : tooLong) {
    SCOPED_TRACE(c.name);
    SocketStream s(Dial(f.port));
    auto got = Exchange(s, c.request);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 413);
  }
}

// A request the server answers at once is served on the I/O thread: a health probe answers while
// the only handler thread is held, pipelined probes answer in order, and other requests still go
// to the handler threads.
TEST(HTTPServer, ProbesAnswerWhileEveryHandlerThreadIsBusy) {
  ServerOptions opts;
  opts.maxHandlers = 1;
  opts.answersAtOnce = [](std::string_view method, std::string_view target) {
    return method == "GET" && target.substr(0, target.find('?')) == "/healthz";
  };
  Gate gate;
  Front f(TestHandler(&gate), nullptr, opts);
  // A failed check ends the test with the handler still held; the server cannot stop until it goes.
  struct OpenAtEnd {
    Gate& gate;
    ~OpenAtEnd() { gate.release(); }
  } openAtEnd{gate};
  f.start();
  SocketStream held(Dial(f.port));
  ASSERT_TRUE(held.write("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  gate.waitEntered();

  SocketStream probe(Dial(f.port));
  for (int i = 0; i < 3; ++i) {
    auto got = Exchange(probe, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
  }
  ASSERT_TRUE(
      probe.write("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\nGET /healthz?pipelined HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < 2; ++i) {
    auto got = probe.readResponse();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
  }

  gate.release();
  auto slow = held.readResponse();
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->body, "done");
  auto other = Exchange(probe, "GET /target HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->body, "/target||x");
}

TEST(HTTPServer, MalformedHeadGets400AndCrashClosesConnection) {
  auto capture = std::make_shared<orvo::testing::CaptureLog>();
  ServerOptions opts;
  opts.log = base::Logger(capture);
  Front f(TestHandler(), nullptr, opts);
  f.start();
  int fd = Dial(f.port);
  SendAll(fd, "G@T / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ReadToEnd(fd).rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
  ::close(fd);

  fd = Dial(f.port);
  SendAll(fd, "GET /crash HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ReadToEnd(fd), "");
  ::close(fd);
  EXPECT_TRUE(capture->contains("http: panic serving 127.0.0.1:"));
}

// A head that does not come whole within the head timeout closes its connection, also one begun
// after an idle wait. A keep-alive connection's idle deadline counts from its last answer: one
// that keeps asking for longer than the idle timeout stays open, a silent one closes no sooner
// than the timeout after its answer.
TEST(HTTPServer, SlowHeadAndIdleKeepAliveAreClosed) {
  ServerOptions opts;
  opts.readHeaderTimeout = 300ms;
  opts.idleTimeout = 300ms;
  Front f(TestHandler(), nullptr, opts);
  f.start();
  int slow = Dial(f.port);
  SendAll(slow, "GET /healthz HTTP/1.1\r\nHo");
  EXPECT_EQ(ReadToEnd(slow), "");
  ::close(slow);

  SocketStream slowSecond(Dial(f.port));
  ASSERT_TRUE(Exchange(slowSecond, "GET /target HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(slowSecond.write("GET /target HTTP/1.1\r\nHo"));
  EXPECT_EQ(ReadToEnd(slowSecond.fd()), "");

  SocketStream busy(Dial(f.port));
  auto until = std::chrono::steady_clock::now() + 4 * opts.idleTimeout;
  int served = 0;
  // Taken before each request is sent, so never after the server's answer to it: the time the
  // answer took to be read does not count as idle time.
  std::chrono::steady_clock::time_point lastAsked;
  for (;;) {
    lastAsked = std::chrono::steady_clock::now();
    auto r = Exchange(busy, "GET /target HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(r) << "closed after " << served << " answers";
    EXPECT_EQ(r->body, "/target||x");
    ++served;
    if (lastAsked >= until) break;
    std::this_thread::sleep_for(opts.idleTimeout / 6);
  }
  char c;
  EXPECT_EQ(::recv(busy.fd(), &c, 1, 0), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - lastAsked, opts.idleTimeout);
}

// Requests that arrive together while the connection waits between requests are answered in
// their order, whether the I/O thread answers them or a handler thread does.
TEST(HTTPServer, PipelinedBurstAnswersInOrder) {
  ServerOptions opts;
  opts.answersAtOnce = [](std::string_view, std::string_view target) { return target == "/healthz"; };
  Front f(TestHandler(), nullptr, opts);
  f.start();
  SocketStream s(Dial(f.port));
  auto first = Exchange(s, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(first);
  std::string probeBody = first->body;
  ASSERT_NE(probeBody.find("ok"), std::string::npos);
  std::string burst;
  for (int i = 0; i < 40; ++i)
    burst += i % 3 == 0 ? "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
                        : "GET /target?" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(s.write(burst));
  for (int i = 0; i < 40; ++i) {
    auto r = s.readResponse();
    ASSERT_TRUE(r) << "answer " << i;
    EXPECT_EQ(r->status, 200);
    bool probe = i % 3 == 0;
    EXPECT_EQ(r->body, probe ? probeBody : "/target|" + std::to_string(i) + "|x");
  }
}

TEST(HTTPServer, FiveHundredIdleConnectionsDoNotStarveANewRequest) {
  ServerOptions opts;
  opts.maxHandlers = 4;  // idle connections must hold no handler thread
  Front f(TestHandler(), nullptr, opts);
  f.start();
  std::vector<int> silent;
  std::vector<std::unique_ptr<SocketStream>> keptAlive;
  for (int i = 0; i < 500; ++i) {
    silent.push_back(Dial(f.port));
    ASSERT_GE(silent.back(), 0);
  }
  for (int i = 0; i < 100; ++i) {
    keptAlive.push_back(std::make_unique<SocketStream>(Dial(f.port)));
    ASSERT_TRUE(Exchange(*keptAlive.back(), "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  SocketStream fresh(Dial(f.port));
  auto r = Exchange(fresh, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  for (int fd : silent) ::close(fd);
}

TEST(HTTPServer, FullServerEvictsIdleKeepAliveOrWaitsForABusyOne) {
  Gate gate;
  ServerOptions opts;
  opts.maxConnections = 1;
  Front f(TestHandler(&gate), nullptr, opts);
  f.start();
  SocketStream idle(Dial(f.port));
  ASSERT_TRUE(Exchange(idle, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  SocketStream busy(Dial(f.port));
  ASSERT_TRUE(busy.write("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  gate.waitEntered();  // served once the idle one made room
  char c;
  EXPECT_EQ(::recv(idle.fd(), &c, 1, 0), 0);

  SocketStream waiting(Dial(f.port));  // the only slot is busy: this one waits
  ASSERT_TRUE(waiting.write("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  gate.release();
  ASSERT_TRUE(busy.readResponse());  // then it gives its place up instead of idling in it
  auto r = waiting.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(HTTPServer, ShutdownDrainsRunningRequests) {
  Gate gate;
  Front f(TestHandler(&gate), nullptr);
  f.start();
  SocketStream idle(Dial(f.port));
  ASSERT_TRUE(Exchange(idle, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  SocketStream busy(Dial(f.port));
  ASSERT_TRUE(busy.write("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  gate.waitEntered();

  base::Result<void> drained;
  std::thread shutdown([&] { drained = f.server.Shutdown(10s); });
  f.serveThread.join();
  ASSERT_FALSE(f.serveResult);
  EXPECT_TRUE(f.serveResult.error().Is(ErrServerClosed));
  char c;
  EXPECT_EQ(::recv(idle.fd(), &c, 1, 0), 0);  // idle connections go at once

  gate.release();
  auto r = busy.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->header("Connection"), "close");
  shutdown.join();
  EXPECT_TRUE(drained);
  EXPECT_EQ(::recv(busy.fd(), &c, 1, 0), 0);
}

TEST(HTTPServer, ShutdownGivesUpAtItsDeadline) {
  Gate gate;
  Front f(TestHandler(&gate), nullptr);
  f.start();
  SocketStream busy(Dial(f.port));
  ASSERT_TRUE(busy.write("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  gate.waitEntered();
  auto drained = f.server.Shutdown(200ms);
  ASSERT_FALSE(drained);
  EXPECT_TRUE(drained.error().Is(base::ErrDeadlineExceeded));
  gate.release();
}

TEST(HTTPServer, HijackHandsOverTheStreamWithBufferedBytes) {
  Front f(TestHandler(), nullptr);
  f.start();
  int fd = Dial(f.port);
  SendAll(fd, "GET /upgrade HTTP/1.1\r\nHost: x\r\nUpgrade: test\r\nConnection: Upgrade\r\n\r\nping");
  EXPECT_EQ(ReadToEnd(fd), "HTTP/1.1 101 Switching Protocols\r\nUpgrade: test\r\n\r\npong:ping");
  ::close(fd);
}

TEST(HTTPServer, LongWaitNoticesTheClientLeaving) {
  std::atomic<bool> noticed{false};
  Gate unused;
  Front f(TestHandler(&unused, &noticed), nullptr);
  f.start();
  int fd = Dial(f.port);
  SendAll(fd, "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(50ms);
  ::close(fd);
  EXPECT_TRUE(orvo::testing::Eventually([&] { return noticed.load(); }));
}

TEST(HTTPServer, UnfinishedHeadsShareOneMemoryBudget) {
  ServerOptions opts;
  opts.headBudgetBytes = 256 * 1024;
  opts.readHeaderTimeout = 60s;  // the held heads stay until the test ends them
  Front f(TestHandler(), nullptr, opts);
  f.start();
  std::string part = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 10; ++i) part += "X-Fill-" + std::to_string(i) + ": " + std::string(10 * 1024, 'f') + "\r\n";
  std::vector<int> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(Dial(f.port));
    ASSERT_TRUE(SendAll(held.back(), part));
  }
  // Eight heads of 100 KiB cannot all be held at once within 256 KiB: the ones past it are
  // refused as they grow, the others wait for the rest of their head.
  std::vector<bool> refused(held.size(), false);
  int refusals = 0;
  auto until = std::chrono::steady_clock::now() + 30s;
  while (refusals < 5 && std::chrono::steady_clock::now() < until) {
    std::vector<pollfd> fds;
    for (int fd : held) fds.push_back({fd, POLLIN, 0});
    ASSERT_GT(::poll(fds.data(), fds.size(), 30000), 0);
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (refused[i] || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      refused[i] = true;
      ++refusals;
      EXPECT_EQ(ReadToEnd(held[i]).rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u);
    }
  }
  ASSERT_GE(refusals, 5);
  SocketStream small(Dial(f.port));  // a head within the per-connection allowance still passes
  auto r = Exchange(small, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  for (int fd : held) ::close(fd);

  // Once they are gone their memory is free again: a large head passes (the server notices the
  // closed connections on its own time, so a refusal only means it has not yet).
  bool passed = false;
  for (int attempt = 0; attempt < 300 && !passed; ++attempt) {
    SocketStream large(Dial(f.port));
    auto again = Exchange(large, part + "\r\n\r\n");
    ASSERT_TRUE(again);
    passed = again->status == 200;
    if (!passed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(passed);
}
