// The folder browser of library set-up: the folders in one folder of the server, hidden and
// system entries left out.
#include "api/library_routes.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "api/answers.h"
#include "api/reply.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"

namespace orvo::api {

namespace {

void writeFSError(listener::ResponseWriter& w, int err) {
  if (err == ENOENT) return writeProblem(w, problem::New(404, "not_found", "No such directory on this server"));
  if (err == EACCES || err == EPERM)
    return writeProblem(w, problem::New(403, "forbidden", "The server cannot read that directory"));
  writeProblem(w, problem::New(400, "validation_failed", "Cannot list that directory"));
}

// The process's home folder: $HOME, else the password entry's; "" when it has none.
std::string homeFolder() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return "";
}

// Whether a sorts before b compared in lower case, byte by byte, as their lower-case copies would.
bool lowerLess(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) < std::tolower(y);
  });
}

// A folder of many thousand folders takes seconds to list: every so many entries the build looks
// whether its client is still there.
constexpr std::size_t ClientLookEvery = 1024;

// Whether r's client has gone, looked at once every ClientLookEvery calls.
bool goneBy(const listener::Request& r, std::size_t& calls) {
  return ++calls % ClientLookEvery == 0 && (r.ctx.Done() || r.ClientGone());
}

}  // namespace

void LibraryRoutes::HandleFilesystem(listener::Request& r, listener::ResponseWriter& w, const Caller&) {
  std::string asked = queryValue(r, "path");
  if (asked.empty()) asked.push_back('/');
  if (!asked.starts_with('/')) return writeProblem(w, problem::New(400, "validation_failed", "path must be absolute"));
  const std::string path = base::CleanPath(asked);

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return writeFSError(w, errno);
  if (!S_ISDIR(st.st_mode)) return writeProblem(w, problem::New(400, "validation_failed", "path is not a directory"));
  auto turn = listings_.Take(r);
  if (!turn && turn.error() == BuildTurns::NoTurn::Crowded) {
    w.Header().Set("Retry-After", "1");
    return writeProblem(w, problem::New(429, "rate_limited", "Too many folder listings at once"));
  }
  const auto abandoned = [&] { answers_.Internal(w, r, base::Error("folder listing abandoned: the client left")); };
  if (!turn) return abandoned();
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return writeFSError(w, errno);

  std::vector<std::string> names;
  std::size_t looks = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (goneBy(r, looks)) {
      ::closedir(dir);
      return abandoned();
    }
    std::string_view name = e->d_name;
    if (name.starts_with('.') || name.starts_with('@')) continue;
    // A link counts when its target is a folder; a broken one is left out.
    struct stat target {};
    if (::fstatat(::dirfd(dir), e->d_name, &target, 0) == 0 && S_ISDIR(target.st_mode)) names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end(), lowerLess);

  // Written as text straight away: a folder of many thousand folders makes a reply of megabytes,
  // which a tree of values would hold several times over while it is made.
  const std::string home = homeFolder();
  std::size_t size = 64 + 2 * path.size() + home.size();
  for (const auto& name : names) size += 32 + 2 * name.size() + path.size();
  std::string text;
  text.reserve(size);
  base::JSONWriter o(text, true);
  o.BeginObject();  // keys in byte order
  o.Key("dirs");
  o.BeginArray();
  for (const auto& name : names) {
    if (goneBy(r, looks)) return abandoned();
    o.BeginObject();
    o.Key("name").Value(name);
    o.Key("path").Value(base::JoinPath(path, name));
    o.EndObject();
  }
  o.EndArray();
  if (!home.empty()) o.Key("home").Value(home);
  o.Key("parent");
  if (path == "/") {
    o.Null();
  } else {
    o.Value(base::PathDir(path));
  }
  o.Key("path").Value(path);
  o.EndObject();
  writeJSONText(w, 200, std::move(text));
}

}  // namespace orvo::api
