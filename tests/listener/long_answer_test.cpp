// Long answers to clients that stop reading them: a file body and a generated body wait on the
// connection rather than on a handler thread, reach a client that reads again whole (plain, TLS
// and relayed), and are given up, with the file they hold, at the write deadline.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "capture_log.h"
#include "eventually.h"
#include "listener/content.h"
#include "listener/hijack.h"
#include "net_client.h"
#include "temp_dir.h"

using namespace orvo;
using namespace orvo::listener;
using namespace orvo::listener::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Far more than any socket buffer holds.
constexpr int64_t LongBytes = 32 << 20;

// How the generated bodies ended.
struct Endings {
  std::atomic<int> whole{0}, cut{0};
};

// LongBytes of the pattern, made as the server asks for them.
class PatternBody : public BodySource {
 public:
  explicit PatternBody(std::shared_ptr<Endings> endings) : endings_(std::move(endings)) {}
  base::Result<BodyPiece> Next(std::size_t max) override {
    BodyPiece piece;
    piece.bytes = Pattern(at_, std::min<int64_t>(int64_t(max), LongBytes - at_));
    at_ += int64_t(piece.bytes.size());
    return piece;
  }
  void Ended(bool whole) override { ++(whole ? endings_->whole : endings_->cut); }

 private:
  std::shared_ptr<Endings> endings_;
  int64_t at_ = 0;
};

// A media type longer than the test's socket buffers hold: a multipart answer's part heads
// cannot go to the socket whole while its client does not read.
std::string LongType() { return "application/x-" + std::string(128 * 1024, 'a'); }

// A body source that counts the pieces the server asks of the body it passes on.
class CountedPieces final : public BodySource {
 public:
  CountedPieces(std::unique_ptr<BodySource> body, std::atomic<int>& asked) : body_(std::move(body)), asked_(asked) {}
  base::Result<BodyPiece> Next(std::size_t max) override {
    ++asked_;
    return body_->Next(max);
  }
  void Ended(bool whole) override { body_->Ended(whole); }

 private:
  std::unique_ptr<BodySource> body_;
  std::atomic<int>& asked_;
};

// The server's writer, with the body handed to SendBody counted piece by piece.
class PieceCountingWriter final : public ResponseWriter {
 public:
  PieceCountingWriter(ResponseWriter& w, std::atomic<int>& asked) : w_(w), asked_(asked) {}
  Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  base::Result<void> Write(std::string_view data) override { return w_.Write(data); }
  base::Result<void> Flush() override { return w_.Flush(); }
  int Status() const override { return w_.Status(); }
  std::size_t Written() const override { return w_.Written(); }
  base::Result<std::unique_ptr<Hijacked>> Hijack() override { return w_.Hijack(); }
  base::Result<void> SendBody(std::unique_ptr<BodySource> body) override {
    return w_.SendBody(std::make_unique<CountedPieces>(std::move(body), asked_));
  }
  void AtEnd(std::function<void(std::size_t)> f) override { w_.AtEnd(std::move(f)); }

 private:
  ResponseWriter& w_;
  std::atomic<int>& asked_;
};

// The server's routes: "/file" serves the pattern from a file ("/ranges" the same with a long
// type, counting the body's pieces), "/source" generates it with its length declared,
// "/chunked" without; "/gate" is the handler gate.
struct LongAnswers {
  orvo::testing::TempDir tmp;
  std::string path = tmp.file("long.bin");
  std::shared_ptr<Endings> endings = std::make_shared<Endings>();
  std::atomic<int> returned{0};        // handlers of long answers that returned
  std::atomic<int64_t> endedWith{-1};  // the body bytes AtEnd was told of
  HandlerGate gate;
  std::atomic<int> piecesAsked{0};  // of the "/ranges" body

  LongAnswers() { std::ofstream(path, std::ios::binary) << Pattern(0, LongBytes); }

  Handler handler() {
    return [this](Request& r, ResponseWriter& w) {
      w.AtEnd([this](std::size_t written) { endedWith = int64_t(written); });
      if (r.path == "/file") {
        ServedFile f(path);
        f.Stat();
        ServeContent(r, w, f.Content());
      } else if (r.path == "/ranges") {
        w.Header().Set("Content-Type", LongType());
        ServedFile f(path);
        f.Stat();
        PieceCountingWriter counted(w, piecesAsked);
        ServeContent(r, counted, f.Content());
      } else if (r.path == "/source" || r.path == "/chunked") {
        if (r.path == "/source") w.Header().Set("Content-Length", std::to_string(LongBytes));
        EXPECT_TRUE(w.SendBody(std::make_unique<PatternBody>(endings)));
      } else if (r.path == "/gate") {
        return gate.Handle(w);
      } else {
        return EchoBody(r, w);
      }
      ++returned;
    };
  }

  // Descriptors of this process open on the served file.
  int openOnFile() const {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
      auto target = fs::read_symlink(e.path(), ec);
      if (!ec && target == fs::path(path)) ++n;
    }
    return n;
  }
};

// Many more stalled readers than handler threads, each with a long answer it never reads: every
// handler thread stays free for other requests, and the answers let go of what they hold once
// their clients leave.
TEST(LongAnswers, StalledReadersHoldNoHandlerThread) {
  constexpr int Threads = 2, Stalled = 8;
  for (std::string route : {"/file", "/source", "/chunked"}) {
    SCOPED_TRACE(route);
    LongAnswers a;
    ServerOptions opts;
    opts.maxHandlers = Threads;
    opts.writeTimeout = 120s;  // the answers stay stuck for the whole test
    Front f(a.handler(), nullptr, opts);
    f.start();
    std::vector<int> stalled;
    for (int i = 0; i < Stalled; ++i) {
      stalled.push_back(PushFrom(f.chan, "198.51.100.9:" + std::to_string(1000 + i), false, SmallSendBuffer));
      ASSERT_GE(stalled.back(), 0);
      ASSERT_TRUE(SendAll(stalled.back(), "GET " + route + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    ASSERT_TRUE(orvo::testing::Eventually([&] { return a.returned.load() == Stalled; }));
    EXPECT_TRUE(a.gate.AllFree(f.port, Threads));
    if (route == "/file") {
      EXPECT_EQ(a.openOnFile(), Stalled);  // one descriptor per waiting answer
    }

    for (int fd : stalled) ::close(fd);
    if (route == "/file") {
      EXPECT_TRUE(orvo::testing::Eventually([&] { return a.openOnFile() == 0; }));
    } else {
      EXPECT_TRUE(orvo::testing::Eventually([&] { return a.endings->cut.load() == Stalled; }));
    }
    EXPECT_EQ(a.endings->whole.load(), 0);
  }
}

// A reader that stalls until the handler has long returned, then reads: every byte arrives, in
// order, over each transport.
TEST(LongAnswers, AReaderThatResumesGetsEveryByte) {
  struct Case {
    std::string name, route;
    enum { Plain, Relayed, TLS } transport;
  } cases[] = {
      {"plain file", "/file", Case::Plain},         {"plain source", "/source", Case::Plain},
      {"plain chunked", "/chunked", Case::Plain},   {"relayed file", "/file", Case::Relayed},
      {"relayed source", "/source", Case::Relayed}, {"TLS file", "/file", Case::TLS},
      {"TLS chunked", "/chunked", Case::TLS},
  };
  const std::string expected = Pattern(0, LongBytes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LongAnswers a;
    Front f(a.handler(), c.transport == Case::TLS ? WithSelfSignedCert() : nullptr);
    f.start();
    std::unique_ptr<Stream> client;
    if (c.transport == Case::TLS) {
      auto tls = std::make_unique<TLSStreamClient>(Dial(f.port), "localhost");
      ASSERT_TRUE(tls->ok()) << tls->error();
      client = std::move(tls);
    } else {
      int fd = PushFrom(f.chan, "198.51.100.9:1000", c.transport == Case::Relayed, SmallSendBuffer);
      ASSERT_GE(fd, 0);
      client = std::make_unique<SocketStream>(fd);
    }
    ASSERT_TRUE(client->write("GET " + c.route + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(orvo::testing::Eventually([&] { return a.returned.load() == 1; }));
    EXPECT_EQ(a.endedWith.load(), -1);  // the answer is not over while its body waits
    auto r = client->readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Transfer-Encoding"), c.route == "/chunked" ? "chunked" : "");
    EXPECT_TRUE(r->body == expected) << r->body.size() << " bytes";
    EXPECT_TRUE(orvo::testing::Eventually([&] { return a.endedWith.load() == LongBytes; }));
    // The connection serves the next request.
    ASSERT_TRUE(client->write("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok"));
    auto next = client->readResponse();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "ok");
    if (c.route != "/file") {
      EXPECT_TRUE(orvo::testing::Eventually([&] { return a.endings->whole.load() == 1; }));
    }
  }
}

// Reads exactly n bytes.
std::string ReadExactly(int fd, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t got = 0; got < n;) {
    ssize_t k = ::recv(fd, out.data() + got, n - got, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return out.substr(0, got);
    got += std::size_t(k);
  }
  return out;
}

// Reads a multipart answer of the ranges 0-99 and SecondRangeAt- of the long file up to where
// its second part's bytes begin. It stops before the second part's head until the server has
// asked the body for the piece after it: the head then went on through the connection's own
// writes, since the socket could not take it whole.
constexpr int64_t SecondRangeAt = 1000;
void ReadToSecondPart(int fd, const std::atomic<int>& piecesAsked) {
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    std::string byte = ReadExactly(fd, 1);
    ASSERT_EQ(byte.size(), 1u) << head;
    head += byte;
  }
  ASSERT_TRUE(head.starts_with("HTTP/1.1 206 ")) << head;
  auto at = head.find("boundary=");
  ASSERT_NE(at, std::string::npos) << head;
  std::string boundary = head.substr(at + 9, head.find("\r\n", at) - at - 9);
  std::string size = std::to_string(LongBytes);
  std::string first =
      "--" + boundary + "\r\nContent-Range: bytes 0-99/" + size + "\r\nContent-Type: " + LongType() + "\r\n\r\n";
  std::string second = "\r\n--" + boundary + "\r\nContent-Range: bytes " + std::to_string(SecondRangeAt) + "-" +
                       std::to_string(LongBytes - 1) + "/" + size + "\r\nContent-Type: " + LongType() + "\r\n\r\n";
  EXPECT_TRUE(ReadExactly(fd, first.size() + 100) == first + Pattern(0, 100));
  // Asked so far: the first head, the first range, the second head, and now the second range.
  ASSERT_TRUE(orvo::testing::Eventually([&] { return piecesAsked.load() >= 4; }));
  EXPECT_TRUE(ReadExactly(fd, second.size()) == second);
}

// A reader that stays stalled is cut off at the write deadline: its connection closes, and the
// file or source its answer held is let go. So is one that stalls at the start of a multipart
// answer's part, after the part's head went out through the connection's own writes.
TEST(LongAnswers, AStalledReaderEndsAtTheWriteDeadline) {
  for (std::string route : {"/file", "/source", "/ranges"}) {
    SCOPED_TRACE(route);
    LongAnswers a;
    ServerOptions opts;
    opts.writeTimeout = 500ms;
    Front f(a.handler(), nullptr, opts);
    f.start();
    int fd = PushFrom(f.chan, "198.51.100.9:1000", false, SmallSendBuffer);
    ASSERT_GE(fd, 0);
    std::string range = route == "/ranges" ? "Range: bytes=0-99," + std::to_string(SecondRangeAt) + "-\r\n" : "";
    ASSERT_TRUE(SendAll(fd, "GET " + route + " HTTP/1.1\r\nHost: x\r\n" + range + "\r\n"));
    ASSERT_TRUE(orvo::testing::Eventually([&] { return a.returned.load() == 1; }));
    if (route == "/ranges") ReadToSecondPart(fd, a.piecesAsked);
    if (route != "/source") {
      ASSERT_TRUE(orvo::testing::Eventually([&] { return a.openOnFile() == 0; }));
    } else {
      ASSERT_TRUE(orvo::testing::Eventually([&] { return a.endings->cut.load() == 1; }));
    }
    // Only now does the client read: what had gone out, then the end of the connection.
    std::string partial = ReadToEnd(fd);
    EXPECT_GT(partial.size(), 0u);
    EXPECT_LT(partial.size(), std::size_t(LongBytes));
    ::close(fd);
    EXPECT_EQ(a.endings->whole.load(), 0);
  }
}

// A body source whose first piece faults, as a read of a disk that went away may.
class FaultingBody final : public BodySource {
 public:
  explicit FaultingBody(std::shared_ptr<Endings> endings) : endings_(std::move(endings)) {}
  base::Result<BodyPiece> Next(std::size_t) override { throw std::runtime_error("read: the disk went away"); }
  void Ended(bool whole) override { ++(whole ? endings_->whole : endings_->cut); }

 private:
  std::shared_ptr<Endings> endings_;
};

// A fault in the first send of a long answer, on a handler thread, on the connection's strand
// (a request answered there) and over TLS: each ends its own answer and connection only, is
// logged once at ERROR, and lets its source go; the server goes on serving, and its shutdown
// finds no request still counted.
TEST(LongAnswers, AFaultInTheFirstSendEndsThatAnswerOnly) {
  constexpr int Faults = 3;
  struct Case {
    std::string name;
    bool onStrand, tls;
  } cases[] = {{"handler thread", false, false}, {"strand", true, false}, {"TLS", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [capture, log] = orvo::testing::CaptureLogger();
    auto endings = std::make_shared<Endings>();
    ServerOptions opts;
    opts.log = log;
    if (c.onStrand) opts.answersAtOnce = [](std::string_view, std::string_view target) { return target == "/fault"; };
    auto f = std::make_unique<Front>(
        [endings](Request& r, ResponseWriter& w) {
          if (r.path != "/fault") return EchoBody(r, w);
          w.Header().Set("Content-Length", "10");
          EXPECT_TRUE(w.SendBody(std::make_unique<FaultingBody>(endings)));
        },
        c.tls ? WithSelfSignedCert() : nullptr, opts);
    // A server that still counts a request never stops: a failing case leaves it behind, so that
    // the test ends with its message.
    struct LeaveIfFailed {
      std::unique_ptr<Front>& f;
      ~LeaveIfFailed() {
        if (::testing::Test::HasFailure()) (void)f.release();
      }
    } leave{f};
    f->start();
    auto connect = [&]() -> std::unique_ptr<Stream> {
      if (c.tls) return std::make_unique<TLSStreamClient>(Dial(f->port), "localhost");
      return std::make_unique<SocketStream>(Dial(f->port));
    };
    for (int i = 0; i < Faults; ++i) {
      auto client = connect();
      ASSERT_TRUE(client->write("GET /fault HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_TRUE(orvo::testing::Eventually([&] { return endings->cut.load() == i + 1; })) << "the source never ended";
      // The head went before the body's fault; then the connection ends, with no body.
      std::string got;
      char buf[4096];
      for (long n; (n = client->read(buf, sizeof buf)) > 0;) got.append(buf, std::size_t(n));
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
      EXPECT_TRUE(got.ends_with("\r\n\r\n")) << got;
    }
    EXPECT_EQ(endings->whole.load(), 0);
    auto faults = capture->starting("http: error serving ");
    EXPECT_EQ(faults.size(), std::size_t(Faults));
    for (const auto& r : faults) {
      EXPECT_EQ(r.level, base::level::Error);
      EXPECT_TRUE(r.message.ends_with(": read: the disk went away")) << r.message;
    }
    // Others are served as before.
    auto client = connect();
    ASSERT_TRUE(client->write("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok"));
    auto r = client->readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
    client.reset();
    EXPECT_TRUE(f->server.Shutdown(30s)) << "a request is still counted after its fault";
  }
}

}  // namespace
