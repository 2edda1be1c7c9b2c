// Text subtitles as WebVTT: a sidecar ".vtt" file as it is, every other text stream converted
// once by the transcoder into the cache, and the subtitle list of the playback decision.
#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "api/answers.h"
#include "api/part_files.h"
#include "api/reply.h"
#include "api/router.h"
#include "api/subtitle_vtt_routes.h"
#include "api/subtitles.h"
#include "base/files.h"
#include "base/library_file.h"
#include "base/paths.h"
#include "base/text.h"
#include "config/config.h"
#include "decision/subtitle_kind.h"
#include "listener/content.h"
#include "store/catalogue_reads.h"
#include "store/grants.h"
#include "store/server_state_store.h"
#include "toolrun/input_limits.h"
#include "transcode/errors.h"

namespace orvo::api {

namespace json = boost::json;

// A title of blanks only counts as absent, and so does an empty language. With both marks wanted,
// "English" becomes "English (forced) (SDH)", while "English SDH" keeps its own wording and gains
// no second mark. The SDH mark goes only on a label that came from a title: a hearing-impaired
// stream without title in "eng" is labelled plain "eng".
std::string subtitleLabel(const store::StreamRow& s) {
  const std::string title(base::TrimSpace(s.Title.value_or("")));
  std::string label = title;
  if (label.empty()) label = s.Language.value_or("");
  if (label.empty()) label = "Track " + std::to_string(s.Index);
  if (s.Forced && base::LowerASCII(label).find("forced") == std::string::npos) label += " (forced)";
  if (s.HearingImpaired && !title.empty()) {
    std::string lower = base::LowerASCII(label);
    if (lower.find("sdh") == std::string::npos && lower.find("cc") == std::string::npos) label += " (SDH)";
  }
  return label;
}

// Embedded and external streams are both listed; attached pictures and streams whose codec is not
// text are left out, since HandlePartSubtitle answers those codecs with 415. The stream's own
// Index goes into the URL, not its place in this array, because the handler looks the stream up by
// that number. Missing optional values become empty strings, so each object has the same keys.
json::array sidecarSubtitles(const store::PartRow& part, std::string_view token) {
  json::array out;
  for (const auto& s : part.Streams) {
    if (s.Type != "subtitle" || s.AttachedPic || !decision::IsTextSubtitle(s.Codec.value_or(""))) continue;
    out.push_back(json::object{
        {"codec", s.Codec.value_or("")},
        {"external", s.External},
        {"forced", s.Forced},
        {"hearingImpaired", s.HearingImpaired},
        {"index", s.Index},
        {"label", subtitleLabel(s)},
        {"lang", s.Language.value_or("")},
        {"source", s.Source.value_or("")},
        {"url", fmt::format("/v1/parts/{}/subtitles/{}.vtt?token={}", part.ID, s.Index, token)},
    });
  }
  return out;
}

// An empty result hands the error back to the caller, as answerFailure does when it goes on to its
// 502 answers. The shift by 20 turns bytes into whole MiB, so 2097152 would read as 2.
std::optional<problem::Problem> subtitleRefusal(const base::Error& err) {
  if (err.Is(transcode::ErrInputFormat)) return problem::New(404, "not_found", "Not a subtitle file the server reads");
  if (err.Is(transcode::ErrSubtitleTooLarge)) {
    return problem::New(404, "not_found",
                        fmt::format("Subtitle larger than the server reads ({} MiB)", toolrun::MaxSubtitleBytes >> 20));
  }
  return std::nullopt;
}

namespace {

// The end of both ways to a subtitle, the untouched sidecar and the cached conversion. The headers
// are set first because ServeContent writes the response. "private" keeps shared caches from
// storing a file fetched with one user's token.
void serveVTTContent(listener::Request& r, listener::ResponseWriter& w, const listener::FileContent& file) {
  w.Header().Set("Content-Type", "text/vtt; charset=utf-8");
  w.Header().Set("Cache-Control", "private, max-age=86400");
  listener::ServeContent(r, w, file);
}

}  // namespace

SubtitleVTTRoutes::SubtitleVTTRoutes(const config::Config& cfg, store::CatalogueReads& reads,
                                     store::ServerStateStore& serverState, const transcode::Manager& tm,
                                     const PartFiles& files, const Answers& answers)
    : cfg_(cfg), reads_(reads), serverState_(serverState), vtt_(tm), files_(files), answers_(answers) {}

// Sends the cached conversion by path, after the extractor has reported success. A failure to open
// or stat it here is therefore the server's own trouble and goes to Internal, not to the media
// problems used for library files.
void SubtitleVTTRoutes::serveVTT(listener::Request& r, listener::ResponseWriter& w, const std::string& path) const {
  listener::ServedFile file(path);
  if (!file.Opened()) return answers_.Internal(w, r, base::PathError("open", path, errno));
  if (auto err = file.Stat()) return answers_.Internal(w, r, base::PathError("stat", path, *err));
  serveVTTContent(r, w, file.Content());
}

base::Result<base::LibraryFile> SubtitleVTTRoutes::openSidecar(const listener::Request& r, const Caller& caller,
                                                               const store::StreamRow& s) const {
  const std::string source = s.Path.value_or("");
  // A stream row without a path fails with the same error kind as a missing library file, and
  // without a log line; only a refused or failed open below is logged.
  if (source.empty()) return base::Fail(base::Error("stream has no file", &base::ErrLibraryFileMissing));
  auto file = base::LibraryFile::Open(source, files_.SubtitleRule(*caller.part, s));
  if (!file) {
    files_.LogOpenFailure(answers_.ReqLog(r).With({{"user", caller.user}}), "Subtitles",
                          fmt::format("stream {} of part {}", s.Index, caller.part->ID), source, file.error());
  }
  return file;
}

// Takes only the open file out of what OpenMedia returns and passes its error on unchanged, so
// that HandlePartSubtitle can tell media file errors from others. The index serves only to name
// the stream in the log; picking the stream out of the file is left to ExtractVTT.
base::Result<base::LibraryFile> SubtitleVTTRoutes::openEmbedded(const listener::Request& r, const Caller& caller,
                                                                int64_t index) const {
  auto opened =
      files_.OpenMedia(r.ctx, answers_.ReqLog(r).With({{"user", caller.user}}), "Subtitles",
                       fmt::format("stream {} of part {}", index, caller.part->ID), *caller.part, caller.allowed);
  if (!opened) return std::unexpected(opened.error());
  return std::move(opened->file);
}

// HandlePartSubtitle dereferences the parsed index without a test, so this check must have passed
// before it runs. "abc", "-1" and "+3" all give 404; the plus sign is refused separately, which
// leaves one spelling for each index.
std::optional<problem::Problem> SubtitleVTTRoutes::SubtitlePath(const listener::Request& r) {
  if (!parseID(PathParam(r, "partID"))) return problem::New(404, "not_found", "No such part");
  std::string_view indexText = PathParam(r, "streamIndex");
  auto index = base::ParseDecimal(indexText);
  if (!index || *index < 0 || indexText.starts_with('+')) return problem::New(404, "not_found", "No such stream");
  return std::nullopt;
}

// Looks up the stream row, refuses what is not text, opens the source under its rule, then either
// sends a ".vtt" sidecar directly or converts into the cache and sends the result. Needs
// caller.part to be set.
void SubtitleVTTRoutes::HandlePartSubtitle(listener::Request& r, listener::ResponseWriter& w, const Caller& caller) {
  const int64_t partID = caller.part->ID;
  // subtitlePath has checked the index.
  const int64_t index = *base::ParseDecimal(PathParam(r, "streamIndex"));
  // The result has two layers: an outer error means the lookup itself failed, an empty inner value
  // means the part has no such subtitle stream.
  auto stream = reads_.SubtitleStreamForPart(r.ctx, partID, index);
  if (!stream) return answers_.Internal(w, r, stream.error());
  if (!*stream) return writeProblem(w, problem::New(404, "not_found", "No such subtitle stream"));
  const auto& s = **stream;
  if (!decision::IsTextSubtitle(s.Codec.value_or(""))) {
    return writeProblem(w, problem::New(415, "validation_failed", "Not a text subtitle stream"));
  }

  // The source opens under its rule: an embedded stream's media file as the scan catalogued it
  // (identified again first when it changed since), a sidecar inside its library, a download in the
  // part's own folder.
  auto file = s.External ? openSidecar(r, caller, s) : openEmbedded(r, caller, index);
  if (!file) {
    if (!IsMediaFileError(file.error())) return answers_.Internal(w, r, file.error());
    return WriteMediaProblem(w, file.error());
  }
  // The extension is compared in lower case, so "Film.VTT" also skips the conversion. The size
  // limit still applies, since no extractor runs here to enforce it. The content is sent from the
  // descriptor already opened, so the file that was checked is the file that is sent.
  if (s.External && base::LowerASCII(s.Path.value_or("")).ends_with(".vtt")) {
    auto fits = transcode::SubtitleFileFits(*file);
    if (!fits) return answerFailure(r, w, caller, index, fits.error());
    return serveVTTContent(r, w, {file->Fd(), file->size(), file->ModTimeNs()});
  }

  // ffmpeg reads the checked descriptor, so no link changed since can lead it elsewhere.
  const std::string cache = base::JoinPath(base::JoinPath(cfg_.CacheDir(), "subtitles"),
                                           fmt::format("{}-{}-{}.vtt", partID, index, file->ModTimeNs()));
  // A sidecar is converted as a whole file and needs no index; a media file holds several streams,
  // so the index selects one.
  auto done = s.External ? vtt_.ExtractSidecarVTT(r.ctx, *file, cache) : vtt_.ExtractVTT(r.ctx, *file, index, cache);
  if (done) return serveVTT(r, w, cache);
  answerFailure(r, w, caller, index, done.error());
}

void SubtitleVTTRoutes::answerFailure(listener::Request& r, listener::ResponseWriter& w, const Caller& caller,
                                      int64_t index, const base::Error& err) const {
  const int64_t partID = caller.part->ID;
  // Tested before the cancellation below, so that an extraction that ran out of time gets its 504
  // even if the request's context is done as well.
  if (err.Is(base::ErrDeadlineExceeded)) {
    return writeProblem(w, problem::New(504, "internal", "Subtitle extraction timed out"));
  }
  if (err.Is(base::ErrCanceled) || r.ctx.Done()) return;
  // The client gets the fixed wording of the refusal; the error's own message goes to the log
  // only.
  if (auto refused = subtitleRefusal(err)) {
    answers_.ReqLog(r).Warn(fmt::format("Subtitles: refused stream {} of part {} — {}", index, partID, err.Message()),
                            {{"user", caller.user}});
    return writeProblem(w, *refused);
  }
  // ffmpeg's words name files and folders: only the owner reads them.
  auto grant = serverState_.GrantForPrincipal(r.ctx, caller.user);
  // A failed or empty grant lookup counts as not being the owner, so the detail is withheld in
  // doubt and goes to the log instead.
  if (grant && *grant && (*grant)->UserType == "owner") {
    return writeProblem(w, problem::New(502, "internal", "Subtitle extraction failed: " + err.Message()));
  }
  answers_.ReqLog(r).Warn("subtitle extraction failed", {{"part", partID}, {"stream", index}, base::Err(err)});
  writeProblem(w, problem::New(502, "internal", "Subtitle extraction failed"));
}

}  // namespace orvo::api
