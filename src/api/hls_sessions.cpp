// The HLS session routes: start and end a transcode session, and serve its playlists, its
// initialisation segment and its media segments to the holder of the session's token.
#include <fmt/format.h>

#include <boost/json/object.hpp>
#include <limits>

#include "api/answers.h"
#include "api/hls_routes.h"
#include "api/part_files.h"
#include "api/reply.h"
#include "api/router.h"
#include "api/subtitles.h"
#include "auth/principal.h"
#include "auth/verifier.h"
#include "base/files.h"
#include "base/library_file.h"
#include "base/paths.h"
#include "base/text.h"
#include "listener/content.h"
#include "nowplaying/registry.h"
#include "store/grants.h"
#include "store/server_state_store.h"
#include "transcode/errors.h"
#include "transcode/manager.h"
#include "transcode/playlist.h"
#include "transcode/session.h"

namespace orvo::api {

namespace {

namespace json = boost::json;

constexpr std::string_view kPlaylistType = "application/vnd.apple.mpegurl";

problem::Problem notFound(std::string title) { return problem::New(404, "not_found", std::move(title)); }

// Every occurrence of from in text replaced by to.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  // An empty text is found at every position, so without this the loop below would not end.
  if (from.empty()) return text;
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not replaced again: "a" to "aa" turns "a" into "aa" and stops.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

HlsRoutes::HlsRoutes(transcode::Manager& tm, auth::Verifier& verifier, store::ServerStateStore& serverState,
                     nowplaying::Registry* nowPlaying, const PartFiles& files, const Answers& answers)
    : tm_(tm),
      verifier_(verifier),
      serverState_(serverState),
      nowPlaying_(nowPlaying),
      files_(files),
      answers_(answers) {}

// Works in a fixed order: body, decision, source file, session, token. Each step needs the result
// of the one before, and a failure answers at once. Once the session has started, a later failure
// must also stop it.
void HlsRoutes::HandleSessionCreate(listener::Request& r, listener::ResponseWriter& w, const Caller& caller) {
  const auto& p = caller.principal;
  // Shared by every fault of the body: unreadable, not an object, no usable decisionId, or a bad
  // startMs.
  const auto bad = problem::New(400, "validation_failed", "Body must carry decisionId");
  auto body = readBody(r);
  auto o = body ? decodeObject(*body) : std::nullopt;
  if (!o) return writeProblem(w, bad);
  const json::value* id = o->if_contains("decisionId");
  const json::value* start = o->if_contains("startMs");
  if (!id || !id->is_string() || id->get_string().empty()) return writeProblem(w, bad);
  int64_t startMs = 0;
  // A missing or null startMs means 0. A number with a fraction, such as 1.5, is neither integer
  // kind and is refused.
  if (start && !start->is_null()) {
    if (!start->is_int64() && !start->is_uint64()) return writeProblem(w, bad);
    // An unsigned value above INT64_MAX is capped there; a plain cast would turn it negative and
    // the check below would refuse it.
    startMs = start->is_int64() ? start->get_int64() : int64_t(std::min<uint64_t>(start->get_uint64(), INT64_MAX));
    if (startMs < 0) return writeProblem(w, bad);
  }

  // The caller's user ID goes into the lookup along with the decision's, and an empty result is
  // answered as expired. The decision is then changed and moved into the session, so nothing below
  // may read it after StartSession.
  auto decision = tm_.TakeDecision(id->get_string(), p->UserID);
  if (!decision)
    return writeProblem(w, problem::New(404, "decision_expired", "Decision unknown or expired — request a new one"));
  // The source as the catalogue holds it now: a file changed since the decision is identified
  // again first, and the session reads what that recorded.
  auto source = files_.OpenMediaOf(r.ctx, answers_.ReqLog(r), "Transcoder", decision->PartID);
  // Errors about the media file itself get their own problem reply; anything else is an internal
  // error.
  if (!source) {
    if (!IsMediaFileError(source.error())) return answers_.Internal(w, r, source.error());
    return WriteMediaProblem(w, source.error());
  }
  // The catalogue's current path replaces the one the decision carried, so the path and the opened
  // file handed to the session belong together.
  decision->Path = source->part.Path;
  // The session reads the very file opened and checked here, through its descriptor.
  const std::string subtitle = decision->Plan ? decision->Plan->SubtitleExternalPath : "";
  // Both the decision and the opened file are moved away here. That is why the subtitle path was
  // copied out first: the failure branches below still log it.
  auto s = tm_.StartSession(r.ctx, std::move(*decision),
                            std::make_shared<const base::LibraryFile>(std::move(source->file)), startMs);
  if (!s) {
    // Only the burnt-in subtitle file opens there: missing, refused or unreadable, it is not played.
    if (IsMediaFileError(s.error())) {
      files_.LogOpenFailure(answers_.ReqLog(r), "Transcoder", "the subtitle file of a session", subtitle, s.error());
      return WriteMediaProblem(w, s.error());
    }
    // Gives a problem only when the error is a refusal of the subtitle file; other errors fall
    // through to the limit checks.
    if (auto refused = subtitleRefusal(s.error())) {
      answers_.ReqLog(r).Warn("Transcoder: refused the subtitle file of a session — " + s.error().Message(),
                              {{"path", subtitle}});
      return writeProblem(w, *refused);
    }
    // A reached session limit answers 503 and a full temporary directory 507, both under the code
    // transcode_limit, so the status is what tells them apart.
    if (s.error().Is(transcode::ErrSessionLimit))
      return writeProblem(w, problem::New(503, "transcode_limit", "Simultaneous transcode limit reached"));
    if (s.error().Is(transcode::ErrTempDirFull))
      return writeProblem(w, problem::New(507, "transcode_limit", "Transcoder temporary directory is out of space"));
    return answers_.Internal(w, r, s.error());
  }
  const std::string& sessionID = (*s)->ID;
  // The token is minted for this user and the scope "session:" plus the ID, so it names one
  // session and not playback in general.
  auto token = verifier_.MintAssetToken(p->UserID, "session:" + sessionID);
  // Without a token the client has no URL to play from, so the session just started is stopped
  // rather than left running for nobody.
  if (!token) {
    tm_.Stop(sessionID, "error", "");
    return answers_.Internal(w, r, token.error());
  }
  json::object reply;
  // The token travels in the query because a player fetches the playlist by plain URL; the
  // playlist handlers read it back from there and pass it on to the playlists they write.
  reply["masterUrl"] = "/v1/playback/sessions/" + sessionID + "/master.m3u8?token=" + token->token;
  reply["sessionId"] = sessionID;
  // The start the session reports is sent, not the number from the body.
  reply["startMs"] = (*s)->StartMs();
  writeJSON(w, 200, reply);
}

void HlsRoutes::HandleSessionDelete(listener::Request& r, listener::ResponseWriter& w, const Caller& caller) {
  const auto& p = caller.principal;
  std::string id(PathParam(r, "sessionID"));
  // An unknown session is answered 404 before ownership is looked at, since the owner's ID is read
  // from the session itself.
  auto s = tm_.Session(id);
  if (!s) return writeProblem(w, notFound("No such session"));
  // The user who started the session may end it, and so may the server's owner.
  if (s->Dec.UserID != p->UserID && !p->IsOwner())
    return writeProblem(w, problem::New(403, "forbidden", "Not your session"));
  tm_.Stop(id, "client", "");
  // The registry is optional. The entry is dropped after the stop, using the ID copied from the
  // path.
  if (nowPlaying_) nowPlaying_->DropSession(id);
  w.WriteHeader(204);
}

// The session comes with the caller and is used without a null check, so the route must be reached
// with caller.session set. The same holds for the variant and file handlers.
void HlsRoutes::HandleSessionMaster(listener::Request& r, listener::ResponseWriter& w, const Caller& caller) {
  const auto& s = caller.session;
  s->Touch();
  w.Header().Set("Content-Type", kPlaylistType);
  // The playlist is written for the token of this request, so no cache should keep a copy.
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(transcode::Master(*s->Dec.Plan, queryValue(r, "token")));
}

void HlsRoutes::HandleSessionVariant(listener::Request& r, listener::ResponseWriter& w, const Caller& caller) {
  const auto& s = caller.session;
  // "v0" is the single variant name accepted, here and in HandleSessionFile. The check comes
  // before Touch, so a wrong name does not touch the session.
  if (PathParam(r, "variant") != "v0") return writeProblem(w, notFound("No such variant"));
  s->Touch();
  w.Header().Set("Content-Type", kPlaylistType);
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(transcode::Variant(s->Grid.get(), s->Dec.DurationMs, s->SegDur, s->Dec.Plan->VideoCodec == "copy",
                                   queryValue(r, "token")));
}

// Turns the file name into a path by asking the session, which may wait for the encoder, then maps
// each kind of failure to its own status, and last serves the file found. Both waits receive the
// request's context and a check for a client that has left.
void HlsRoutes::HandleSessionFile(listener::Request& r, listener::ResponseWriter& w, const Caller& caller) {
  const auto& s = caller.session;
  if (PathParam(r, "variant") != "v0") return writeProblem(w, notFound("No such variant"));
  std::string_view file = PathParam(r, "file");
  transcode::ClientGoneFn gone = [&r] { return r.ClientGone(); };
  bool init = file == "init.mp4";
  // Starts out as "out of range", so a segment number that parses but does not fit an int, such as
  // 3000000000, ends in that 404 without the session being asked.
  base::Result<std::string> path = base::Fail(transcode::ErrSegmentOutOfRange);
  if (init) {
    path = s->InitPath(r.ctx, gone);
  } else if (file.size() >= 8 && file.starts_with("seg-") && file.ends_with(".m4s")) {
    // The 8 is the length of "seg-" plus ".m4s": "seg-12.m4s" has 10 characters, so 2 are taken
    // from position 4, giving "12". The length test above keeps the subtraction from going below
    // zero.
    auto n = base::ParseDecimal(file.substr(4, file.size() - 8));
    if (!n) return writeProblem(w, notFound("No such segment"));
    if (*n >= 0 && *n <= std::numeric_limits<int>::max()) path = s->WaitSegment(r.ctx, int(*n), gone);
  } else {
    return writeProblem(w, notFound("No such file"));
  }

  // The specific errors are tested first; what is left at the end counts as an encoder failure and
  // is answered with its message.
  if (!path) {
    const base::Error& err = path.error();
    if (err.Is(transcode::ErrSegmentOutOfRange)) return writeProblem(w, notFound("Segment out of range"));
    // The segment may still come, so the client is told to ask again after one second.
    if (err.Is(transcode::ErrSegmentPending)) {
      w.Header().Set("Retry-After", "1");
      return writeProblem(w, problem::New(503, "segment_pending", "Segment not ready yet — retry shortly"));
    }
    if (err.Is(transcode::ErrAudioUnavailable))
      return writeProblem(w, problem::New(502, "audio_unavailable", "Audio track unavailable at this position")
                                 .WithDetail(s->ErrDetail()));
    if (err.Is(transcode::ErrSegmentWaitTimedOut))
      return writeProblem(w, problem::New(504, "internal", "Encoder did not produce the segment in time"));
    // A stopped session, an ended request or a departed client is not an encoder failure, so it is
    // answered before the message is prepared.
    if (err.Is(transcode::ErrSessionStopped) || r.ctx.Done() || r.ClientGone())
      return writeProblem(w, notFound("Session stopped"));
    // ffmpeg's error line often names the media file and the session folder: the owner sees
    // them, everybody else the file's base name and "session".
    std::string text = err.Message();
    // The full text needs a grant that was read, exists and is of type owner. A failed lookup
    // counts as not the owner, so the paths stay hidden in doubt.
    auto grant = serverState_.GrantForPrincipal(r.ctx, caller.user);
    if (!grant || !*grant || (*grant)->UserType != "owner") {
      // With a source of "/media/films/a.mkv", every mention becomes "a.mkv". An empty path leaves
      // the text as it is.
      text = replaceAll(std::move(text), s->Dec.Path, base::PathBase(s->Dec.Path));
      text = replaceAll(std::move(text), s->Dir, "session");
    }
    return writeProblem(w, problem::New(502, "internal", "Encoder failed: " + text));
  }

  listener::ServedFile served(*path);
  // The session gave a path, yet the file may be gone by the time it is opened; that is a 404,
  // while a failing stat is an internal error.
  if (!served.Opened()) return writeProblem(w, notFound("Segment missing"));
  if (auto errno_ = served.Stat()) return answers_.Internal(w, r, base::PathError("stat", *path, *errno_));
  w.Header().Set("Content-Type", init ? "video/mp4" : "video/iso.segment");
  // Fetched with one user's session, so shared caches must not keep it; the client's own cache may
  // for a minute.
  w.Header().Set("Cache-Control", "private, max-age=60");
  auto log = answers_.ReqLog(r).With({{"component", "transcoder"}});
  if (init) {
    log.Debug(fmt::format("Transcoder: init segment served for session {}", s->ID));
  } else {
    // Adding 512 rounds to the nearest KB: 1,535 bytes log as 1 and 1,536 as 2.
    log.Verbose(fmt::format("Transcoder segment {} served for session {} ({} KB)", file, s->ID,
                            (served.Content().size + 512) / 1024));
  }
  listener::ServeContent(r, w, served.Content());
}

}  // namespace orvo::api
