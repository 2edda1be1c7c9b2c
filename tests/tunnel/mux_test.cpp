#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "eventually.h"
#include "tunnel/mux_core.h"
#include "tunnel/mux_frame.h"
#include "tunnel/mux_session.h"

namespace orvo::tunnel::mux {
namespace {

using orvo::testing::Eventually;

std::pair<int, int> SocketPair() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {fds[0], fds[1]};
}

// Two endpoints over one socket pair: the client opens, the server accepts.
struct Pair {
  explicit Pair(Config cfg = {}) {
    auto [a, b] = SocketPair();
    client = std::make_unique<Session>(FdTransport(a, cfg.connectionWriteTimeout), Role::Client, cfg);
    server = std::make_unique<Session>(FdTransport(b, cfg.connectionWriteTimeout), Role::Server, cfg);
  }
  std::unique_ptr<Session> client, server;
};

std::string ReadAll(Stream& s) {
  std::string out;
  char buf[70000];
  for (;;) {
    auto n = s.ReadSome(buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

std::string Pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : s) c = char(rng());
  return s;
}

TEST(Mux, StreamsCarryBytesBothWaysAndHalfClose) {
  Pair p;
  auto c = p.client->Open();
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->WriteAll("hello"));
  (*c)->CloseWrite();
  auto s = p.server->Accept();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->ID() % 2, 1u);  // the client's ids are odd
  EXPECT_EQ(ReadAll(**s), "hello");
  // The other direction stays open after the client's half-close.
  ASSERT_TRUE((*s)->WriteAll("world"));
  (*s)->CloseWrite();
  EXPECT_EQ(ReadAll(**c), "world");
  EXPECT_FALSE((*c)->WriteAll("more"));
  EXPECT_TRUE(Eventually([&] { return p.client->NumStreams() == 0 && p.server->NumStreams() == 0; }));

  auto fromServer = p.server->Open();
  ASSERT_TRUE(fromServer);
  EXPECT_EQ((*fromServer)->ID() % 2, 0u);
  auto accepted = p.client->Accept();
  ASSERT_TRUE(accepted);
  EXPECT_EQ((*accepted)->ID(), (*fromServer)->ID());
}

TEST(Mux, WindowsCarryManyStreamsUnderLoad) {
  Pair p;
  constexpr int Streams = 8;
  constexpr std::size_t Bytes = 3 << 20;  // three windows each
  std::vector<std::jthread> writers;
  for (int i = 0; i < Streams; ++i) {
    writers.emplace_back([&, i] {
      auto s = p.client->Open();
      ASSERT_TRUE(s);
      ASSERT_TRUE((*s)->WriteAll(Pattern(Bytes, unsigned(i))));
      (*s)->CloseWrite();
    });
  }
  std::vector<std::jthread> readers;
  std::vector<std::string> got(Streams);
  for (int i = 0; i < Streams; ++i) {
    auto s = p.server->Accept();
    ASSERT_TRUE(s);
    readers.emplace_back([&got, i, s = *s] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20 * i));  // slow readers hold windows shut
      got[i] = ReadAll(*s);
    });
  }
  readers.clear();
  writers.clear();
  std::vector<std::string> want;
  for (int i = 0; i < Streams; ++i) want.push_back(Pattern(Bytes, unsigned(i)));
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_TRUE(got == want);
}

// Both ends send several windows at once on one stream while reading the other way: writers
// that read their own window updates and readers that read for themselves share each connection
// without either side waiting on the other for good.
TEST(Mux, BulkBothWaysAtOnce) {
  Pair p;
  const std::string up = Pattern(4 << 20, 1), down = Pattern(4 << 20, 2);  // four windows each
  auto c = p.client->Open();
  ASSERT_TRUE(c);
  std::jthread announce([&] { ASSERT_TRUE((*c)->WriteAll("!")); });
  auto s = p.server->Accept();
  ASSERT_TRUE(s);
  announce.join();
  char first;
  ASSERT_TRUE((*s)->ReadSome({&first, 1}));
  auto send = [](Stream& st, std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size(); at += 300000) ASSERT_TRUE(st.WriteAll(bytes.substr(at, 300000)));
    st.CloseWrite();
  };
  std::string atServer, atClient;
  {
    std::jthread sendUp([&] { send(**c, up); });
    std::jthread sendDown([&] { send(**s, down); });
    std::jthread readUp([&] { atServer = ReadAll(**s); });
    atClient = ReadAll(**c);
  }
  EXPECT_TRUE(atServer == up) << atServer.size() << " of " << up.size() << " bytes";
  EXPECT_TRUE(atClient == down) << atClient.size() << " of " << down.size() << " bytes";
}

// A waiting reader's buffer takes the next payload directly, the rest of the frame waits in the
// stream: reads of every size, smaller and larger than the frames, see the bytes in order.
TEST(Mux, ReadsOfAnySizeKeepTheOrder) {
  Pair p;
  const std::string sent = Pattern(5 << 20, 7);
  std::jthread writer([&] {
    auto s = p.client->Open();
    ASSERT_TRUE(s);
    for (std::size_t at = 0; at < sent.size(); at += 256 * 1024)
      ASSERT_TRUE((*s)->WriteAll(std::string_view(sent).substr(at, 256 * 1024)));
    (*s)->CloseWrite();
  });
  auto s = p.server->Accept();
  ASSERT_TRUE(s);
  std::string got;
  std::vector<char> buf(600 * 1024);
  const std::size_t sizes[] = {1, 7, 4096, 70000, 300000, 600 * 1024};
  for (std::size_t i = 0;; ++i) {
    auto n = (*s)->ReadSome(std::span(buf).first(sizes[i % std::size(sizes)]));
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    got.append(buf.data(), *n);
  }
  EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes";
}

// A reader that reads for itself takes what follows a large frame's header into its own buffer:
// when that is another stream's payload or a control frame, the bytes still reach their place
// and the reader's buffer returns only its own.
TEST(Mux, BytesReadAheadForOneReaderReachOtherStreams) {
  Pair p;
  constexpr int Frames = 24;
  constexpr std::size_t Frame = 100 * 1024;  // large: the header after it is read alone
  auto a = p.client->Open();
  auto b = p.client->Open();
  ASSERT_TRUE(a && b);
  const std::string sentA = Pattern(Frames * Frame, 11), sentB = Pattern(Frames * Frame, 12);
  std::jthread writer([&] {
    // One frame each in turn, and a ping between them now and then.
    for (int i = 0; i < Frames; ++i) {
      ASSERT_TRUE((*a)->WriteAll(std::string_view(sentA).substr(i * Frame, Frame)));
      ASSERT_TRUE((*b)->WriteAll(std::string_view(sentB).substr(i * Frame, Frame)));
      if (i % 4 == 0) {
        ASSERT_TRUE(p.client->Ping());
      }
    }
    (*a)->CloseWrite();
    (*b)->CloseWrite();
  });
  auto sa = p.server->Accept();
  auto sb = p.server->Accept();
  ASSERT_TRUE(sa && sb);
  std::string gotA, gotB;
  {
    std::jthread readB([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // A's reader reads for both first
      gotB = ReadAll(**sb);
    });
    std::vector<char> buf(512 * 1024);
    for (;;) {
      auto n = (*sa)->ReadSome(buf);
      ASSERT_TRUE(n) << n.error().Message();
      if (*n == 0) break;
      gotA.append(buf.data(), *n);
    }
  }
  EXPECT_TRUE(gotA == sentA) << gotA.size() << " of " << sentA.size() << " bytes";
  EXPECT_TRUE(gotB == sentB) << gotB.size() << " of " << sentB.size() << " bytes";
}

// A stream's reader that read for itself and went away leaves the connection to the session:
// new streams, other streams' data and pings still get through, and its own bytes wait for it.
// A reader waiting for data wakes when another thread resets its stream.
TEST(Mux, AReaderThatStopsLeavesTheConnectionToOthers) {
  Pair p;
  const std::string first = Pattern(2 << 20, 3);
  auto a = p.client->Open();
  ASSERT_TRUE(a);
  std::jthread writer([&] {
    ASSERT_TRUE((*a)->WriteAll(first));
    (*a)->CloseWrite();
  });
  auto sa = p.server->Accept();
  ASSERT_TRUE(sa);
  std::string gotA;
  std::vector<char> buf(256 * 1024);
  for (int i = 0; i < 4; ++i) {  // a few reads, then this reader stops for a while
    auto n = (*sa)->ReadSome(buf);
    ASSERT_TRUE(n && *n > 0);
    gotA.append(buf.data(), *n);
  }

  auto b = p.client->Open();
  ASSERT_TRUE(b);
  ASSERT_TRUE((*b)->WriteAll("second"));
  (*b)->CloseWrite();
  auto sb = p.server->Accept();
  ASSERT_TRUE(sb);
  EXPECT_EQ(ReadAll(**sb), "second");
  EXPECT_TRUE(p.server->Ping());

  auto c = p.client->Open();
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->WriteAll("c"));
  auto sc = p.server->Accept();
  ASSERT_TRUE(sc);
  char one[1];
  ASSERT_TRUE((*sc)->ReadSome(one));
  base::Result<std::size_t> waited = std::size_t(0);
  std::jthread waiter([&] { waited = (*sc)->ReadSome(one); });
  (*sc)->Reset();
  waiter.join();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(ErrStreamReset));

  gotA += ReadAll(**sa);
  EXPECT_TRUE(gotA == first) << gotA.size() << " of " << first.size() << " bytes";
}

// A peer that stops reading the connection (a relay far behind its clients) leaves streams' data
// waiting for the writer: the session holds at most its budget plus a share for each stream,
// however many streams have more to send; the rest stays with their writers, and each one held
// back goes on once the peer reads again.
TEST(Mux, DataWaitingForASlowPeerIsBoundedPerSession) {
  auto [ours, peer] = SocketPair();
  int small = 4096;  // the kernel takes little of what the writer sends
  ASSERT_EQ(setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  Config cfg;
  cfg.enableKeepAlive = false;
  cfg.connectionWriteTimeout = std::chrono::minutes(10);
  Session server(FdTransport(ours, cfg.connectionWriteTimeout), Role::Server, cfg);
  constexpr uint32_t Streams = 32;
  for (uint32_t i = 0; i < Streams; ++i) {
    auto syn = Header{.type = Type::WindowUpdate, .flags = flag::SYN, .streamID = 2 * i + 1}.Encode();
    ASSERT_EQ(::write(peer, syn.data(), syn.size()), ssize_t(syn.size()));
  }
  std::vector<StreamPtr> streams;
  std::vector<std::size_t> queued;
  const std::string chunk(64 * 1024, 'x');
  for (uint32_t i = 0; i < Streams; ++i) {
    auto s = server.Accept();
    ASSERT_TRUE(s);
    std::size_t n = 0;
    for (;;) {
      auto took = (*s)->TryWrite(chunk);
      ASSERT_TRUE(took);
      if (*took == 0) break;
      n += *took;
    }
    streams.push_back(*s);
    queued.push_back(n);
  }
  EXPECT_LE(server.HeldForWriter(), SessionQueuedData + Streams * StreamShare);

  std::jthread drain([fd = peer] {
    char buf[65536];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  });
  std::atomic<uint32_t> finished = 0;
  std::vector<std::jthread> writers;
  for (uint32_t i = 0; i < Streams; ++i) {
    writers.emplace_back([&, i] {
      EXPECT_TRUE(streams[i]->WriteAll(std::string(InitialWindow - queued[i], 'y')));
      ++finished;
    });
  }
  EXPECT_TRUE(Eventually([&] { return finished == Streams; })) << finished << " of " << Streams << " wrote all";
  EXPECT_TRUE(Eventually([&] { return server.HeldForWriter() == 0; }));
  server.Close();
  writers.clear();
  drain.join();
  ::close(peer);
}

TEST(Mux, ResetEndsBothSides) {
  Pair p;
  auto c = p.client->Open();
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->WriteAll("x"));
  auto s = p.server->Accept();
  ASSERT_TRUE(s);
  (*s)->Reset();
  char buf[8];
  auto r = (*c)->ReadSome(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrStreamReset));
  EXPECT_FALSE((*c)->WriteAll("y"));
  auto own = (*s)->ReadSome(buf);
  ASSERT_FALSE(own);
  EXPECT_TRUE(own.error().Is(ErrStreamReset));
}

TEST(Mux, PingAndGoAway) {
  Pair p;
  EXPECT_TRUE(p.client->Ping());
  EXPECT_TRUE(p.server->Ping());
  p.server->GoAway();
  ASSERT_TRUE(Eventually([&] {
    auto s = p.client->Open();
    return !s && s.error().Is(ErrRemoteGoAway);
  }));
  // The side that went away can still open streams of its own.
  auto s = p.server->Open();
  ASSERT_TRUE(s);
  EXPECT_TRUE(p.client->Accept());
}

TEST(Mux, StreamsPastTheBacklogAreReset) {
  Config cfg;
  cfg.acceptBacklog = 2;
  Pair p(cfg);
  std::vector<StreamPtr> opened;
  for (int i = 0; i < 3; ++i) opened.push_back(*p.client->Open());
  char buf[4];
  auto r = opened[2]->ReadSome(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrStreamReset));
  EXPECT_TRUE(p.server->Accept());
  EXPECT_TRUE(p.server->Accept());
  EXPECT_EQ(p.server->NumStreams(), 2u);
}

TEST(Mux, ClosesWhenPingsGoUnanswered) {
  Config cfg;
  cfg.keepAliveInterval = std::chrono::milliseconds(20);
  cfg.connectionWriteTimeout = std::chrono::milliseconds(200);
  auto [a, b] = SocketPair();
  Session s(FdTransport(a, cfg.connectionWriteTimeout), Role::Server, cfg);
  ASSERT_TRUE(Eventually([&] { return s.IsClosed(); }));
  EXPECT_TRUE(s.CloseReason().Is(ErrKeepAliveTimeout));
  close(b);
}

// A peer that writes raw frames at a server-role session.
struct RawPeer {
  explicit RawPeer(Config cfg = {}) {
    auto [a, b] = SocketPair();
    fd = b;
    session = std::make_unique<Session>(FdTransport(a, cfg.connectionWriteTimeout), Role::Server, cfg);
    drain = std::jthread([this](std::stop_token) {
      char buf[4096];
      while (read(fd, buf, sizeof buf) > 0) {
      }
    });
  }
  ~RawPeer() {
    session.reset();
    shutdown(fd, SHUT_RDWR);
    drain = {};
    close(fd);
  }
  void frame(Header h, std::string_view body = {}) {
    auto head = h.Encode();
    std::string bytes(head.data(), head.size());
    bytes.append(body);
    (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);  // the session may have closed already
  }
  int fd;
  std::unique_ptr<Session> session;
  std::jthread drain;
};

TEST(Mux, LiveStreamsAreCapped) {
  Config cfg;
  cfg.maxStreams = 3;
  RawPeer p(cfg);
  for (uint32_t id = 1; id < 20; id += 2) p.frame({.type = Type::WindowUpdate, .flags = flag::SYN, .streamID = id});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p.session->Accept());
  EXPECT_EQ(p.session->NumStreams(), 3u);
  EXPECT_FALSE(p.session->IsClosed());
}

TEST(Mux, HostileFramesCloseTheSession) {
  struct Case {
    const char* name;
    std::function<void(RawPeer&)> send;
  };
  const Case cases[] = {
      {"data past the window",
       [](RawPeer& p) {
         p.frame({.type = Type::WindowUpdate, .flags = flag::SYN, .streamID = 1});
         std::string chunk(InitialWindow, 'x');
         p.frame({.type = Type::Data, .streamID = 1, .length = uint32_t(chunk.size())}, chunk);
         p.frame({.type = Type::Data, .streamID = 1, .length = 1}, "y");
       }},
      {"unknown type", [](RawPeer& p) { p.frame({.type = Type(9)}); }},
      {"unknown version", [](RawPeer& p) { p.frame({.version = 1, .type = Type::Ping, .flags = flag::SYN}); }},
      {"impossible length", [](RawPeer& p) { p.frame({.type = Type::Data, .streamID = 1, .length = 0xffffffff}); }},
      {"data on stream 0", [](RawPeer& p) { p.frame({.type = Type::Data, .length = 1}, "x"); }},
      {"stream id of the wrong side",
       [](RawPeer& p) { p.frame({.type = Type::WindowUpdate, .flags = flag::SYN, .streamID = 2}); }},
      {"duplicate stream",
       [](RawPeer& p) {
         p.frame({.type = Type::WindowUpdate, .flags = flag::SYN, .streamID = 1});
         p.frame({.type = Type::WindowUpdate, .flags = flag::SYN, .streamID = 1});
       }},
  };
  for (const auto& c : cases) {
    RawPeer p;
    c.send(p);
    EXPECT_TRUE(Eventually([&] { return p.session->IsClosed(); })) << c.name;
    EXPECT_TRUE(p.session->CloseReason().Is(ErrProtocol)) << c.name << ": " << p.session->CloseReason().Message();
  }
}

TEST(Mux, FuzzedFramesNeverCrashOrGrowPastTheCaps) {
  Config cfg;
  cfg.maxStreams = 16;
  cfg.acceptBacklog = 8;
  std::mt19937 rng(20261214);
  for (int round = 0; round < 200; ++round) {
    RawPeer p(cfg);
    for (int i = 0; i < 40 && !p.session->IsClosed(); ++i) {
      Header h;
      h.version = rng() % 16 == 0 ? uint8_t(rng()) : 0;
      h.type = Type(rng() % 5);
      h.flags = uint16_t(rng() % 16);
      h.streamID = rng() % 4 == 0 ? uint32_t(rng()) : uint32_t(rng() % 40);
      uint32_t len = rng() % 8 == 0 ? uint32_t(rng()) : uint32_t(rng() % 2048);
      h.length = len;
      std::string body = h.type == Type::Data && len < (1u << 20) ? std::string(len, 'z') : std::string();
      p.frame(h, body);
      EXPECT_LE(p.session->NumStreams(), cfg.maxStreams);
    }
  }
}

}  // namespace
}  // namespace orvo::tunnel::mux
