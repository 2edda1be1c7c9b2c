// Generated sources for the transcoder's tests and what ffprobe sees in their HLS output.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "media_fixtures.h"

namespace orvo::testing {

// A Matroska film of the given length: stream 0 H.264 at 64x36 and 4 fps with a keyframe every
// 2 s, stream 1 AAC stereo that lasts audioSeconds (the whole film when 0), stream 2 SubRip.
// Empty when ffmpeg failed.
inline std::string MakeFilm(const std::filesystem::path& path, int seconds, int audioSeconds = 0) {
  const std::string srtText = "1\n00:00:00,500 --> 00:00:03,000\nHello, world: it's me\n\n";
  int audio = audioSeconds > 0 ? audioSeconds : seconds;
  const std::vector<std::string> args = {"-f",
                                         "lavfi",
                                         "-i",
                                         "testsrc2=s=64x36:r=4:d=" + std::to_string(seconds),
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         "sine=sample_rate=48000:d=" + std::to_string(audio),
                                         "-i",
                                         "@srt@",
                                         "-map",
                                         "0",
                                         "-map",
                                         "1",
                                         "-map",
                                         "2",
                                         "-c:v",
                                         "libx264",
                                         "-preset",
                                         "ultrafast",
                                         "-g",
                                         "8",
                                         "-keyint_min",
                                         "8",
                                         "-sc_threshold",
                                         "0",
                                         "-pix_fmt",
                                         "yuv420p",
                                         "-c:a",
                                         "aac",
                                         "-ac",
                                         "2",
                                         "-c:s",
                                         "srt"};
  std::string key = srtText;
  for (const std::string& a : args) key += "\n" + a;
  bool made = testmedia::MakeCached(path.string(), key, [&](const std::string& out) {
    std::string srt = out + ".srt";
    std::ofstream(srt) << srtText;
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y"};
    for (const std::string& a : args) argv.push_back(a == "@srt@" ? srt : a);
    argv.push_back(out);
    int rc = testmedia::RunCommand(argv);
    std::filesystem::remove(srt);
    return rc == 0;
  });
  return made ? path.string() : std::string();
}

// The first video stream of an HLS init segment followed by one media segment.
struct ProbedVideo {
  std::string codec;
  int height = 0;
  int level = 0;
  bool audio = false;  // an audio stream exists
};

inline ProbedVideo ProbeSegment(const std::string& init, const std::string& segment, const std::string& joined) {
  {
    std::ifstream a(init, std::ios::binary), b(segment, std::ios::binary);
    std::ofstream(joined, std::ios::binary) << a.rdbuf() << b.rdbuf();
  }
  auto out = testmedia::CommandOutput({"ffprobe", "-v", "error", "-show_entries",
                                       "stream=codec_type,codec_name,height,level", "-of", "csv=p=0", joined});
  ProbedVideo p;
  std::istringstream lines(out.value_or(""));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string name, type, height, level;
    std::getline(fields, name, ',');
    std::getline(fields, type, ',');
    if (type == "audio") p.audio = true;
    if (type != "video" || !p.codec.empty()) continue;
    std::getline(fields, height, ',');
    std::getline(fields, level, ',');
    p.codec = name;
    p.height = height.empty() ? 0 : std::stoi(height);
    p.level = level.empty() ? 0 : std::stoi(level);
  }
  return p;
}

// The presentation time in ms of the first video packet of an init segment followed by one
// media segment, with the init segment's edit list applied; -1 when ffprobe finds none.
inline double FirstVideoPtsMs(const std::string& init, const std::string& segment, const std::string& joined) {
  {
    std::ifstream a(init, std::ios::binary), b(segment, std::ios::binary);
    std::ofstream(joined, std::ios::binary) << a.rdbuf() << b.rdbuf();
  }
  auto out = testmedia::CommandOutput({"ffprobe", "-v", "error", "-select_streams", "v:0", "-read_intervals", "%+#1",
                                       "-show_entries", "packet=pts_time", "-of", "csv=p=0", joined});
  std::string text = out.value_or("");
  return text.empty() || text == "N/A\n" ? -1 : std::stod(text) * 1000;
}

}  // namespace orvo::testing
