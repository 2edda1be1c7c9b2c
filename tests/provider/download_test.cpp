#include <filesystem>
#include <fstream>
#include <iterator>

#include "matcher_fixture.h"
#include "temp_dir.h"

using namespace orvo;
using namespace orvo::provider;
using orvo::provider::testing::MatcherTest;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened reads as an empty
// string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class Downloads : public MatcherTest {
 protected:
  void SetUp() override {
    auto r = matcher.Fetch(ctx, tmdb(), "orvo://movie/tmdb-603", "");
    ASSERT_TRUE(r && r->Poster) << (r ? "no poster" : r.error().Message());
    poster = r->Poster->url;
    // Faults are keyed by path, so the server's base URL is cut off the front.
    artworkPath = poster.substr(standin.url().size());
    target = dir.file("items/7/poster.jpg");
  }
  // The files in the target's folder.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(fs::path(target).parent_path())) out.push_back(e.path().filename());
    return out;
  }

  orvo::testing::TempDir dir;
  std::string poster, artworkPath, target;
};

TEST_F(Downloads, StoresTheImageAsJPEGUpToTheCap) {
  ASSERT_TRUE(matcher.Download(ctx, poster, target));
  EXPECT_TRUE(slurp(target).starts_with("\xFF\xD8\xFF"));
  EXPECT_EQ(seen().back().client, httplog::OrvoClientValue("1.2.3"));

  // Exactly 20971520 bytes is still accepted; the first case of the next test sends 20971521 and
  // is refused.
  fault(R"({"path":")" + artworkPath + R"(","bytes":20971520,"times":1})");
  auto atCap = matcher.Download(ctx, poster, target);
  ASSERT_TRUE(atCap) << atCap.error().Message();
  EXPECT_EQ(files(), std::vector<std::string>{"poster.jpg"});
}

TEST_F(Downloads, AFailedDownloadLeavesTheEarlierFile) {
  ASSERT_TRUE(matcher.Download(ctx, poster, target));
  const std::string earlier = slurp(target);
  struct Case {
    const char* name;
    std::string fault;  // empty: none
    std::string url;
    // Only the start of the message is compared, so the "::" case leaves the parser's own wording
    // open.
    std::string error;
  };
  const std::string shown = poster;
  const Case cases[] = {
      {"past the cap", R"({"path":")" + artworkPath + R"(","bytes":20971521,"times":1})", poster,
       "download " + shown + ": exceeds 20971520 bytes"},
      {"not an image",
       R"({"path":")" + artworkPath + R"(","body":"<html>no</html>","contentType":"image/png","times":1})", poster,
       "download " + shown + ": not a JPEG, PNG or WebP image"},
      {"a 304", R"({"path":")" + artworkPath + R"(","status":304,"times":1})", poster,
       "download " + shown + ": status 304"},
      {"a 206", R"({"path":")" + artworkPath + R"(","status":206,"body":"x","times":1})", poster,
       "download " + shown + ": status 206"},
      {"a 404", "", standin.url("/__artwork/none.png"),
       "download " + standin.url("/__artwork/none.png") + ": status 404"},
      {"a file URL", "", "file://" + target, "download file://" + target + ": unsupported protocol scheme \"file\""},
      {"no URL", "", "::", "download ::: "},
  };
  for (const auto& c : cases) {
    // Each fault has "times":1, so it is used up by its own case and does not reach the next.
    if (!c.fault.empty()) fault(c.fault);
    std::size_t before = seen().size();
    auto r = matcher.Download(ctx, c.url, target);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Message().starts_with(c.error)) << c.name << ": " << r.error().Message();
    EXPECT_EQ(slurp(target), earlier) << c.name;
    EXPECT_EQ(files(), std::vector<std::string>{"poster.jpg"}) << c.name;
    if (c.url.starts_with("file:") || c.url == "::") {
      // These URLs are refused before any request goes out, so the server's count must not move.
      EXPECT_EQ(seen().size(), before) << c.name;
    }
  }
}

}  // namespace
