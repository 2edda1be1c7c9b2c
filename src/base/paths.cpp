/*
 * Works on slash-separated paths as text, and asks the file system only in ResolvePath. CleanPath
 * is the base for joining, containment and relative paths, so the same place spelled "a//b" or
 * "a/./b" compares equal. Its result is never empty, which lets callers look at the first
 * character without a test.
 */
#include "base/paths.h"

#include <stdlib.h>

#include <memory>
#include <vector>

namespace orvo::base {
namespace {

// Drops empty parts, so "/a//b/" gives "a" and "b"; the leading slash is lost and callers must
// track it. The parts are views into p, which must outlive them.
std::vector<std::string_view> Split(std::string_view p) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) parts.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// Whether p is in its clean form already, as nearly every path the program passes around is:
// no empty, "." or ".." element and no trailing "/" (but "/").
bool isClean(std::string_view p) {
  if (p == "/") return true;
  if (p.empty() || p.back() == '/') return false;
  std::size_t start = p.front() == '/' ? 1 : 0;
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view part = p.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (isClean(p)) return std::string(p);
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> out;
  for (std::string_view part : Split(p)) {
    if (part == ".") continue;
    if (part == "..") {
      // A ".." removes the name before it. With none left, a relative path keeps it and a rooted
      // one drops it: "a/../../b" gives "../b", while "/../b" gives "/b".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(part);
      }
      continue;
    }
    out.push_back(part);
  }
  std::string result = rooted ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) result += '/';
    result += out[i];
  }
  return result.empty() ? "." : result;
}

// A leading "/" in b does not restart the path: "/m" and "/x" give "/m/x".
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? "" : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

bool PathWithin(std::string_view base, std::string_view child) {
  std::string b = CleanPath(base);
  std::string c = CleanPath(child);
  if (c == b) return true;
  // The root already ends in "/", so the test below would look one character too far: for "/m" it
  // would find "m" there.
  if (b == "/") return c.size() > 1 && c.front() == '/';
  return c.size() > b.size() && c.compare(0, b.size(), b) == 0 && c[b.size()] == '/';
}

std::optional<std::string> RelPath(std::string_view base, std::string_view target) {
  std::string b = CleanPath(base);
  std::string t = CleanPath(target);
  if (b == t) return ".";
  if ((b.front() == '/') != (t.front() == '/')) return std::nullopt;
  // "." stands for no names at all; counted as a name, it would add a false ".." to the result.
  auto bp = b == "." ? std::vector<std::string_view>{} : Split(b);
  auto tp = t == "." ? std::vector<std::string_view>{} : Split(t);
  std::size_t common = 0;
  while (common < bp.size() && common < tp.size() && bp[common] == tp[common]) ++common;
  for (std::size_t i = common; i < bp.size(); ++i) {
    if (bp[i] == "..") return std::nullopt;  // cannot know what lies above
  }
  std::string out;
  // One ".." for each name of base past the shared ones: from "/a/b" to "/a/c/d" one name is
  // shared, giving "../c/d".
  for (std::size_t i = common; i < bp.size(); ++i) out += out.empty() ? ".." : "/..";
  for (std::size_t i = common; i < tp.size(); ++i) {
    if (!out.empty()) out += '/';
    out += tp[i];
  }
  return out.empty() ? "." : out;
}

std::string_view PathBase(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return p;
  std::size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

std::string PathDir(std::string_view p) {
  std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // For "/a" the slash itself is kept, since an empty text would clean to "." instead of "/".
  return CleanPath(p.substr(0, slash == 0 ? 1 : slash));
}

// Stops at a slash, so "dir.d/file" has no extension; "a.tar.gz" gives ".gz", and ".hidden" gives
// the whole name.
std::string_view PathExt(std::string_view p) {
  for (std::size_t i = p.size(); i > 0; --i) {
    char c = p[i - 1];
    if (c == '/') break;
    if (c == '.') return p.substr(i - 1);
  }
  return {};
}

// Any failure of realpath, not just a missing path, moves on to the parent. If /m links to /d and
// /m/new does not exist, "/m/new/x" gives "/d/new/x".
std::string ResolvePath(std::string_view p) {
  std::string clean = CleanPath(p);
  std::unique_ptr<char, decltype(&::free)> real(::realpath(clean.c_str(), nullptr), &::free);
  if (real) return real.get();
  std::string dir = PathDir(clean);
  if (dir == clean) return clean;  // the root, or "." that could not be resolved
  return JoinPath(ResolvePath(dir), PathBase(clean));
}

}  // namespace orvo::base
