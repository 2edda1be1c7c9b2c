// One part's file identified again for a play, on generated clips: only that part is looked at
// and recorded (a film gone from its folder keeps its part and item, a new one is not added), a
// file renamed within its folder is found by its device and inode, a file of new content written
// to lately waits until it is still, a scan that records the part meanwhile stands; and the
// workers that run these for plays: presses of one part share one attempt, a failure answers at
// once, attempts and waiting presses are bounded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/library_file.h"
#include "eventually.h"
#include "pipeline_fixture.h"
#include "scanner/reidentifier.h"

namespace orvo::scanner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A modification time long past, in Unix seconds.
constexpr int64_t StillSec = 1'650'000'000;

class ReidentifyTest : public PipelineTest {
 protected:
  // The part's recorded facts: path, size, time, probe version, and whether a file is recorded.
  std::string facts(int64_t part) {
    return dump("SELECT path, size_bytes, mtime_ns, probe_version, ino IS NOT NULL FROM parts WHERE id = " +
                std::to_string(part));
  }
  std::string film(const std::string& rel) { return root_ + "/" + rel; }
  int64_t mtimeNs(const std::string& rel) {
    struct stat st {};
    ::stat(film(rel).c_str(), &st);
    return int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  }
};

// A film deleted while another of its folder is touched and played: the play records the one it
// plays and nothing else; the deleted film keeps its part and its item out of the trash, and a
// new file beside them is left to the scans.
TEST_F(ReidentifyTest, APlayRecordsItsOwnFileAndNothingElse) {
  clip("Amelie (2001).mkv", 1);
  clip("The Matrix (1999).mkv", 2);
  setModTime("Amelie (2001).mkv", StillSec);
  setModTime("The Matrix (1999).mkv", StillSec);
  store::Library lib = library("movie");
  scan(lib);
  const int64_t amelie = partAt("Amelie (2001).mkv"), matrix = partAt("The Matrix (1999).mkv");
  const int64_t amelieItem = itemOfPart(amelie);
  const std::string before = dump("SELECT id, deleted_at FROM items ORDER BY id") + facts(amelie);
  const int64_t runs = count("SELECT COUNT(*) FROM scan_runs", dbs_.stats.get());

  fs::rename(film("Amelie (2001).mkv"), dir_.file("amelie.kept"));
  clip("Heat (1995).mkv", 3);
  setModTime("The Matrix (1999).mkv", StillSec + 60);
  clearEvents();
  auto ref = s_->ReidentifyPart(ctx_, matrix);
  ASSERT_TRUE(ref) << ref.error().Message() << logs();
  ASSERT_TRUE(*ref);
  EXPECT_EQ((*ref)->PartID, matrix);
  EXPECT_EQ(facts(matrix), film("The Matrix (1999).mkv") + "|" +
                               std::to_string(fs::file_size(film("The Matrix (1999).mkv"))) + "|" +
                               std::to_string(mtimeNs("The Matrix (1999).mkv")) + "|3|1|\n");
  EXPECT_EQ(dump("SELECT id, deleted_at FROM items ORDER BY id") + facts(amelie), before);
  EXPECT_EQ(itemOfPart(amelie), amelieItem);
  EXPECT_EQ(partAt("Heat (1995).mkv"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_runs", dbs_.stats.get()), runs);
  EXPECT_TRUE(eventKinds("scan.item").empty());
  EXPECT_NE(logs().find("Scanner: part " + std::to_string(matrix) +
                        " 'The Matrix (1999)' changed on disk — "
                        "identified again for a play"),
            std::string::npos)
      << logs();
  // Recorded, it has nothing more to do.
  auto again = s_->ReidentifyPart(ctx_, matrix);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

// What a play finds at its part's path, one case a row: the same content touched plays, new
// content written to lately waits until it is still, a file renamed within its folder is followed
// by its device and inode (keeping its probe), one gone (also when another part has its second
// name), another film's file moved over it, or no media is told so.
TEST_F(ReidentifyTest, WhatAPlayFindsOfItsFile) {
  store::Library lib = library("movie");
  struct Case {
    std::string name;
    std::function<void(const std::string& rel)> change;
    const base::Sentinel* err;  // none: recorded
    std::string at;             // the path recorded afterwards, relative; empty: unchanged
  } cases[] = {
      {"touched now", [&](const std::string& rel) { setModTime(rel, ::time(nullptr)); }, nullptr, ""},
      {"new content, written now", [&](const std::string& rel) { clip(rel, 9); }, &ErrPartUnsettled, ""},
      {"new content, still",
       [&](const std::string& rel) {
         clip(rel, 9);
         setModTime(rel, StillSec + 7);
       },
       nullptr, ""},
      {"renamed", [&](const std::string& rel) { fs::rename(film(rel), film("Renamed " + rel)); }, nullptr, "Renamed "},
      {"gone", [&](const std::string& rel) { fs::remove(film(rel)); }, &base::ErrLibraryFileMissing, ""},
      {"gone, a second name of it another part's",
       [&](const std::string& rel) {
         fs::create_hard_link(film(rel), film("Second " + rel));
         scan(lib);
         fs::remove(film(rel));
       },
       &base::ErrLibraryFileMissing, ""},
      {"another film's file moved over it, left to the scan that moves that film's part here",
       [&](const std::string& rel) {
         clip("Other " + rel, 99);
         setModTime("Other " + rel, StillSec + 11);
         scan(lib);
         fs::rename(film("Other " + rel), film(rel));
       },
       &ErrPartUnsettled, ""},
      {"no media",
       [&](const std::string& rel) {
         std::ofstream(film(rel), std::ios::trunc) << "not a film";
         setModTime(rel, StillSec + 9);
       },
       &ErrPartNotMedia, ""},
  };
  int seed = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "Film " + std::to_string(seed) + " (2000).mkv";
    clip(rel, seed++);
    setModTime(rel, StillSec);
    scan(lib);
    const int64_t part = partAt(rel);
    ASSERT_GT(part, 0);
    const std::string before = facts(part);
    c.change(rel);
    auto r = s_->ReidentifyPart(ctx_, part);
    if (c.err) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(*c.err)) << r.error().Message();
      EXPECT_EQ(facts(part), before);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message() << logs();
    const std::string now = c.at + rel;
    EXPECT_EQ(facts(part), film(now) + "|" + std::to_string(fs::file_size(film(now))) + "|" +
                               std::to_string(mtimeNs(now)) + "|3|1|\n");
    // Only new content is probed afresh; a rename keeps what its probe found.
    EXPECT_EQ(r->has_value(), c.at.empty());
  }
}

// A stand-in ffprobe that notes each run in a file and waits for a release file before it runs
// the real one, so that a test holds attempts for as long as it needs them.
class ReidentifierTest : public ReidentifyTest {
 protected:
  void SetUp() override {
    ReidentifyTest::SetUp();
    auto real = testmedia::CommandOutput({"sh", "-c", "command -v ffprobe"});
    ASSERT_TRUE(real) << "no ffprobe";
    const std::string script = dir_.file("held-ffprobe");
    std::ofstream out(script);
    out << "#!/bin/sh\necho run >> '" << runs_ << "'\n"
        << "while [ ! -e '" << release_ << "' ]; do sleep 0.02; done\n"
        << "exec '" << real->substr(0, real->find('\n')) << "' \"$@\"\n";
    out.close();
    fs::permissions(script, fs::perms::owner_all);
    heldFfprobe_ = script;
  }
  void TearDown() override {
    release();
    ctx_.Cancel();
    if (running_.joinable()) running_.join();
  }

  // Films of their own content in the library over folder, scanned with the real ffprobe, then
  // touched; answers their parts.
  std::vector<int64_t> films(store::Library& lib, const std::string& folder, int n) {
    std::vector<std::string> rels;
    for (int i = 0; i < n; ++i) {
      rels.push_back(folder + "/Film " + std::to_string(seed_) + " (2000).mkv");
      clip(rels.back(), seed_++);
      setModTime(rels.back(), StillSec);
    }
    lib = library("movie", {film(folder)});
    scan(lib);
    std::vector<int64_t> parts;
    for (const std::string& rel : rels) {
      parts.push_back(partAt(rel));
      setModTime(rel, StillSec + 1);
    }
    return parts;
  }
  // Starts the workers, with the held ffprobe from now on.
  void run(ReidentifyLimits limits) {
    Deps d = deps();
    d.FfprobePath = heldFfprobe_;
    rebuild(std::move(d));
    r_.emplace(
        *scanner_,
        [this](const std::vector<store::PartRef>& parts) {
          std::lock_guard lock(mu_);
          for (const auto& p : parts) changed_.push_back(p.PartID);
        },
        limits);
    running_ = std::thread([this] { r_->Run(ctx_); });
  }
  // A press on a thread of its own, which ends at the latest when the test does.
  std::future<base::Result<void>>& press(int64_t part, int64_t lib) {
    presses_.push_back(std::async(std::launch::async, [=, this] { return r_->Reidentify(ctx_, part, lib, 1h); }));
    return presses_.back();
  }
  // The runs of ffprobe begun so far.
  std::size_t runs() {
    std::ifstream in(runs_);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  bool awaitRuns(std::size_t n) {
    return orvo::testing::Eventually([&] { return runs() >= n; });
  }
  void release() { std::ofstream(release_) << "go"; }
  std::vector<int64_t> changed() {
    std::lock_guard lock(mu_);
    return changed_;
  }

  std::string runs_ = dir_.file("runs"), release_ = dir_.file("release"), heldFfprobe_;
  base::Context ctx_ = base::Context().WithCancel();
  int seed_ = 20;
  std::optional<Reidentifier> r_;
  std::thread running_;
  std::vector<int64_t> changed_;
  std::deque<std::future<base::Result<void>>> presses_;
};

// Presses of one part share its attempt, whose part goes to the analysis service once; a part
// whose attempt failed answers its next press at once, with no new attempt.
TEST_F(ReidentifierTest, PressesShareOneAttemptAndAFailureAnswersAtOnce) {
  store::Library lib;
  auto parts = films(lib, "one", 2);
  run(ReidentifyLimits{.FailedFor = 1h});
  for (int i = 0; i < 3; ++i) press(parts[0], lib.ID);
  ASSERT_TRUE(awaitRuns(1)) << logs();
  release();
  for (auto& p : presses_) {
    auto r = p.get();
    EXPECT_TRUE(r) << r.error().Message();
  }
  EXPECT_EQ(runs(), 1u);
  EXPECT_EQ(changed(), std::vector<int64_t>{parts[0]});

  std::ofstream(film("one/Film 21 (2000).mkv"), std::ios::trunc) << "not a film";
  setModTime("one/Film 21 (2000).mkv", StillSec + 2);
  auto failed = press(parts[1], lib.ID).get();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(ErrPartNotMedia)) << failed.error().Message();
  auto remembered = press(parts[1], lib.ID).get();
  ASSERT_FALSE(remembered);
  EXPECT_EQ(remembered.error().Message(), failed.error().Message());
  EXPECT_EQ(runs(), 2u);
  EXPECT_EQ(changed(), std::vector<int64_t>{parts[0]});
}

// Attempts at once are bounded per library and in all, and so are the presses waiting for them:
// a press past a bound is answered at once, without an attempt, while the others go on.
TEST_F(ReidentifierTest, AttemptsAndWaitingPressesAreBounded) {
  store::Library one, two;
  auto first = films(one, "one", 3);
  auto second = films(two, "two", 2);
  run(ReidentifyLimits{.PerLibrary = 2, .Total = 3, .Waiting = 3});
  auto& a = press(first[0], one.ID);
  auto& b = press(first[1], one.ID);
  ASSERT_TRUE(awaitRuns(2));
  auto perLibrary = r_->Reidentify(ctx_, first[2], one.ID, 1h);
  ASSERT_FALSE(perLibrary);
  EXPECT_TRUE(perLibrary.error().Is(ErrPartUnsettled));
  EXPECT_THAT(perLibrary.error().Message(), ::testing::HasSubstr("as many files are being identified again"));
  auto& c = press(second[0], two.ID);
  ASSERT_TRUE(awaitRuns(3));
  auto total = r_->Reidentify(ctx_, second[1], two.ID, 1h);
  ASSERT_FALSE(total);
  EXPECT_THAT(total.error().Message(), ::testing::HasSubstr("as many files are being identified again"));
  // Three presses wait: a fourth of a part under way is not let wait.
  auto waiting = r_->Reidentify(ctx_, first[0], one.ID, 1h);
  ASSERT_FALSE(waiting);
  EXPECT_THAT(waiting.error().Message(), ::testing::HasSubstr("as many plays wait as may"));
  release();
  for (auto* p : {&a, &b, &c}) {
    auto r = p->get();
    EXPECT_TRUE(r) << r.error().Message();
  }
  EXPECT_EQ(runs(), 3u);
  // Room again: the part turned away before is identified now.
  EXPECT_TRUE(r_->Reidentify(ctx_, first[2], one.ID, 1h));
}

// A scan that records a part while a play identifies it again stands. Here the scan moves another
// film's part over the played one ("mv B.mkv A.mkv") and A's part goes: the play then writes
// nothing over it and answers as done, so that its press finds the part gone.
TEST_F(ReidentifierTest, AScanThatRecordsThePartMeanwhileStands) {
  store::Library lib;
  auto parts = films(lib, "one", 2);
  const std::string a = "one/Film 20 (2000).mkv", b = "one/Film 21 (2000).mkv";
  ASSERT_EQ(partAt(a), parts[0]);
  Scanner scan(deps());  // with the real ffprobe
  run({});
  fs::rename(film(b), film(a));
  auto& pressed = press(parts[0], lib.ID);
  ASSERT_TRUE(awaitRuns(1)) << logs();
  auto scanned = scan.Scan(ctx_, lib, "");
  ASSERT_FALSE(scanned.err) << scanned.err->Message();
  ASSERT_EQ(partAt(a), parts[1]);
  release();
  auto r = pressed.get();
  EXPECT_TRUE(r) << r.error().Message();
  EXPECT_EQ(partAt(a), parts[1]);
  EXPECT_EQ(count("SELECT COUNT(*) FROM parts WHERE id = " + std::to_string(parts[0])), 0);
  EXPECT_TRUE(changed().empty());
}

}  // namespace
}  // namespace orvo::scanner
