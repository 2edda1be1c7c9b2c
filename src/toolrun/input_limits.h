// What a media tool may make of a file the server hands it. A demuxer chosen by a file's content
// may open further files by the names that content holds (playlists, manifests, concatenation
// lists, image sequences), as the server and past every check the server made on the file it
// handed over. So every input a tool is given is limited to the demuxers of one kind of file that
// read nothing but their own input, and to the plain file protocol that a descriptor's
// "/proc/self/fd/N" needs (with the byte range reader over it where only the first bytes of a
// file may be read).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::toolrun {

enum class InputKind : uint8_t {
  Media,     // a film or an episode: the real media containers
  Subtitle,  // a subtitle file: the text subtitle formats the server converts and burns in
};

// The input options that limit the input after them (ffmpeg's "-i path", ffprobe's path) to kind.
std::vector<std::string> InputLimits(InputKind kind);

// The most bytes of text subtitle a tool reads or writes for the server: real subtitles are a few
// MB at most, ASS with embedded fonts tens of MB.
inline constexpr int64_t MaxSubtitleBytes = int64_t(64) << 20;

// Appends InputLimits(kind), then "-i" and path, to an ffmpeg argument list.
void AppendInput(std::vector<std::string>& args, InputKind kind, std::string_view path);
// The same for a file of which the tool reads the first bytes alone: whatever is written to it
// after the server measured it is never read.
void AppendInput(std::vector<std::string>& args, InputKind kind, std::string_view path, int64_t bytes);

// Why an input was refused: "hls is not a media container", "hls is not a text subtitle format".
std::string RefusalText(InputKind kind, std::string_view format);

// The format a tool's error output says it refused as not of its kind ("hls" from
// "[hls @ 0x55d0] Format not on whitelist '…'"); empty when it refused none.
std::string RefusedFormat(std::string_view errorOutput);

// Whether a tool's error output says that no reader at all recognised the input it was given as
// inputArg (the text after "-i"): ffmpeg names the input and "Invalid data found when processing
// input" when no demuxer, listed or not, takes its content.
bool NoReaderTook(std::string_view errorOutput, std::string_view inputArg);

}  // namespace orvo::toolrun
