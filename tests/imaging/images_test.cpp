/*
 * Tests the image code that turns JPEG, PNG and WebP bytes into stored JPEGs, writes artwork into
 * place and makes smaller copies. Sample images are generated in memory, and conversions are read
 * back for size and channels rather than compared with fixed bytes. Failures get equal attention:
 * foreign formats, truncated data, links leading where a file rule forbids, and dimensions over
 * the pixel cap. Tests that touch the disk each use a temporary directory of their own.
 */
#include "imaging/images.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/library_file.h"
#include "temp_dir.h"
#include "test_images.h"

using namespace orvo;
using namespace orvo::imaging;

namespace {

// An encoded image of 8 x 6 pixels; four channels give it an alpha channel.
std::string encoded(const char* suffix, int channels = 3) {
  return orvo::testing::EncodedImage(suffix, 8, 6, channels);
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(Images, StoredAsJPEG) {
  const std::string jpeg = encoded(".jpg");
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    std::string error;
  };
  // An empty error accepts any message. The cut PNG keeps its 8-byte signature and 25-byte IHDR
  // chunk within the first 40 bytes, so it can still be recognised as a PNG, yet must fail.
  const Case cases[] = {
      {"jpeg", jpeg, true, ""},
      {"png", encoded(".png"), true, ""},
      {"png with alpha", encoded(".png", 4), true, ""},
      {"webp", encoded(".webp"), true, ""},
      {"html", "<html></html>", false, "not a JPEG, PNG or WebP image"},
      {"gif", "GIF89a\x01\x00\x01\x00", false, "not a JPEG, PNG or WebP image"},
      {"cut png", encoded(".png").substr(0, 40), false, ""},
      {"cut jpeg", jpeg.substr(0, jpeg.size() / 2), false, ""},
  };
  for (const auto& c : cases) {
    auto out = storedJPEG(c.bytes);
    ASSERT_EQ(bool(out), c.ok) << c.name << (out ? "" : ": " + out.error().Message());
    if (!out) {
      if (!c.error.empty()) {
        EXPECT_EQ(out.error().Message(), c.error) << c.name;
      }
      continue;
    }
    EXPECT_TRUE(out->starts_with("\xFF\xD8\xFF")) << c.name;
    // Three channels are expected for the PNG with alpha too: JPEG has no alpha channel, so it is
    // dropped.
    auto back = orvo::testing::ReadJPEGInfo(*out);
    EXPECT_EQ(back.width, 8) << c.name;
    EXPECT_EQ(back.channels, 3) << c.name;
  }
  EXPECT_EQ(*storedJPEG(jpeg), jpeg);  // a JPEG is kept byte for byte
}

TEST(Images, AFailedWriteLeavesTheEarlierFile) {
  orvo::testing::TempDir dir;
  const orvo::base::KeptFiles kept(dir.file("data"));
  // The folders a/b do not exist yet; the write has to create them.
  const std::string dst = dir.file("a/b/poster.jpg");
  ASSERT_TRUE(writeJPEGAtomic(encoded(".png"), dst));
  const std::string earlier = slurp(dst);
  EXPECT_TRUE(earlier.starts_with("\xFF\xD8\xFF"));

  EXPECT_FALSE(writeJPEGAtomic("nope", dst));
  std::ofstream(dir.file("fake.png")) << "nope";
  // The same bad bytes now come from a file, which adds the file's name, without its folder, to
  // the message.
  auto r = WriteImageAtomic(dir.file("fake.png"), dst, orvo::base::FileRule::Side(kept, {dir.file("")}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "decode fake.png: not a JPEG, PNG or WebP image");
  EXPECT_EQ(slurp(dst), earlier);
  // Only the poster may remain in the folder, so the failed writes left no temporary file beside
  // it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("a/b")), {}), 1);
}

// An image beside the media that is a link into the data directory or out of its library is never
// read, let alone stored as artwork; a link within the library is read as the file it leads to.
TEST(Images, ALinkIntoTheDataDirectoryIsNotImported) {
  orvo::testing::TempDir dir;
  const orvo::base::KeptFiles kept(dir.file("data"));
  std::filesystem::create_directories(dir.file("data/cache"));
  std::filesystem::create_directories(dir.file("films"));
  std::ofstream(dir.file("data/cache/inside.png"), std::ios::binary) << encoded(".png");
  std::ofstream(dir.file("outside.png"), std::ios::binary) << encoded(".png");
  std::filesystem::create_symlink(dir.file("data/cache/inside.png"), dir.file("films/poster.png"));
  std::filesystem::create_symlink(dir.file("outside.png"), dir.file("films/fanart.png"));
  using orvo::base::FileRule;
  // The narrow rule allows the films folder alone; the wide one allows the whole temporary
  // directory, including data. The poster link is refused under both because it ends in the data
  // directory. The fanart link is refused only under the narrow rule, as its target lies outside
  // films, and is accepted under the wide one below.
  const FileRule films = FileRule::Side(kept, {dir.file("films")});
  const FileRule wide = FileRule::Side(kept, {dir.file("")});
  for (const auto& [name, rule] : {std::pair{"poster.png", &films}, {"poster.png", &wide}, {"fanart.png", &films}}) {
    SCOPED_TRACE(name);
    auto r = WriteImageAtomic(dir.file("films/" + std::string(name)), dir.file("out/poster.jpg"), *rule);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(orvo::base::ErrLibraryFileRefused)) << r.error().Message();
    EXPECT_TRUE(r.error().Message().starts_with("decode " + std::string(name) + ": open ")) << r.error().Message();
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("out/poster.jpg")));
  ASSERT_TRUE(WriteImageAtomic(dir.file("films/fanart.png"), dir.file("out/backdrop.jpg"), wide));
  EXPECT_TRUE(slurp(dir.file("out/backdrop.jpg")).starts_with("\xFF\xD8\xFF"));
}

// The start of a PNG for an image of width x height: signature, IHDR and where its data would
// begin.
std::string pngHeader(uint32_t width, uint32_t height) {
  // The checksum covers the chunk's type and data but not its length, so the length is added only
  // when the output is put together.
  std::string chunk = "IHDR";
  // PNG stores integers with the high byte first: 20000 is 0x4E20 and becomes 00 00 4E 20.
  for (uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) chunk += char(v >> shift);
  // The explicit count is needed because the literal holds zero bytes; without it the string would
  // end after two.
  chunk += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
  uint32_t crc = 0xFFFFFFFF;
  for (unsigned char c : chunk) {
    crc ^= c;
    // This is the bit-by-bit form of the CRC-32 that PNG prescribes, with all bits set at the
    // start and inverted at the end.
    for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
  }
  crc ^= 0xFFFFFFFF;
  // The length 0x0D is 13: two 4-byte dimensions and the five bytes after them.
  std::string out = "\x89PNG\r\n\x1A\n" + std::string("\x00\x00\x00\x0D", 4) + chunk;
  for (int shift = 24; shift >= 0; shift -= 8) out += char(crc >> shift);
  return out + std::string("\x00\x00\x00\x00IDAT", 8);
}

TEST(Images, MorePixelsThanTheCapFailBeforeDecoding) {
  // 20000 x 20000 is 400 million pixels, four times the cap. The input holds no pixel data, so the
  // size can only have come from the header.
  auto out = storedJPEG(pngHeader(20000, 20000));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "20000x20000 pixels is more than the limit of 100000000");
}

TEST(Images, ScaledCopies) {
  orvo::testing::TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    int width;
    int wantWidth, wantHeight, wantChannels;  // 0: none (no scaling up)
  };
  // Heights are truncated, not rounded: 30 * 10 / 40 is 7.5 and gives 7, and 2 * 299 / 300 is just
  // under 2 and gives 1. Grey stays at one channel, while alpha is dropped. Widths of 8 and 9 do
  // not shrink an 8-pixel image, so no copy is made.
  const Case cases[] = {
      {"a.jpg", encoded(".jpg"), 4, 4, 3, 3},  // height truncated: 6 * 4 / 8
      {"grey.jpg", orvo::testing::EncodedImage(".jpg", 40, 30, 1), 10, 10, 7, 1},
      {"alpha.png", orvo::testing::EncodedImage(".png", 40, 30, 4), 20, 20, 15, 3},
      {"wide.webp", orvo::testing::EncodedImage(".webp", 300, 2), 299, 299, 1, 3},
      {"same.jpg", encoded(".jpg"), 8, 0, 0, 0},
      {"larger.jpg", encoded(".jpg"), 9, 0, 0, 0},
  };
  for (const auto& c : cases) {
    std::ofstream(dir.file(c.name), std::ios::binary) << c.bytes;
    // The result has two layers: the outer one tells whether the call failed, the inner one
    // whether a copy was made. Not needing a copy is a success with an empty inner value.
    auto out = ScaledJPEG(dir.file(c.name), c.width);
    ASSERT_TRUE(out) << c.name << ": " << out.error().Message();
    if (c.wantWidth == 0) {
      EXPECT_FALSE(*out) << c.name;
      continue;
    }
    ASSERT_TRUE(*out) << c.name;
    auto info = orvo::testing::ReadJPEGInfo(**out);
    EXPECT_EQ(info.width, c.wantWidth) << c.name;
    EXPECT_EQ(info.height, c.wantHeight) << c.name;
    EXPECT_EQ(info.channels, c.wantChannels) << c.name;
  }

  std::ofstream(dir.file("fake.jpg")) << "nope";
  auto r = ScaledJPEG(dir.file("fake.jpg"), 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "decode fake.jpg: not a JPEG, PNG or WebP image");
  // The first 200 bytes still pass as a JPEG, so the failure comes later and is prefixed "scale"
  // instead of "decode".
  std::ofstream(dir.file("cut.jpg"), std::ios::binary) << encoded(".jpg").substr(0, 200);
  r = ScaledJPEG(dir.file("cut.jpg"), 4);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("scale cut.jpg: ")) << r.error().Message();
}

}  // namespace
