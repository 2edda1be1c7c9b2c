#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "capture_log.h"
#include "hw_fakes.h"
#include "pref_map.h"
#include "temp_dir.h"
#include "toolrun/runner.h"
#include "transcode/kept_inventory.h"
#include "transcode/manager.h"
#include "transcode/startup_probe.h"

namespace orvo::transcode {
namespace {

namespace fs = std::filesystem;
using testing::CaptureLogger;
using ::testing::ElementsAre;
using testing::FakeTools;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::TempDir;

const std::string found = "' — zscale true, tonemapx false, libass true";

struct InventoryFixture {
  TempDir t;
  FakeTools fake{t / "bin"};
  toolrun::Spawner spawner;
  toolrun::Runner tools{spawner, std::nullopt};
  std::pair<std::shared_ptr<testing::CaptureLog>, base::Logger> log = CaptureLogger();
  std::string kept = (t / "cache/ffmpeg-inventory.json").string();
  testing::PrefMap prefs;

  InventoryFixture() {
    fake.inventory({"cuda"}, {"libx264"}, {"zscale", "subtitles"}, {"hevc_metadata"});
    fake.on(" -h bsf=hevc_metadata ", "0", "Bit stream filter hevc_metadata\n  -remove_dovi  <boolean>\n");
  }

  // A start's probes through the kept file.
  Probed start() {
    EarlyProbe early(base::Context(), tools, fake.ffmpeg(), log.second, kept);
    return early.Take();
  }
  std::unique_ptr<Manager> manager() {
    return std::make_unique<Manager>(ManagerOptions{.Ffmpeg = fake.ffmpeg(),
                                                    .TempDir = (t / "transcode").string(),
                                                    .Prefs = prefs,
                                                    .Log = log.second,
                                                    .Tools = tools});
  }
  size_t foundLines() const { return log.first->starting("ffmpeg 6.1.1-fake at '" + fake.ffmpeg() + found).size(); }
};

TEST(KeptInventory, ASecondStartTakesTheKeptInventoryWithoutRunningFfmpeg) {
  InventoryFixture f;
  Probed first = f.start();
  EXPECT_FALSE(first.unconfirmed);
  ASSERT_TRUE(fs::exists(f.kept));
  f.fake.clearCalls();

  Probed second = f.start();
  EXPECT_THAT(f.fake.calls(), IsEmpty());
  EXPECT_EQ(second.ffmpegVersion, "6.1.1-fake");
  EXPECT_EQ(second.inv, first.inv);
  EXPECT_TRUE(second.zscale && second.textBurn && !second.tonemapx);
  EXPECT_EQ(f.foundLines(), 2u) << "the kept inventory is announced like a fresh one";
  EXPECT_TRUE(f.log.first->contains("no hardware acceleration candidates — software transcoding"));
  ASSERT_TRUE(second.unconfirmed);

  // Beside the running server one version run confirms it; nothing is replaced.
  auto m = f.manager();
  m->Adopt(std::move(second));
  const Probed* adopted = &m->Probed();
  m->ConfirmKept(base::Context());
  EXPECT_THAT(f.fake.calls(), ElementsAre("-version"));
  EXPECT_EQ(&m->Probed(), adopted);
  m->ConfirmKept(base::Context());
  EXPECT_EQ(f.fake.calls().size(), 1u) << "confirmed once per start";
}

TEST(KeptInventory, AChangedBinaryIsReadAgain) {
  InventoryFixture f;
  f.start();
  // The same answers from a rewritten program file: its identity changed.
  std::ofstream(f.fake.ffmpeg(), std::ios::app) << "# rebuilt\n";
  f.fake.clearCalls();
  Probed p = f.start();
  EXPECT_FALSE(p.unconfirmed);
  EXPECT_THAT(f.fake.calls(), ::testing::Contains("-hide_banner -encoders"));
  f.fake.clearCalls();
  EXPECT_TRUE(f.start().unconfirmed) << "kept again under the new identity";
  EXPECT_THAT(f.fake.calls(), IsEmpty());
}

TEST(KeptInventory, UnusableKeptFilesAreIgnoredAndReplaced) {
  const std::vector<std::string> bad = {
      "",
      "not json",
      "[]",
      "{}",
      R"({"format":1,"binary":{"path":"/x"},"versionOutput":"v","hwaccels":[],"encoders":[],"filters":[],"bsfs":[],"bsfOpts":[]})",
      R"({"format":1,"binary":{"path":"/x","size":1,"mtimeNs":1,"inode":1,"device":1},"versionOutput":"v","hwaccels":[],"encoders":[],"filters":[],"bsfs":[]})",
      R"({"format":1,"binary":{"path":"/x","size":1,"mtimeNs":1,"inode":1,"device":1},"versionOutput":"v","hwaccels":"vaapi","encoders":[],"filters":[],"bsfs":[],"bsfOpts":[]})",
  };
  for (const std::string& content : bad) {
    SCOPED_TRACE(content);
    InventoryFixture f;
    testing::hwfake::writeFile(f.kept, content);
    EXPECT_FALSE(readKept(f.kept));
    Probed p = f.start();
    EXPECT_FALSE(p.unconfirmed);
    EXPECT_TRUE(p.zscale);
    EXPECT_TRUE(readKept(f.kept)) << "a fresh reading replaced it";
  }
}

// The kept file of another program, or of another version of this one, is never taken: its
// identity differs. A kept file of this very file is taken, whatever else it says.
TEST(KeptInventory, TakenOnlyForTheSameFile) {
  InventoryFixture f;
  f.start();
  auto k = readKept(f.kept);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->binary, identify(f.fake.ffmpeg()));
  EXPECT_EQ(k->binary.path, fs::canonical(f.fake.ffmpeg()).string());
  EXPECT_EQ(k->version, "6.1.1-fake");
  EXPECT_THAT(k->versionOutput, HasSubstr("ffmpeg version 6.1.1-fake Copyright"));
  EXPECT_EQ(k->inv.bsfOpts, (std::set<std::string, std::less<>>{"hevc_metadata:remove_dovi"}));

  for (auto change : {&FileIdentity::size, &FileIdentity::mtimeNs}) {
    KeptInventory other = *k;
    other.binary.*change += 1;
    other.inv.filters.clear();
    ASSERT_TRUE(writeKept(f.kept, other));
    EXPECT_TRUE(f.start().zscale) << "read from ffmpeg again";
  }
  KeptInventory moved = *k;
  moved.binary.inode += 1;
  moved.inv.filters.clear();
  ASSERT_TRUE(writeKept(f.kept, moved));
  EXPECT_TRUE(f.start().zscale);

  KeptInventory same = *k;
  same.inv.filters = {"tonemapx"};
  ASSERT_TRUE(writeKept(f.kept, same));
  Probed p = f.start();
  EXPECT_TRUE(p.tonemapx && !p.zscale);
  EXPECT_TRUE(p.unconfirmed);
}

// The program file stayed the same but its libraries did not: ffmpeg's version output differs
// from the kept one, so its features are read again and replace the adopted ones.
TEST(KeptInventory, ChangedVersionOutputReplacesTheAdoptedFeatures) {
  InventoryFixture f;
  f.start();
  f.fake.clearRules();
  f.fake.inventory({"cuda"}, {"libx264"}, {"subtitles", "tonemapx"}, {}, "6.1.2-fake");
  Probed stale = f.start();
  EXPECT_TRUE(stale.zscale);
  auto m = f.manager();
  m->Adopt(std::move(stale));
  const Probed* adopted = &m->Probed();
  const Device* none = m->PickDevice("");
  f.fake.clearCalls();

  m->ConfirmKept(base::Context());
  EXPECT_EQ(m->FfmpegVersion(), "6.1.2-fake");
  EXPECT_TRUE(m->ToneMapDoVi());
  EXPECT_EQ(m->SwToneMap(), "tonemapx");
  EXPECT_TRUE(m->Inv().bsfs.empty());
  EXPECT_FALSE(m->StripCaps().DoVi);
  EXPECT_NE(&m->Probed(), adopted);
  EXPECT_TRUE(adopted->zscale) << "what was handed out stays valid";
  EXPECT_EQ(none, nullptr);
  auto replaced = f.log.first->starting("ffmpeg changed since its inventory was kept — its features replaced");
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0].level, base::level::Info);
  EXPECT_THAT(f.fake.calls(), ::testing::Contains("-hide_banner -filters"));
  EXPECT_THAT(f.fake.calls(), ::testing::Not(::testing::Contains(HasSubstr("bsf="))))
      << "no help for a bitstream filter the listing lacks";

  auto k = readKept(f.kept);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->version, "6.1.2-fake");
  f.fake.clearCalls();
  Probed next = f.start();
  EXPECT_TRUE(next.tonemapx);
  EXPECT_THAT(f.fake.calls(), IsEmpty());
}

// A kept inventory whose ffmpeg no longer runs gives way to the failed reading: software only,
// and nothing is kept.
TEST(KeptInventory, FfmpegThatStoppedWorkingDropsTheKeptInventory) {
  InventoryFixture f;
  f.start();
  Probed stale = f.start();
  f.fake.clearRules();
  f.fake.on(" -", "1");
  auto m = f.manager();
  m->Adopt(std::move(stale));
  m->ConfirmKept(base::Context());
  EXPECT_FALSE(m->SupportsTextBurn());
  EXPECT_EQ(m->FfmpegVersion(), "");
  auto replaced = f.log.first->starting("ffmpeg changed since its inventory was kept — its features replaced");
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0].level, base::level::Warn);
  EXPECT_FALSE(fs::exists(f.kept));
}

// An ffmpeg that never answers "-hwaccels" at start: that listing is killed at the start's own
// limit for one listing, well before the limit of the whole reading, and the start goes on with
// software only, leaving ffmpeg to be read again beside the running server.
TEST(KeptInventory, AStartWhoseHwaccelsListingHangsEndsAtItsLimit) {
  InventoryFixture f;
  f.fake.clearRules();
  f.fake.on(" -hwaccels ", "hang");
  f.fake.inventory({"cuda"}, {"libx264"}, {"zscale", "subtitles"}, {"hevc_metadata"});
  EXPECT_EQ(StartLimits.listing, std::chrono::seconds(10));
  EXPECT_EQ(StartLimits.whole, std::chrono::seconds(30));
  auto began = std::chrono::steady_clock::now();
  EarlyProbe early(base::Context(), f.tools, f.fake.ffmpeg(), f.log.second, f.kept);
  Probed p = early.Take();
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, StartLimits.listing);
  // The whole reading's limit is 20 s further: it catches a start that waits for its tools.
  EXPECT_LT(took, StartLimits.whole) << std::chrono::duration<double>(took).count() << " s";
  auto pids = f.fake.hungPids();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_NE(::kill(pids[0], 0), 0) << "the hanging run was killed";

  ASSERT_TRUE(p.unconfirmed);
  EXPECT_TRUE(p.unconfirmed->outOfTime);
  EXPECT_FALSE(p.textBurn);
  EXPECT_FALSE(p.hw);
  EXPECT_EQ(p.ffmpegVersion, "6.1.1-fake") << "the version run ended in time";
  auto failed = f.log.first->starting("ffmpeg inventory failed — assuming no zscale/subtitles, software only");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, base::level::Warn);
  ASSERT_EQ(failed[0].attrs.size(), 1u);
  EXPECT_EQ(failed[0].attrs[0].value.Text(), "ffmpeg -hwaccels: signal: killed");
  EXPECT_TRUE(f.log.first->contains("no hardware acceleration candidates — software transcoding"));
  EXPECT_FALSE(fs::exists(f.kept)) << "a reading that ran out of time is not kept";
}

// Listings that run out of time at start, as on a host too busy for them.
constexpr InventoryLimits Busy{std::chrono::milliseconds(300), std::chrono::seconds(20)};

// The start's reading of an ffmpeg slow the first time runs out of time: software only for now
// and nothing kept.
// The check beside the running server reads again with more time and swaps the features in.
TEST(KeptInventory, AReadingThatRanOutOfTimeIsReadAgainByTheCheck) {
  InventoryFixture f;
  f.fake.clearRules();
  f.fake.on(" -hwaccels ", "held");
  f.fake.inventory({"cuda"}, {"libx264"}, {"zscale", "subtitles"}, {"hevc_metadata"});
  f.fake.hold();
  EarlyProbe early(base::Context(), f.tools, f.fake.ffmpeg(), f.log.second, f.kept, Busy);
  Probed p = early.Take();
  f.fake.release();
  ASSERT_TRUE(p.unconfirmed);
  EXPECT_TRUE(p.unconfirmed->outOfTime);
  EXPECT_FALSE(p.textBurn);
  EXPECT_TRUE(f.log.first->contains("ffmpeg inventory failed — assuming no zscale/subtitles, software only"));
  EXPECT_FALSE(fs::exists(f.kept)) << "a reading that ran out of time is not kept";

  auto m = f.manager();
  m->Adopt(std::move(p));
  EXPECT_FALSE(m->SupportsTextBurn());
  m->ConfirmKept(base::Context());
  EXPECT_TRUE(m->SupportsTextBurn());
  EXPECT_TRUE(m->SupportsToneMap());
  EXPECT_EQ(m->FfmpegVersion(), "6.1.1-fake");
  auto swapped = f.log.first->starting("ffmpeg inventory read on a second try — its features swapped in");
  ASSERT_EQ(swapped.size(), 1u);
  EXPECT_EQ(swapped[0].level, base::level::Info);
  auto k = readKept(f.kept);
  ASSERT_TRUE(k) << "the second reading is kept";
  EXPECT_TRUE(k->inv.filters.contains("subtitles"));
}

// A check whose reading runs out of time says nothing of ffmpeg: the kept inventory stays in use
// and in its file.
TEST(KeptInventory, ACheckThatRanOutOfTimeLeavesTheKeptInventory) {
  InventoryFixture f;
  f.start();
  Probed stale = f.start();
  ASSERT_TRUE(stale.unconfirmed);
  f.fake.clearRules();
  f.fake.on(" -hwaccels ", "hang");
  f.fake.inventory({"cuda"}, {"libx264"}, {}, {}, "6.1.2-fake");
  auto m = f.manager();
  m->InventoryCheck = Busy;
  m->Adopt(std::move(stale));
  const Probed* adopted = &m->Probed();
  m->ConfirmKept(base::Context());
  EXPECT_EQ(&m->Probed(), adopted);
  EXPECT_TRUE(m->SupportsTextBurn());
  EXPECT_TRUE(f.log.first->contains("ffmpeg inventory check ran out of time — the kept inventory stays in use"));
  auto k = readKept(f.kept);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->version, "6.1.1-fake");
}

}  // namespace
}  // namespace orvo::transcode
