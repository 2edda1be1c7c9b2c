/*
 * Writes files with known byte patterns and compares the content and movie hashes with fixed
 * reference values, on both sides of the size at which a movie hash begins. The other tests check
 * that a missing file, one shorter than the stated size and a pipe each give an error that names
 * the cause.
 */
#include "scanner/hashes.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

using namespace orvo::scanner;
namespace fs = std::filesystem;

namespace {

class HashesTest : public ::testing::Test {
 protected:
  const orvo::base::KeptFiles none_{""};

  // byte maps an offset to its value, cut to eight bits: i * 7 + 3 at offset 37 is 262 and is
  // stored as 6.
  std::string Write(const std::string& name, std::size_t size, const std::function<unsigned char(std::size_t)>& byte) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(byte(i));
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    return path;
  }

  orvo::testing::TempDir tmp_;
  // Initialised from tmp_, which therefore has to be declared first.
  fs::path dir_ = tmp_.path();
};

}  // namespace

// Reference values computed independently from the definition: SHA-256 over the size as 8
// little-endian bytes, the head and the tail; the movie hash as size plus the 64-bit words.
TEST_F(HashesTest, FixedPatterns) {
  struct Case {
    std::string name;
    std::size_t size;
    std::function<unsigned char(std::size_t)> byte;
    std::string content, movie;
  };
  // 131071 bytes give an empty movie hash and 131072, twice 64 KiB, the first real one. For "ones"
  // the sum can be done by hand: the file is 16384 words of all ones, each adding -1, so 0x20000 -
  // 0x4000 = 0x1c000.
  const Case cases[] = {
      {"empty", 0, [](std::size_t) { return 0; }, "v5kxb5nbqefxv54mv5f4octgb4", ""},
      {"small", 1000, [](std::size_t i) { return i % 251; }, "qfay3c6wd6vrsrkqiqnncxiwjn", ""},
      {"one-chunk", 65536, [](std::size_t i) { return i % 251; }, "vmrao5ndce6yoq3l2meuhbocgn", ""},
      {"below-movie", 131071, [](std::size_t i) { return i * 7 + 3; }, "w7d3wtpzswoikgf2z7hkvnnyxy", ""},
      {"ones", 131072, [](std::size_t) { return 0xFF; }, "ectwnube6vr6kpyulaxxyipb2g", "000000000001c000"},
      {"large", 200000, [](std::size_t i) { return i * 7 + 3; }, "h7p3smgps5zz7ukwffxn2tmygd", "60a0df1f5fa2cd40"},
  };
  for (const auto& c : cases) {
    std::string path = Write(c.name, c.size, c.byte);
    auto got = Hashes(path, static_cast<int64_t>(c.size), orvo::base::FileRule::Media(none_, {}));
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->contentHash, c.content) << c.name;
    EXPECT_EQ(got->movieHash, c.movie) << c.name;
  }
}

TEST_F(HashesTest, MissingAndShrunkFilesFail) {
  auto missing = Hashes((dir_ / "nope.mkv").string(), 10, orvo::base::FileRule::Media(none_, {}));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("open "), std::string::npos);

  std::string path = Write("shrunk", 100, [](std::size_t i) { return i; });
  // The file holds 100 bytes but 200 are announced, so reading meets the end early and must fail
  // rather than hash what is there.
  auto shrunk = Hashes(path, 200, orvo::base::FileRule::Media(none_, {}));
  ASSERT_FALSE(shrunk);
  EXPECT_NE(shrunk.error().Message().find("EOF"), std::string::npos);
}

// A pipe under a video's name (made after the walk saw a file there) fails at once instead of
// holding the scan at open or read.
TEST_F(HashesTest, PipeFailsWithoutBlocking) {
  std::string path = (dir_ / "Movie.mkv").string();
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  auto h = Hashes(path, 131072, orvo::base::FileRule::Media(none_, {}));
  ASSERT_FALSE(h);
  EXPECT_NE(h.error().Message().find("not a regular file"), std::string::npos) << h.error().Message();
}
