#include "imaging/images.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vips/vips8>

#include "temp_dir.h"

using namespace orvo;
using namespace orvo::imaging;

namespace {

// An encoded image of 8 x 6 pixels; four bands give it an alpha channel.
std::string encoded(const char* suffix, int bands = 3) {
  void* buf = nullptr;
  std::size_t size = 0;
  vips::VImage::black(8, 6, vips::VImage::option()->set("bands", bands)).write_to_buffer(suffix, &buf, &size);
  std::string out(static_cast<const char*>(buf), size);
  g_free(buf);
  return out;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(Images, StoredAsJPEG) {
  ASSERT_TRUE(InitImages());
  const std::string jpeg = encoded(".jpg");
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    std::string error;
  };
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
    ASSERT_EQ(bool(out), c.ok) << c.name << (out ? "" : ": " + out.error().message());
    if (!out) {
      if (!c.error.empty()) {
        EXPECT_EQ(out.error().message(), c.error) << c.name;
      }
      continue;
    }
    EXPECT_TRUE(out->starts_with("\xFF\xD8\xFF")) << c.name;
    auto back = vips::VImage::new_from_buffer(out->data(), out->size(), "");
    EXPECT_EQ(back.width(), 8) << c.name;
    EXPECT_EQ(back.bands(), 3) << c.name;
  }
  EXPECT_EQ(*storedJPEG(jpeg), jpeg);  // a JPEG is kept byte for byte
}

TEST(Images, AFailedWriteLeavesTheEarlierFile) {
  ASSERT_TRUE(InitImages());
  orvo::testing::TempDir dir;
  const std::string dst = dir.file("a/b/poster.jpg");
  ASSERT_TRUE(writeJPEGAtomic(encoded(".png"), dst));
  const std::string earlier = slurp(dst);
  EXPECT_TRUE(earlier.starts_with("\xFF\xD8\xFF"));

  EXPECT_FALSE(writeJPEGAtomic("nope", dst));
  std::ofstream(dir.file("fake.png")) << "nope";
  auto r = writeImageAtomic(dir.file("fake.png"), dst);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "decode fake.png: not a JPEG, PNG or WebP image");
  EXPECT_EQ(slurp(dst), earlier);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("a/b")), {}), 1);
}

}  // namespace
