/*
 * Checks the calculations behind the analysis jobs on data made in memory: finding the stretch two
 * fingerprints share, finding credits from black frames, and turning such finds into markers,
 * stills, labels and parameter texts. Fingerprints here are plain vectors of 32-bit points, mostly
 * seeded random ones, so matches exist only where a test puts them. The last test covers the
 * stored form of a fingerprint, first in memory and then through a file.
 */
#include "analysis/detection.h"

#include <gtest/gtest.h>

#include <random>

#include "analysis/fp_cache.h"
#include "analysis/kinds.h"
#include "temp_dir.h"

using namespace orvo;
using namespace orvo::analysis;

namespace {

// Points that never repeat themselves: no two are within 6 bits of each other by chance.
std::vector<uint32_t> noise(std::size_t n, uint32_t seed) {
  // The generator's output is fixed by its seed, so equal seeds give equal points on each run.
  // Parts meant to differ therefore need different seeds.
  std::mt19937 gen(seed);
  std::vector<uint32_t> v(n);
  for (auto& p : v) p = gen();
  return v;
}

std::vector<uint32_t> concat(std::initializer_list<std::vector<uint32_t>> parts) {
  std::vector<uint32_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(SharedRun, FindsTheSharedStretchAtItsOffsetInBoth) {
  auto shared = noise(200, 1);
  auto a = concat({noise(40, 2), shared, noise(50, 3)});
  auto b = concat({noise(90, 4), shared, noise(10, 5)});
  auto run = FindSharedRun(a, b, 15);
  ASSERT_TRUE(run);
  // The fields are the start in a, the start in b and the length: the noise before the shared part
  // is 40 points in one and 90 in the other.
  EXPECT_EQ(*run, (SharedRun{40, 90, 200}));
}

TEST(SharedRun, Table) {
  auto shared = noise(200, 7);
  // A few flipped bits still match; 7 differing bits do not.
  auto nearly = shared;
  // 0x3F has six bits set and 0x7F below has seven, so each point lands exactly on one side of the
  // limit.
  for (auto& p : nearly) p ^= 0x3F;
  auto far = shared;
  for (auto& p : far) p ^= 0x7F;
  auto shortRun = noise(100, 8);  // 12.4 s: below 15 s
  // At 200 points this is longer than 15 s, so it is refused for repeating itself and not for its
  // length.
  std::vector<uint32_t> silence(200, 0xDEADBEEF);
  struct Case {
    const char* name;
    std::vector<uint32_t> a, b;
    bool found;
  };
  std::vector<Case> cases{
      {"six differing bits match", shared, nearly, true},
      {"seven differing bits do not", shared, far, false},
      {"a run under 15 s is no intro", concat({shortRun, noise(50, 9)}), concat({shortRun, noise(50, 10)}), false},
      {"shared silence repeats itself", concat({silence, noise(20, 11)}), concat({silence, noise(20, 12)}), false},
      {"an empty side", {}, shared, false},
      {"nothing shared", noise(300, 13), noise(300, 14), false},
  };
  for (const auto& c : cases) EXPECT_EQ(FindSharedRun(c.a, c.b, 15).has_value(), c.found) << c.name;
}

TEST(SharedRun, GapsUpTo28PointsStayInOneRunAndLongerOnesSplitIt) {
  auto a = noise(400, 20);
  auto b = a;
  // 20 unmatched points inside a 300-point stretch keep it whole.
  for (int i = 100; i < 120; ++i) b[i] = ~a[i];
  auto run = contiguousRun(a, b, 0, 122);
  ASSERT_TRUE(run);
  // The length covers the whole stretch, including the 20 points that don't match.
  EXPECT_EQ(run->length, 400);
  // 40 unmatched points split it: the longer side wins.
  auto c = a;
  for (int i = 100; i < 140; ++i) c[i] = ~a[i];
  run = contiguousRun(a, c, 0, 122);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->startA, 140);
  // The gap covers points 100 to 139, leaving 100 points before it and 400 - 140 = 260 after it.
  EXPECT_EQ(run->length, 260);
  // A negative offset pairs A's start with a later point of B.
  auto shifted = concat({noise(30, 21), a});
  // The offset is the position in a less the position in b: point 0 of a lies at point 30 of the
  // longer vector, hence -30.
  run = contiguousRun(a, shifted, -30, 122);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->startA, 0);
  EXPECT_EQ(run->startB, 30);
}

TEST(SharedRun, StationaryRunsRepeatEvery16Points) {
  std::vector<uint32_t> loop;
  auto bar = noise(16, 30);
  for (int i = 0; i < 10; ++i) loop.insert(loop.end(), bar.begin(), bar.end());
  EXPECT_TRUE(stationary(loop));
  // Has the same 160 points as the loop, so only the repetition can make the difference.
  EXPECT_FALSE(stationary(noise(160, 31)));
}

TEST(Credits, FromBlackFrames) {
  using analyze::BlackFrame;
  auto frames = [](std::initializer_list<std::pair<double, int64_t>> list) {
    std::vector<BlackFrame> out;
    for (auto [t, p] : list) out.push_back({t, p, false});
    return out;
  };
  // Gives one fully black frame per step with both ends included, so 100 to 110 is 11 frames
  // lasting 10 s.
  auto run = [](double from, double to, double step = 1) {
    std::vector<std::pair<double, int64_t>> v;
    for (double t = from; t <= to; t += step) v.push_back({t, 100});
    return v;
  };
  // Joins the parts in the order given, so they must be listed in order of time.
  auto build = [&](std::vector<std::vector<std::pair<double, int64_t>>> parts) {
    std::vector<BlackFrame> out;
    for (auto& p : parts)
      for (auto [t, pb] : p) out.push_back({t, pb, false});
    return out;
  };
  struct Case {
    const char* name;
    std::vector<BlackFrame> f;
    std::optional<double> want;
  };
  // Light frames are what split a run: black at 0 and 16 with nothing between is still one run,
  // while a light frame at 130 separates 120 from 140. In the 7 s case, joining both sides would
  // give 28 s and a wrong find at 100; apart, each lasts 10 s and is too short.
  std::vector<Case> cases{
      {"10 s of black is no credits", build({run(100, 110)}), std::nullopt},
      {"20 s with one frame 3 s in", build({run(100, 102), {{103, 10}}, run(104, 120)}), 100},
      {"a 7 s gap makes two runs, each judged alone", build({run(100, 110), {{113, 10}, {117.5, 10}}, run(118, 128)}),
       std::nullopt},
      {"the later of two qualifying runs wins", build({run(100, 120), {{130, 10}}, run(140, 160)}), 140},
      {"85 % black counts, 84 % does not", frames({{0, 85}, {16, 85}}), 0},
      {"84 %", frames({{0, 84}, {16, 84}}), std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(creditsFromBlackFrames(c.f), c.want) << c.name;
}

TEST(Intro, MarkerOfARun) {
  // Cuts to whole points, so the result can lie just before the given time. The 5.1 s checks add
  // one point to be surely past it.
  auto points = [](double s) { return static_cast<int64_t>(s / PointSeconds); };
  // Found at 4.9 s: the marker starts at 0.
  EXPECT_EQ(introMarker(points(4.9), points(30)).startMs, 0);
  // At 5.1 s: it starts there.
  EXPECT_EQ(introMarker(points(5.1) + 1, points(30)).startMs, secondsToMs(double(points(5.1) + 1) * PointSeconds));
  EXPECT_GT(introMarker(points(5.1) + 1, points(30)).startMs, 5100 - 1);
  // 150 s from 30 s: capped at 120 s.
  Span s = introMarker(points(30), points(150));
  // The cut to whole points can move the start back by up to one point, about 124 ms, which the
  // tolerance allows for.
  EXPECT_NEAR(double(s.startMs), 30000, 130);
  EXPECT_EQ(s.endMs - s.startMs, 120000);
}

TEST(Chapters, StillTimes) {
  struct Case {
    int64_t start, end, dur, want;
  };
  // The usual still is 2000 ms after the start. A short chapter takes 500 ms before its end (1200
  // gives 700), and near the end of the film it is 1000 ms before the duration (60000 gives
  // 59000), but never before the chapter's own start, as 59800 shows. A zero end or duration sets
  // no limit.
  for (auto c : std::vector<Case>{{0, 1200, 60000, 700},
                                  {58000, 0, 60000, 59000},
                                  {59800, 60000, 60000, 59800},
                                  {10000, 0, 0, 12000},
                                  {0, 90000, 60000, 2000}})
    EXPECT_EQ(chapterStillAt(c.start, c.end, c.dur), c.want) << c.start << " " << c.end << " " << c.dur;
}

TEST(Labels, SeasonAndClock) {
  EXPECT_EQ(seasonLabel("Show One S01E02"), "Show One S01");
  // Only the episode number at the end is cut; the one inside the show's name stays.
  EXPECT_EQ(seasonLabel("My S1E2 Show S02E10"), "My S1E2 Show S02");
  EXPECT_EQ(seasonLabel("Film (1999)"), "Film (1999)");
  EXPECT_EQ(seasonLabel("S01E02"), "S01E02");
  EXPECT_EQ(clockMs(65000), "1:05");
  // The last 999 ms are dropped, not rounded up.
  EXPECT_EQ(clockMs(3723999), "1:02:03");
  EXPECT_EQ(clockMs(0), "0:00");
}

TEST(Kinds, ParametersAndPreferences) {
  // The backend's name enters only the intro text, so changing the backend leaves the parameters
  // of these other kinds as they were.
  EXPECT_EQ(ParamsText(KindChapters, "fpcalc"), "w=480;off=2000");
  EXPECT_EQ(ParamsText(KindPreviews, "fpcalc"), "i=10000;w=320;t=10x10;q=4");
  EXPECT_EQ(ParamsText(KindIntro, "fpcalc"), "backend=fpcalc");
  EXPECT_EQ(ModePref("credits").key, "generateCreditsMarkers");
  // An unknown mode gets the preview setting instead of an error.
  EXPECT_EQ(ModePref("anything").key, "generatePreviewThumbnails");
  EXPECT_FALSE(ParseKind("Intro"));
}

TEST(FingerprintCache, BytesAndEveryMiss) {
  using analyze::FPBackend;
  std::vector<uint32_t> pts{1, 0xFFFFFFFF};
  FPWindow w{600000, 90000};
  std::string bytes = encodeFingerprint(FPBackend::Fpcalc, "abc", w, pts);
  // The magic, one byte for the backend, the hash length as two bytes with the low one first, then
  // the hash: 4 + 1 + 2 + 3 = 10. The literal is split because "abc" right after \x00 would be
  // read as more hex digits, and the length is passed because the text holds zero bytes.
  std::string want(
      "OFP1\x02\x03\x00"
      "abc",
      10);
  want += std::string("\xC0\x27\x09\x00\x00\x00\x00\x00", 8);  // 600000
  want += std::string("\x90\x5F\x01\x00\x00\x00\x00\x00", 8);  // 90000
  // The number of points, 2, then each point in four bytes, low byte first.
  want += std::string("\x02\x00\x00\x00\x01\x00\x00\x00\xFF\xFF\xFF\xFF", 12);
  EXPECT_EQ(bytes, want);
  EXPECT_EQ(decodeFingerprint(bytes, FPBackend::Fpcalc, "abc", w), pts);

  std::string wrongMagic = bytes;
  wrongMagic[3] = '2';
  std::string truncated = bytes.substr(0, bytes.size() - 1);
  std::string longer = bytes + "x";
  // Encoding no points works, but decoding refuses the result, so an empty fingerprint is never
  // taken for a stored one.
  std::string empty = encodeFingerprint(FPBackend::Fpcalc, "abc", w, {});
  struct Miss {
    const char* name;
    std::string bytes;
    FPBackend backend;
    std::string hash;
    FPWindow w;
  };
  // Each entry changes one thing against the bytes that decoded above. "short" ends in the middle
  // of the hash length, and "cut" and "longer" show that the size must fit the number of points
  // exactly.
  for (const auto& m : std::vector<Miss>{{"magic", wrongMagic, FPBackend::Fpcalc, "abc", w},
                                         {"backend", bytes, FPBackend::FfmpegChromaprint, "abc", w},
                                         {"content", bytes, FPBackend::Fpcalc, "abd", w},
                                         {"window start", bytes, FPBackend::Fpcalc, "abc", {0, 90000}},
                                         {"window length", bytes, FPBackend::Fpcalc, "abc", {600000, 1000}},
                                         {"short", bytes.substr(0, 6), FPBackend::Fpcalc, "abc", w},
                                         {"cut", truncated, FPBackend::Fpcalc, "abc", w},
                                         {"longer", longer, FPBackend::Fpcalc, "abc", w},
                                         {"no points", empty, FPBackend::Fpcalc, "abc", w}})
    EXPECT_FALSE(decodeFingerprint(m.bytes, m.backend, m.hash, m.w)) << m.name;

  orvo::testing::TempDir dir;
  std::string path = dir.file("fingerprints/7-intro.fp");
  // A file that doesn't exist is a plain miss, like unusable bytes.
  EXPECT_FALSE(readFingerprint(path, FPBackend::Fpcalc, "abc", w));
  ASSERT_TRUE(writeFingerprint(path, FPBackend::Fpcalc, "abc", w, pts));
  EXPECT_EQ(readFingerprint(path, FPBackend::Fpcalc, "abc", w), pts);
}

}  // namespace
