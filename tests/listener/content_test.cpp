// Content serving end to end over plain TCP (sendfile), TLS and relayed streams (the read loop):
// ranges, conditions and HEAD on a generated file, bodies compared byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <random>

#include "eventually.h"
#include "listener/content.h"
#include "net_client.h"
#include "temp_dir.h"

using namespace orvo;
using namespace orvo::listener;
using namespace orvo::listener::testing;

namespace {

constexpr int64_t FileMTime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
// An HTTP date carries whole seconds, so the file's time is set with zero nanoseconds to match it
// exactly.
const std::string LastModified = "Tue, 14 Nov 2023 22:13:20 GMT";

// A file of random bytes, larger than one write slice, with a fixed modification time.
struct ServedData {
  // Must stay ahead of path, whose initialiser uses it: members are initialised in the order of
  // their declaration.
  orvo::testing::TempDir tmp;
  std::string path = tmp.file("movie.bin");
  std::string bytes;
  explicit ServedData(std::size_t size) {
    // The fixed seed gives the same bytes on every run, so a mismatch can be reproduced.
    std::mt19937_64 rng(42);
    bytes.resize(size);
    for (auto& c : bytes) c = char(rng());
    // The temporary stream is flushed and closed at the end of this statement. Were it still open
    // when the time is set, a late write would move the modification time again.
    std::ofstream(path, std::ios::binary) << bytes;
    timespec times[2] = {{FileMTime, 0}, {FileMTime, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
  std::string slice(int64_t start, int64_t len) const { return bytes.substr(std::size_t(start), std::size_t(len)); }
};

// Serves the file at every path; counts handlers that ended.
Handler FileHandler(const std::string& path, std::atomic<int>* ended = nullptr) {
  return [path, ended](Request& r, ResponseWriter& w) {
    ServedFile f(path);
    f.Stat();
    w.Header().Set("Content-Type", "video/x-matroska");
    ServeContent(r, w, f.Content());
    // Counted once ServeContent has returned, whether or not the whole body went out.
    if (ended) ++*ended;
  };
}

enum class Transport { Plain, TLS, Relayed };

// Each test of this suite runs once per Transport; the test reads its value through GetParam to
// choose how it connects.
class ContentTest : public ::testing::TestWithParam<Transport> {};

TEST_P(ContentTest, RangesConditionsAndHead) {
  // 3145745 bytes: the odd 17 keep the size from being a multiple of any power-of-two slice, so
  // the last one is a short one.
  const int64_t N = 3 * 1024 * 1024 + 17;
  ServedData data{std::size_t(N)};
  auto tls = WithSelfSignedCert();
  Front f(FileHandler(data.path), tls);
  f.start();

  // Opens a client stream over the transport under test; the requests and checks after it are the
  // same for all three.
  auto open = [&]() -> std::unique_ptr<Stream> {
    switch (GetParam()) {
      case Transport::Plain: return std::make_unique<SocketStream>(Dial(f.port));
      case Transport::TLS: return std::make_unique<TLSStreamClient>(Dial(f.port), "localhost");
      case Transport::Relayed: {
        int fds[2];
        // EXPECT rather than ASSERT, since ASSERT returns without a value and this lambda has to
        // return one.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // One end enters the front's queue as a relayed connection, and the test speaks plain HTTP
        // on the other.
        f.chan.Push(TunnelConn(fds[0], "203.0.113.9:443"));
        return std::make_unique<SocketStream>(fds[1]);
      }
    }
    return nullptr;
  };

  struct Case {
    std::string name, method, headers;
    int status;
    std::string body;          // expected body (multipart bodies are checked apart)
    std::string contentRange;  // expected Content-Range, "" = none
  };
  // Earlier than the file's time, so If-Range and If-Unmodified-Since fail with it, while
  // If-Modified-Since finds the file changed.
  std::string older = "Mon, 13 Nov 2023 10:00:00 GMT";
  // Range ends are inclusive and cut to the file. For N = 3145745 the suffix -500 is bytes
  // 3145245-3145744, and 3000000- leaves 145745 bytes. A range wholly past the end gives 416 with
  // the size in Content-Range; a malformed one gives 416 without that header.
  std::vector<Case> cases = {
      {"whole", "GET", "", 200, data.bytes, ""},
      {"start", "GET", "Range: bytes=0-99\r\n", 206, data.slice(0, 100), "bytes 0-99/" + std::to_string(N)},
      // Fewer bytes than a short text holds, more than it holds in place.
      {"twenty bytes", "GET", "Range: bytes=0-19\r\n", 206, data.slice(0, 20), "bytes 0-19/" + std::to_string(N)},
      {"middle", "GET", "Range: bytes=1000000-2999999\r\n", 206, data.slice(1000000, 2000000),
       "bytes 1000000-2999999/" + std::to_string(N)},
      {"suffix", "GET", "Range: bytes=-500\r\n", 206, data.slice(N - 500, 500),
       "bytes " + std::to_string(N - 500) + "-" + std::to_string(N - 1) + "/" + std::to_string(N)},
      {"open end", "GET", "Range: bytes=3000000-\r\n", 206, data.slice(3000000, N - 3000000),
       "bytes 3000000-" + std::to_string(N - 1) + "/" + std::to_string(N)},
      {"end past the end", "GET", "Range: bytes=10-99999999\r\n", 206, data.slice(10, N - 10),
       "bytes 10-" + std::to_string(N - 1) + "/" + std::to_string(N)},
      {"past the end", "GET", "Range: bytes=" + std::to_string(N) + "-\r\n", 416, "invalid range: failed to overlap\n",
       "bytes */" + std::to_string(N)},
      {"malformed", "GET", "Range: bytes=9-3\r\n", 416, "invalid range\n", ""},
      {"If-Range matching", "GET", "Range: bytes=5-9\r\nIf-Range: " + LastModified + "\r\n", 206, data.slice(5, 5),
       "bytes 5-9/" + std::to_string(N)},
      {"If-Range stale", "GET", "Range: bytes=5-9\r\nIf-Range: " + older + "\r\n", 200, data.bytes, ""},
      {"If-Modified-Since same", "GET", "If-Modified-Since: " + LastModified + "\r\n", 304, "", ""},
      {"If-Modified-Since older", "GET", "If-Modified-Since: " + older + "\r\n", 200, data.bytes, ""},
      {"If-Unmodified-Since older", "GET", "If-Unmodified-Since: " + older + "\r\n", 412, "", ""},
      {"HEAD", "HEAD", "", 200, "", ""},
      {"HEAD with a range", "HEAD", "Range: bytes=0-99\r\n", 206, "", "bytes 0-99/" + std::to_string(N)},
  };
  // Several requests on one connection: each response must end exactly where it said.
  auto conn = open();
  // Any byte too many or too few in one response would be read as part of the next, so the order
  // also tests the framing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(conn->write(c.method + " /f HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\n"));
    // The reader must be told of a HEAD: its Content-Length gives the size of a body that does not
    // follow, and waiting for it would block.
    auto r = conn->readResponse(c.method == "HEAD");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // Compared inside EXPECT_TRUE so that a failure prints two sizes, not megabytes of random
    // bytes.
    EXPECT_TRUE(r->body == c.body) << "body of " << r->body.size() << " bytes, want " << c.body.size();
    EXPECT_EQ(r->header("Content-Range"), c.contentRange);
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(r->header("Last-Modified"), LastModified);
      EXPECT_EQ(r->header("Accept-Ranges"), "bytes");
    }
    if (c.method == "HEAD") {
      // The length is that of the body a GET would have had: N for the whole file, 100 for bytes
      // 0-99.
      EXPECT_EQ(r->header("Content-Length"), c.status == 200 ? std::to_string(N) : "100");
    }
  }

  // Two ranges: one multipart/byteranges body.
  ASSERT_TRUE(conn->write("GET /f HTTP/1.1\r\nHost: x\r\nRange: bytes=0-9, -5\r\n\r\n"));
  auto r = conn->readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  std::string type = r->header("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  // The server picks the boundary, so the expected body can only be built after taking it from the
  // header.
  std::string boundary = type.substr(type.find('=') + 1);
  std::string want = "--" + boundary + "\r\nContent-Range: bytes 0-9/" + std::to_string(N) +
                     "\r\nContent-Type: video/x-matroska\r\n\r\n" + data.slice(0, 10) + "\r\n--" + boundary +
                     "\r\nContent-Range: bytes " + std::to_string(N - 5) + "-" + std::to_string(N - 1) + "/" +
                     std::to_string(N) + "\r\nContent-Type: video/x-matroska\r\n\r\n" + data.slice(N - 5, 5) +
                     "\r\n--" + boundary + "--\r\n";
  EXPECT_TRUE(r->body == want);
  EXPECT_EQ(r->header("Content-Length"), std::to_string(want.size()));
}

// The generator gives each transport a readable suffix for its test name; gtest accepts only
// letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Transports, ContentTest,
                         ::testing::Values(Transport::Plain, Transport::TLS, Transport::Relayed), [](const auto& info) {
                           switch (info.param) {
                             case Transport::Plain: return std::string("PlainTCP");
                             case Transport::TLS: return std::string("TLS");
                             case Transport::Relayed: return std::string("Relayed");
                           }
                           return std::string();
                         });

// A multipart/byteranges body of the parts, in order, as the file's bytes under boundary.
std::string MultipartBody(const ServedData& data, const std::string& boundary, const std::vector<ByteRange>& parts) {
  const std::string size = std::to_string(data.bytes.size());
  std::string body;
  for (const ByteRange& p : parts) {
    // The line break before a delimiter belongs to the delimiter, so the first one has none. A
    // part {0, 10} is written as bytes 0-9, the end being start + length - 1.
    body += (body.empty() ? "--" : "\r\n--") + boundary + "\r\nContent-Range: bytes " + std::to_string(p.start) + "-" +
            std::to_string(p.start + p.length - 1) + "/" + size + "\r\nContent-Type: video/x-matroska\r\n\r\n" +
            data.slice(p.start, p.length);
  }
  return body + "\r\n--" + boundary + "--\r\n";
}

// Ranges that overlap or touch are served once; past 64 ranges the whole file is less work than
// a multipart body; a few distinct ranges are answered as they were asked, in their order.
TEST(Content, ManyRangesAreMergedAndCapped) {
  const int64_t N = 15000;
  ServedData data{std::size_t(N)};
  Front f(FileHandler(data.path), WithSelfSignedCert());
  f.start();
  // every(3, 2) gives 0-0,2-2,4-4. A step of 2 leaves a byte between neighbours, so that they
  // neither overlap nor touch and nothing merges.
  auto every = [](int count, int step) {
    std::string ranges;
    for (int i = 0; i < count; ++i)
      ranges += (i ? "," : "") + std::to_string(i * step) + "-" + std::to_string(i * step);
    return ranges;
  };
  // The parts that every() should come back as: singles(3, 2) is {0, 1}, {2, 1}, {4, 1}.
  auto singles = [](int count, int step) {
    std::vector<ByteRange> parts;
    for (int i = 0; i < count; ++i) parts.push_back({i * step, 1});
    return parts;
  };
  // Ends up as a list of 39999 characters, which the server must take as a header and still answer
  // with one byte.
  std::string zeros = "0-0";
  for (int i = 1; i < 10000; ++i) zeros += ",0-0";
  // Merged ranges become one part: 50-149 and 0-99 give {0, 150}, and 10-19 with 0-9 gives {0,
  // 20}, ahead of 30-39. Ranges that stay apart keep the order asked.
  struct Case {
    std::string name, ranges;
    std::vector<ByteRange> parts;  // none: the whole file with 200
  } cases[] = {
      {"one range", "100-199", {{100, 100}}},
      {"a few ranges in the order asked", "9000-9099, 0-9,-5", {{9000, 100}, {0, 10}, {N - 5, 5}}},
      {"the same byte ten thousand times", zeros, {{0, 1}}},
      {"overlapping ranges", "50-149,0-99", {{0, 150}}},
      {"touching ranges", "10-19,30-39,0-9", {{0, 20}, {30, 10}}},
      {"64 ranges", every(64, 2), singles(64, 2)},
      {"65 ranges", every(65, 2), {}},
      {"65 ranges that merge into 64", every(64, 2) + ",127-127",
       [&] {
         // The 65 ranges are the bytes 0, 2, ... 126 and then 127. The last two touch and become
         // {126, 2}, which with 63 single bytes makes 64 parts, so the limit must be applied after
         // merging.
         auto parts = singles(63, 2);
         parts.push_back({126, 2});
         return parts;
       }()},
  };
  SocketStream conn(Dial(f.port));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(conn.write("GET /f HTTP/1.1\r\nHost: x\r\nRange: bytes=" + c.ranges + "\r\n\r\n"));
    auto r = conn.readResponse();
    ASSERT_TRUE(r);
    if (c.parts.empty()) {
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->header("Content-Range"), "");
      EXPECT_TRUE(r->body == data.bytes);
      continue;
    }
    EXPECT_EQ(r->status, 206);
    // What merges into a single range is answered as a plain 206 with a Content-Range, not as a
    // multipart body of one part.
    if (c.parts.size() == 1) {
      const ByteRange& p = c.parts.front();
      EXPECT_EQ(r->header("Content-Range"), "bytes " + std::to_string(p.start) + "-" +
                                                std::to_string(p.start + p.length - 1) + "/" + std::to_string(N));
      EXPECT_TRUE(r->body == data.slice(p.start, p.length)) << "body of " << r->body.size() << " bytes";
      continue;
    }
    std::string type = r->header("Content-Type");
    ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
    std::string want = MultipartBody(data, type.substr(type.find('=') + 1), c.parts);
    EXPECT_TRUE(r->body == want) << "body of " << r->body.size() << " bytes, want " << want.size();
    EXPECT_EQ(r->header("Content-Length"), std::to_string(want.size()));
  }
}

TEST(Content, AClientThatLeavesEndsTheTransfer) {
  // 64 MiB is far more than the socket buffers usually hold, so the server is still sending when
  // the client leaves.
  ServedData data{std::size_t(64) << 20};
  // Declared before the front, so it is destroyed after it; the handler writes to it through a
  // bare pointer.
  std::atomic<int> ended{0};
  Front f(FileHandler(data.path, &ended), WithSelfSignedCert());
  f.start();
  int fd = Dial(f.port);
  ASSERT_TRUE(SendAll(fd, "GET /f HTTP/1.1\r\nHost: x\r\n\r\n"));
  char buf[4096];
  // Bytes received show that the answer is under way, so the close falls within the transfer and
  // not before it.
  ASSERT_GT(::read(fd, buf, sizeof buf), 0);
  ::close(fd);
  EXPECT_TRUE(orvo::testing::Eventually([&] { return ended.load() == 1; }));
}

// A served file written to while its body goes ends the body short once the change can be seen:
// before the next step, or before the last byte, so that no body carries two files' bytes whole.
// What leaves the file's bytes as they were (another file renamed over its name, its removal, a
// new mode) ends nothing.
TEST(Content, AFileWrittenToWhileItIsSentEndsItsBodyShort) {
  // 65536 bytes in steps of 16384: at least four pieces, so a change after the first leaves
  // several steps in which it can be noticed.
  constexpr std::size_t N = 64 * 1024, Step = 16 * 1024;
  // Writes as many bytes as before, so the size gives the change away to nobody who looks once the
  // rewrite is done; the modification time has to.
  auto rewrite = [](const ServedData& d) {
    std::ofstream(d.path, std::ios::binary | std::ios::trunc) << std::string(d.bytes.size(), 'x');
  };
  struct Case {
    std::string name;
    std::size_t after;  // bytes handed out before the change
    std::function<void(const ServedData&)> change;
    bool whole;
  } cases[] = {
      {"untouched", Step, [](const ServedData&) {}, true},
      {"rewritten in place", Step, rewrite, false},
      {"rewritten in place during the last step", N - 1, rewrite, false},
      {"touched", Step,
       [](const ServedData& d) {
         // Leaves the access time alone and sets the modification time to now. The bytes stay the
         // same, yet this counts as a change.
         timespec now[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
         ASSERT_EQ(::utimensat(AT_FDCWD, d.path.c_str(), now, 0), 0);
       },
       false},
      {"grown, its time kept", Step,
       [](const ServedData& d) {
         std::ofstream(d.path, std::ios::binary | std::ios::app) << "more";
         // Puts the old modification time back after the append, so the size, now 65540, has to
         // give the change away.
         timespec times[2] = {{FileMTime, 0}, {FileMTime, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, d.path.c_str(), times, 0), 0);
       },
       false},
      {"another file renamed over it", Step,
       [](const ServedData& d) {
         // The rename gives the name to a new file, while the descriptor already open still reads
         // the old one, whose bytes can go out whole.
         const std::string other = d.path + ".new";
         std::ofstream(other, std::ios::binary) << std::string(d.bytes.size(), 'y');
         ASSERT_EQ(::rename(other.c_str(), d.path.c_str()), 0);
       },
       true},
      {"removed", Step, [](const ServedData& d) { ASSERT_EQ(::unlink(d.path.c_str()), 0); }, true},
      {"its mode changed", Step, [](const ServedData& d) { ASSERT_EQ(::chmod(d.path.c_str(), 0600), 0); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServedData data{N};
    ServedFile file(data.path);
    // Stat returns an error, so false means that it succeeded.
    ASSERT_FALSE(file.Stat());
    auto body = FileBody(file.Content(), {{"", 0, int64_t(N)}});
    ASSERT_TRUE(body);
    std::string got;
    bool changed = false, failed = false;
    // Bounds the loop, so that a body which never reports its end fails the checks below and does
    // not hang the test.
    for (int steps = 0; steps < 16; ++steps) {
      // Each step has one of three outcomes: an error when the body is cut short, Last at its
      // proper end, or a piece of the file given as descriptor, offset and length.
      auto piece = (*body)->Next(Step);
      if (!piece) {
        failed = true;
        break;
      }
      if (piece->Last()) break;
      std::string bytes(std::size_t(piece->file.length), '\0');
      // The piece is read before the change is made, so got holds only bytes of the file as it
      // was.
      ASSERT_EQ(::pread(piece->file.fd, bytes.data(), bytes.size(), piece->file.offset), ssize_t(bytes.size()));
      got += bytes;
      if (!changed && got.size() >= c.after) {
        c.change(data);
        // A failed ASSERT inside change leaves only that lambda, so the test has to look for it
        // and stop here.
        if (HasFatalFailure()) return;
        changed = true;
      }
    }
    EXPECT_TRUE(changed);
    EXPECT_EQ(failed, !c.whole);
    if (c.whole) {
      EXPECT_TRUE(got == data.bytes) << "got " << got.size() << " bytes";
    } else {
      // A cut body must lack at least one byte. For the change after N - 1 this needs the body to
      // stop at 65535 bytes and check the file again before giving out the last one.
      EXPECT_LT(got.size(), N);
    }
  }
}

TEST(Content, ParseRangeTable) {
  using K = RangeSet::Kind;
  // Kind Ranges with an empty list means that no range applies; Invalid is for bad syntax, and
  // NoOverlap for well-formed ranges of which none meets the file.
  struct Case {
    std::string header;
    K kind;
    std::vector<ByteRange> ranges;
  } cases[] = {
      {"", K::Ranges, {}},
      {"bytes=0-0", K::Ranges, {{0, 1}}},
      {"bytes=-0", K::NoOverlap, {}},
      {"bytes=-2000", K::Ranges, {{0, 1000}}},
      {"bytes=1000-", K::NoOverlap, {}},
      {"bytes=1000-,0-1", K::Ranges, {{0, 2}}},
      {"items=0-1", K::Ranges, {}},  // a unit other than bytes is ignored
      {"Bytes=0-1", K::Ranges, {{0, 2}}},
      {"0-1", K::Invalid, {}},
      {"bytes=a-1", K::Invalid, {}},
      {"bytes=+1-2", K::Invalid, {}},
      {"bytes=1", K::Invalid, {}},
      {"bytes= 1-2 , 4-5 ,", K::Ranges, {{1, 2}, {4, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    // Against a size of 1000, -2000 is cut to the whole file and 1000- starts just past the last
    // byte, 999. In 1000-,0-1 the first range is dropped and the second still served.
    auto got = ParseRange(c.header, 1000);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.ranges, c.ranges);
  }
  // The three date forms HTTP allows name the same instant here; the two-digit year 94 must be
  // read as 1994.
  EXPECT_EQ(ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHTTPDate("Sun Nov  6 08:49:37 1994"), 784111777);
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHTTPDate("yesterday"), std::nullopt);
}

}  // namespace
