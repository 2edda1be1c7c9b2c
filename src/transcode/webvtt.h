// Text subtitles as WebVTT files for players that render them themselves: one ffmpeg conversion
// per output file at a time, however many requests ask for it, written through a temporary
// name so readers see either no file or a whole one. ffmpeg reads each input through the
// checked descriptor and as its kind alone (toolrun/input_limits.h): a file of another format is
// ErrInputFormat, and so is an ASS copy that does not begin as ASS does (the burn-in filter picks
// its reader by the content). No subtitle larger than the limit is read or written.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/library_file.h"
#include "base/log.h"
#include "toolrun/input_limits.h"
#include "toolrun/runner.h"

namespace orvo::transcode {

class Manager;

// Whether an opened subtitle file holds at most maxBytes, by its size when it was opened, before
// anything reads it: ErrSubtitleTooLarge naming it otherwise.
base::Result<void> SubtitleFileFits(const base::LibraryFile& file, int64_t maxBytes = toolrun::MaxSubtitleBytes);

class VTTExtractor {
 public:
  // Runs the manager's ffmpeg through its spawner, logging under its logger.
  explicit VTTExtractor(const Manager& m);
  // maxBytes: the most bytes of subtitle read from a file or written from a stream.
  VTTExtractor(std::string ffmpeg, const toolrun::Spawner& spawner, base::Logger log,
               int64_t maxBytes = toolrun::MaxSubtitleBytes);

  // Converts one embedded text stream (its absolute index) of an opened media file into out;
  // ffmpeg reads the file through its descriptor.
  base::Result<void> ExtractVTT(const base::Context& ctx, const base::LibraryFile& media, int64_t streamIndex,
                                const std::string& out);
  // Converts the first subtitle stream of an opened sidecar file into out, naming its character
  // set to ffmpeg when it is not UTF-8.
  base::Result<void> ExtractSidecarVTT(const base::Context& ctx, const base::LibraryFile& sidecar,
                                       const std::string& out);

  // Converts one embedded text stream (its absolute index) of an opened media file into out in
  // format ("webvtt", "ass"), once: a stream whose text comes to more than the limit is
  // ErrSubtitleTooLarge, found while it is read.
  base::Result<void> ConvertStream(const base::Context& ctx, const base::LibraryFile& media, int64_t streamIndex,
                                   std::string_view format, const std::string& out) const;
  // Converts the first subtitle stream of an opened subtitle file into out in format ("webvtt",
  // "ass"), once, naming its character set to ffmpeg when it is not UTF-8. A file larger than the
  // limit is ErrSubtitleTooLarge before anything reads it, and no more of it than its size when
  // opened is read.
  base::Result<void> ConvertSubtitleFile(const base::Context& ctx, const base::LibraryFile& file,
                                         std::string_view format, const std::string& out) const;

  // Nothing when out exists; else runs the conversion, or joins the one running for out.
  base::Result<void> Extract(const base::Context& ctx, const std::string& out,
                             const std::function<base::Result<void>(const base::Context&)>& convert);

 private:
  struct ExtractRun;
  // Runs or joins the conversion once; joined tells whether another request ran it.
  base::Result<void> extractOnce(const base::Context& ctx, const std::string& out,
                                 const std::function<base::Result<void>(const base::Context&)>& convert, bool& joined);
  // One ffmpeg run (at most 120 s) from the input arguments, which name input's descriptor as a
  // file of kind, into out in format; what names the input (what: "stream 2 of") in its errors.
  base::Result<void> runConvert(const base::Context& ctx, const std::string& out, const base::LibraryFile& input,
                                std::string_view what, toolrun::InputKind kind,
                                const std::vector<std::string>& inputArgs, std::string_view format) const;

  std::string ffmpeg_;
  toolrun::Runner tools_;
  base::Logger log_;
  int64_t maxBytes_;
  std::mutex extractMu_;  // guards extracts_ only
  std::map<std::string, std::shared_ptr<ExtractRun>> extracts_;
};

}  // namespace orvo::transcode
