// Test media made from ffmpeg's generated sources through tools/make-test-media.sh, so that
// people get the same files. The script runs once per build tree (its encodes cost seconds, and
// every test process wants a set); each set is a copy of that in a temporary folder of its own,
// removed again when the set goes, so a test may change its files.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "temp_dir.h"

namespace orvo::testmedia {

// The generated set. A path is empty when this ffmpeg cannot make that file.
class MediaSet {
 public:
  // Makes the set; error() tells why when ffmpeg or the script failed.
  MediaSet();
  const std::string& error() const { return error_; }
  const std::string& dir() const { return dir_.path().native(); }

  // H.264 + AAC (language "jpn") in MP4, 3 s, 320x180 at 25 fps, chapters 0-1500 ms
  // "Part one" and 1500-3000 ms "Part two", PNG cover art as stream 3 (stream 2 is the
  // chapter text track).
  std::string mp4;
  // HEVC 10-bit HDR10 in Matroska, 3 s, 320x180 at 24 fps: stream 0 video (PQ, BT.2020,
  // mastering display and content light level in the key frames), 1 AAC mono "eng" titled
  // "Stereo" (default), 2 AC-3 5.1 "ger", 3 SubRip "eng", 4 ASS "fre" (forced); chapters
  // 41.5-1000 ms "  Opening  ", 1000-2000 ms "Middle", 2000-3000 ms "End".
  std::string hdr10;

 private:
  testing::TempDir dir_;
  std::string error_;
};

// Holds an exclusive lock on a file (made when missing) while it lives; for build-tree caches
// that several test processes fill.
class FileLock {
 public:
  explicit FileLock(const std::string& file);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Makes path through make, or copies the file an earlier make with the same key left in the
// build tree's cache: generated media cost encodes, and many tests want the same files. The key
// names everything the result depends on (the generator's arguments and inputs); the identity of
// the ffmpeg on the search path is added to it. make writes the file it is given and answers
// whether that worked; the first process to want a key makes it while the others wait.
bool MakeCached(const std::string& path, const std::string& key, const std::function<bool(const std::string&)>& make);

// A 100 s episode, 64x36 at 5 fps: a picture that turns black for its last 20 s, and 22 s of
// the opening tune every sharedIntro episode has (else a tune of its own) followed by a tune of
// its own (n picks it). With chapters: 0-40 s "One" and 40-100 s "Two". True when ffmpeg made it.
bool MakeEpisode(const std::string& path, int n, bool sharedIntro, bool chapters);
inline constexpr int64_t EpisodeMs = 100000;

// An HLS rendition in fragmented MP4 under dir (init.mp4, seg-<n>.m4s, out.m3u8) of two lavfi
// sources, H.264 with a key frame every 50 frames and AAC, in 2 s segments; ffmpeg's exit status.
int MakeFmp4Rendition(const std::string& dir, std::string_view videoSource, std::string_view audioSource);

// Runs a program (argv[0] looked up on the search path) and waits; its exit status, or -1
// when it could not start.
int RunCommand(const std::vector<std::string>& argv);

// How a program ended and what it wrote.
struct Captured {
  int status = -1;  // exit status, -1 when it could not start or was killed
  std::string out, err;
};

// Runs a program like RunCommand with input as its standard input, capturing its standard
// output and error.
Captured CaptureCommand(const std::vector<std::string>& argv, std::string_view input = {});

// Its standard output; nullopt when it could not start or did not exit 0.
std::optional<std::string> CommandOutput(const std::vector<std::string>& argv);

}  // namespace orvo::testmedia
