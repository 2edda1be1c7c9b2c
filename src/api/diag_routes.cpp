// The diagnostics downloads: a zip of the server report with the log files and a zip of
// snapshots of both databases, opened with the five-minute "diag" token minted here for the
// owner. Each archive is built whole in a private folder under cache/diag and only then sent, so
// a failure is a clean error answer, never a truncated zip; the folder goes when the request
// ends.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <chrono>
#include <ctime>
#include <filesystem>

#include "api/diag_routes.h"

#include "api/answers.h"
#include "api/diagnostics.h"
#include "api/reply.h"
#include "api/token_reply.h"
#include "auth/verifier.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"
#include "config/config.h"
#include "listener/file_body.h"
#include "store/housekeeping_store.h"
#include "store/maintenance.h"

namespace orvo::api {

namespace {

// The request's folder under cache/diag (mode 0700), removed with its content when it goes.
class DiagFolder {
 public:
  static base::Result<DiagFolder> Make(const std::string& cacheDir) {
    // The clock in nanoseconds names the folder, so requests that start at different moments work
    // in separate folders and one's cleanup leaves the other's files alone.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    std::string path = base::JoinPath(base::JoinPath(cacheDir, "diag"), std::to_string(ns.count()));
    if (auto r = base::MkdirAll(path, 0700); !r) return base::Fail(r.error());
    // The mode given to mkdir is narrowed by the umask and has no effect on a folder that already
    // exists; chmod sets exactly 0700.
    if (::chmod(path.c_str(), 0700) != 0) return base::Fail(base::PathError("chmod", path, errno));
    return DiagFolder(path);
  }
  // Empties the source explicitly, because a moved-from string need not be empty and its
  // destructor would then delete the folder still in use.
  DiagFolder(DiagFolder&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  DiagFolder& operator=(DiagFolder&&) = delete;
  ~DiagFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    // A destructor must not throw, so a failed removal is ignored and leaves the files behind.
    std::filesystem::remove_all(path_, ignored);
  }
  std::string file(std::string_view name) const { return base::JoinPath(path_, name); }

 private:
  explicit DiagFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The archive's stamp: local time as 2026-03-14_09-26-53.
std::string localStamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // The stamp takes 19 characters and a closing null, which fits the 32 bytes.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm);
  return buf;
}

}  // namespace

DiagRoutes::DiagRoutes(const config::Config& cfg, store::HousekeepingStore& housekeeping, auth::Verifier& verifier,
                       ServerReport report, const Answers& answers)
    : cfg_(cfg), housekeeping_(housekeeping), verifier_(verifier), report_(std::move(report)), answers_(answers) {}

// The principal is used without a test, so this route may only be reached by a caller that has
// one.
void DiagRoutes::HandleDiagToken(listener::Request& r, listener::ResponseWriter& w, const Caller& caller) {
  auto minted = verifier_.MintAssetToken(caller.principal->UserID, "diag");
  if (!minted) return answers_.Internal(w, r, minted.error());
  writeMintedToken(w, *minted);
}

void DiagRoutes::streamZip(listener::Request& r, listener::ResponseWriter& w, const std::string& archive,
                           const std::string& name) const {
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    // Saved first, since close may overwrite errno. When open itself fails, fstat isn't called and
    // errno is still that of open.
    int err = errno;
    if (fd >= 0) ::close(fd);
    return answers_.Internal(w, r, base::PathError("open", archive, err));
  }
  // Everything that can turn into an error answer must come before this point, as the status can't
  // change once 200 is written. The length and the body's range come from the same fstat and so
  // agree.
  w.Header().Set("Content-Type", "application/zip");
  w.Header().Set("Content-Disposition", "attachment; filename=" + base::Quote(name));
  w.Header().Set("Content-Length", std::to_string(st.st_size));
  w.WriteHeader(200);
  // Holds copies of the logger and the name, so it doesn't depend on this call's locals whenever
  // the body runs it.
  auto ended = [log = answers_.ReqLog(r), name](bool whole) {
    if (!whole) log.Debug("diagnostics download ended early", {{"file", name}});
  };
  const listener::FileContent file = listener::ContentOf(fd, st);
  if (auto body = listener::FileBody(file, {{"", 0, file.size}}, ended)) (void)w.SendBody(std::move(*body));
  ::close(fd);
}

void DiagRoutes::HandleDiagLogs(listener::Request& r, listener::ResponseWriter& w, const Caller&) {
  // Looked up before the report is built, so a 404 doesn't cost the up to three seconds of
  // gathering it.
  auto files = diagLogFiles(cfg_.LogsDir());
  if (files.empty()) return writeProblem(w, problem::New(404, "not_found", "No log files on disk"));
  std::vector<ZipItem> entries{{"server-info.txt", "", report_(r.ctx)}};
  // Entries carry only the base name, so the archive is flat and doesn't show the server's folder
  // layout.
  for (const auto& f : files) entries.push_back({std::string(base::PathBase(f)), f, ""});

  // Must stay in scope until streamZip returns, because its destructor deletes the archive along
  // with the folder.
  auto folder = DiagFolder::Make(cfg_.CacheDir());
  if (!folder) return answers_.Internal(w, r, folder.error());
  std::string name = "orvo-server-logs_" + localStamp() + ".zip";
  if (auto z = writeZip(folder->file(name), entries); !z) {
    answers_.ReqLog(r).Warn("diagnostics zip aborted", {base::Err(z.error())});
    return answers_.Internal(w, r, z.error());
  }
  streamZip(r, w, folder->file(name), name);
}

void DiagRoutes::HandleDiagDatabase(listener::Request& r, listener::ResponseWriter& w, const Caller&) {
  auto folder = DiagFolder::Make(cfg_.CacheDir());
  if (!folder) return answers_.Internal(w, r, folder.error());
  // Both snapshots go into the request's folder; if the second fails, the first is removed with
  // it, and the error names the file, as in "snapshot stats.db".
  for (auto [file, which] : {std::pair{"orvo.db", store::Database::Catalogue}, {"stats.db", store::Database::Stats}}) {
    if (auto v = housekeeping_.SnapshotInto(r.ctx, which, folder->file(file)); !v)
      return answers_.Internal(w, r, v.error().Wrap(fmt::format("snapshot {}", file)));
  }
  // Has to run after the snapshot exists and before writeZip, which packs the file as it finds it.
  // It works on the copy in the request's folder, and a failure stops the download before anything
  // is sent.
  if (auto d = store::ScrubSnapshot(folder->file("orvo.db")); !d)
    return answers_.Internal(w, r, d.error().Wrap("snapshot orvo.db"));
  std::string name = "orvo-server-databases_" + localStamp() + ".zip";
  if (auto z = writeZip(folder->file(name),
                        {{"orvo.db", folder->file("orvo.db"), ""}, {"stats.db", folder->file("stats.db"), ""}});
      !z) {
    answers_.ReqLog(r).Warn("diagnostics zip aborted", {base::Err(z.error())});
    return answers_.Internal(w, r, z.error());
  }
  streamZip(r, w, folder->file(name), name);
}

}  // namespace orvo::api
