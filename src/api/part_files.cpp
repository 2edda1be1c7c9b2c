#include "api/part_files.h"

#include <fmt/format.h>

#include <cerrno>

#include "api/reply.h"
#include "base/paths.h"
#include "config/config.h"
#include "scanner/scanner.h"
#include "store/catalogue_reads.h"

namespace orvo::api {

namespace {

// Downloaded subtitles carry their source and are numbered from here.
constexpr int64_t kManagedSubtitleBase = 2000;

// A part that left the catalogue: its file is gone.
base::Error goneError(int64_t partID) {
  return base::Error("part " + std::to_string(partID) + " is gone", &base::ErrLibraryFileMissing);
}

// Answered 503 "rescan_pending": the file is there, and plays once it is still and recorded.
bool pendsRescan(const base::Error& err) {
  return err.Is(base::ErrLibraryFileChanged) || err.Is(ErrPartNotProbed) || err.Is(scanner::ErrPartUnsettled);
}

// The location of the part's library that holds its file; empty when none does.
std::string locationOf(const store::PartRow& part) {
  for (const std::string& loc : part.Locations)
    if (base::PathWithin(loc, part.Path)) return base::CleanPath(loc);
  return {};
}

}  // namespace

std::string ManagedSubtitleFolder(const config::Config& cfg, int64_t partID) {
  return base::JoinPath(base::JoinPath(cfg.AssetsDir(), "subtitles"), std::to_string(partID));
}

PartFiles::PartFiles(const config::Config& cfg, const base::KeptFiles& kept, store::CatalogueReads& reads,
                     ReidentifyPart reidentify, std::function<void(int64_t libraryID, const std::string& subtree)> scan)
    : cfg_(cfg), kept_(kept), reads_(reads), reidentify_(std::move(reidentify)), scan_(std::move(scan)) {}

base::FileStamp PartFiles::Catalogued(const store::PartRow& part) {
  return {part.SizeBytes, part.MtimeNs, part.Dev, part.Ino};
}

base::FileRule PartFiles::MediaRule(const store::PartRow& part) const {
  return base::FileRule::Media(kept_, part.Locations, Catalogued(part));
}

base::FileRule PartFiles::SubtitleRule(const store::PartRow& part, const store::StreamRow& s) const {
  if (s.Index >= kManagedSubtitleBase && !s.Source.value_or("").empty()) {
    return base::FileRule::Managed(ManagedSubtitleFolder(cfg_, part.ID));
  }
  // A film linked in from another disk keeps its sidecars beside its real file: the folder its
  // probe found it in, never the one its path leads to now.
  return base::FileRule::Side(kept_, part.Locations, part.RealDir);
}

base::Result<base::LibraryFile> PartFiles::openCatalogued(const store::PartRow& part) const {
  auto file = base::LibraryFile::Open(part.Path, MediaRule(part));
  if (!file) return file;
  // A link to any other file, swapped in and scanned, is recorded but never probed as media.
  if (part.ProbeVersion == 0)
    return base::Fail(base::Error("open " + part.Path + ": " + std::string(ErrPartNotProbed.text), &ErrPartNotProbed));
  return file;
}

base::Result<OpenedMedia> PartFiles::OpenMedia(const base::Context& ctx, const base::Logger& log, std::string_view area,
                                               std::string_view what, const store::PartRow& part,
                                               const store::AllowedLibs& allowed) const {
  // What identifying the file again may mend: the rule's refusals it never does.
  auto changed = [](const base::Result<base::LibraryFile>& f) {
    return !f && (f.error().Is(base::ErrLibraryFileMissing) || f.error().Is(base::ErrLibraryFileChanged) ||
                  f.error().Is(ErrPartNotProbed));
  };
  store::PartRow at = part;
  auto reread = [&]() -> base::Result<void> {
    auto row = reads_.PartForPlayback(ctx, part.ID, allowed);
    if (!row) return base::Fail(row.error());
    if (!*row) return base::Fail(goneError(part.ID));
    at = std::move(**row);
    return {};
  };

  auto file = openCatalogued(at);
  // Another play, or a scan, may have recorded the file since the part was read.
  if (changed(file)) {
    if (auto r = reread(); !r) return std::unexpected(r.error());
    if (Catalogued(at) != Catalogued(part) || at.Path != part.Path || at.ProbeVersion != part.ProbeVersion)
      file = openCatalogued(at);
  }
  if (changed(file) && reidentify_) {
    log.Debug(fmt::format("{}: part {} changed since its scan — identifying its file again", area, part.ID),
              {{"path", at.Path}});
    if (auto r = reidentify_(ctx, at.ID, at.LibraryID, PlayReidentifyWait); !r) {
      file = std::unexpected(r.error());
    } else {
      if (auto again = reread(); !again) return std::unexpected(again.error());
      file = openCatalogued(at);
      // Changed again since: it is not still yet.
      if (changed(file) && !file.error().Is(base::ErrLibraryFileMissing))
        file = base::Fail(scanner::Unsettled("part " + std::to_string(part.ID), file.error().Message()));
    }
  }
  if (file) return OpenedMedia{std::move(*file), std::move(at)};
  const base::Error& err = file.error();
  LogOpenFailure(log, area, what, at.Path, err);
  if (err.Is(ErrPartNotProbed))
    log.Warn(fmt::format("{}: refused part {} — not probed as media since its file was recorded", area, part.ID),
             {{"path", at.Path}});
  // What the file is waiting for must come, whatever the folder watcher sees: a file moved over
  // another film's is recorded by a scan alone. The whole location, so that the film whose file
  // it was moves here from any folder of it.
  if (scan_ && pendsRescan(err))
    if (std::string location = locationOf(at); !location.empty()) scan_(at.LibraryID, location);
  return std::unexpected(err);
}

base::Result<OpenedMedia> PartFiles::OpenMediaOf(const base::Context& ctx, const base::Logger& log,
                                                 std::string_view area, int64_t partID) const {
  auto part = reads_.PartForPlayback(ctx, partID, std::nullopt);
  if (!part) return base::Fail(part.error());
  if (!*part) return base::Fail(goneError(partID));
  return OpenMedia(ctx, log, area, fmt::format("part {}", partID), **part, std::nullopt);
}

void PartFiles::LogOpenFailure(const base::Logger& log, std::string_view area, std::string_view what,
                               const std::string& path, const base::Error& err) const {
  if (err.Is(base::ErrLibraryFileRefused))
    return log.Warn(fmt::format("{}: refused {}", area, what), {{"path", path}, base::Err(err)});
  if (err.Is(base::ErrLibraryFileUnreadable))
    return log.Error(fmt::format("{}: cannot read {}", area, what), {{"path", path}, base::Err(err)});
  if (err.Is(base::ErrOutOfDescriptors))
    log.Warn(fmt::format("{}: cannot open {} — the server is out of file descriptors", area, what),
             {{"path", path}, base::Err(err)});
}

bool IsMediaFileError(const base::Error& err) {
  return err.Is(base::ErrLibraryFileMissing) || err.Is(base::ErrLibraryFileRefused) ||
         err.Is(base::ErrLibraryFileUnreadable) || err.Is(base::ErrOutOfDescriptors) ||
         err.Is(base::ErrLibraryFileChanged) || err.Is(ErrPartNotProbed) || err.Is(scanner::ErrPartUnsettled) ||
         err.Is(scanner::ErrPartNotMedia);
}

void WriteMediaProblem(listener::ResponseWriter& w, const base::Error& err) {
  if (err.Is(base::ErrLibraryFileMissing) || err.Is(base::ErrLibraryFileRefused))
    return writeProblem(w, problem::New(404, "not_found", "File missing on disk"));
  if (err.Is(base::ErrOutOfDescriptors)) {
    w.Header().Set("Retry-After", "5");
    return writeProblem(w, problem::New(503, "internal", "Server is out of file descriptors — try again shortly"));
  }
  if (err.Is(base::ErrLibraryFileUnreadable)) {
    std::string title = "File cannot be read";
    if (err.Code() == EACCES || err.Code() == EPERM) title = "File not readable by the server";
    if (err.Code() == ELOOP) title = "File path loops through links";
    return writeProblem(w, problem::New(500, "internal", title));
  }
  if (err.Is(scanner::ErrPartNotMedia))
    return writeProblem(w,
                        problem::New(503, "upstream_failed", "Media analysis failed — the file could not be probed"));
  w.Header().Set("Retry-After", "2");
  writeProblem(w, problem::New(503, "rescan_pending", "File changed on disk — scanning it again"));
}

}  // namespace orvo::api
