#include "listener/content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <charconv>
#include <string>

#include "base/random.h"
#include "base/text.h"
#include "listener/file_body.h"
#include "listener/wire.h"

namespace orvo::listener {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A non-negative decimal number, digits only.
std::optional<int64_t> Decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.front() == '-' || s.front() == '+') return std::nullopt;
  return v;
}

std::string ContentRange(const ByteRange& r, int64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" + std::to_string(size);
}

std::string Boundary() {
  static constexpr char Digits[] = "0123456789abcdef";
  auto bytes = base::RandomBytes(15);
  std::string raw = bytes ? *bytes : std::string(15, '\x5a');
  std::string out;
  for (unsigned char c : raw) {
    out += Digits[c >> 4];
    out += Digits[c & 15];
  }
  return out;
}

// Past this many ranges, once merged, a multipart body is more work for both ends than the
// whole file, and a long list of tiny ranges only multiplies a small request.
constexpr std::size_t MaxRanges = 64;

// Ranges that overlap or touch become one, in ascending order; when nothing merges the ranges
// keep the order they were asked in.
std::vector<ByteRange> MergeRanges(std::vector<ByteRange> ranges) {
  std::vector<ByteRange> merged = ranges;
  std::ranges::sort(merged, {}, &ByteRange::start);
  std::size_t n = 0;
  for (const ByteRange& r : merged) {
    if (n > 0 && r.start <= merged[n - 1].start + merged[n - 1].length) {
      ByteRange& last = merged[n - 1];
      last.length = std::max(last.start + last.length, r.start + r.length) - last.start;
    } else {
      merged[n++] = r;
    }
  }
  if (n == ranges.size()) return ranges;
  merged.resize(n);
  return merged;
}

// What the preconditions decide before any range is looked at.
enum class Precondition { Proceed, NotModified, Failed };

Precondition CheckPreconditions(const Request& r, int64_t modSeconds, bool known) {
  if (!known) return Precondition::Proceed;
  if (auto since = ParseHTTPDate(r.header.Get("If-Unmodified-Since")); since && modSeconds > *since)
    return Precondition::Failed;
  if ((r.method == "GET" || r.method == "HEAD") && !r.header.Has("If-None-Match"))
    if (auto since = ParseHTTPDate(r.header.Get("If-Modified-Since")); since && modSeconds <= *since)
      return Precondition::NotModified;
  return Precondition::Proceed;
}

// Whether the range may be honoured: without If-Range, or when its date is the file's own.
// This server sends no entity tags, so an If-Range with one never matches.
bool RangeStillFresh(const Request& r, int64_t modSeconds, bool known) {
  std::string_view ifRange = r.header.Get("If-Range");
  if (ifRange.empty()) return true;
  auto date = ParseHTTPDate(ifRange);
  return known && date && *date == modSeconds;
}

void PlainError(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");
}

}  // namespace

ServedFile::ServedFile(const std::string& path)
    : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)) {}

std::optional<int> ServedFile::Stat() {
  struct stat st {};
  if (fd_ < 0) return EBADF;
  if (::fstat(fd_, &st) != 0) return errno;
  regular_ = S_ISREG(st.st_mode);
  FileContent facts = ContentOf(fd_, st);
  size_ = facts.size;
  modTimeNs_ = facts.modTimeNs;
  return std::nullopt;
}

RangeSet ParseRange(std::string_view header, int64_t size) {
  RangeSet out;
  if (header.empty()) return out;
  auto eq = header.find('=');
  if (eq == std::string_view::npos) return {RangeSet::Kind::Invalid, {}};
  // Range units compare without regard to case; a unit other than bytes is not understood, so
  // the header is ignored and the whole body served.
  if (!base::EqualFold(Trim(header.substr(0, eq)), "bytes")) return out;
  bool noOverlap = false;
  std::string_view rest = header.substr(eq + 1);
  while (true) {
    auto comma = rest.find(',');
    std::string_view spec = Trim(rest.substr(0, comma));
    if (!spec.empty()) {
      auto dash = spec.find('-');
      if (dash == std::string_view::npos) return {RangeSet::Kind::Invalid, {}};
      std::string_view first = Trim(spec.substr(0, dash)), last = Trim(spec.substr(dash + 1));
      if (first.empty()) {
        // The last n bytes; a suffix of 0 bytes selects nothing.
        auto n = Decimal(last);
        if (!n) return {RangeSet::Kind::Invalid, {}};
        if (*n == 0 || size == 0) {
          noOverlap = true;
        } else {
          int64_t len = std::min(*n, size);
          out.ranges.push_back({size - len, len});
        }
      } else {
        auto start = Decimal(first);
        if (!start) return {RangeSet::Kind::Invalid, {}};
        if (last.empty()) {
          if (*start >= size) noOverlap = true;
          else out.ranges.push_back({*start, size - *start});
        } else {
          auto end = Decimal(last);
          if (!end || *end < *start) return {RangeSet::Kind::Invalid, {}};
          if (*start >= size) noOverlap = true;
          else out.ranges.push_back({*start, std::min(*end, size - 1) - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (noOverlap && out.ranges.empty()) out.kind = RangeSet::Kind::NoOverlap;
  return out;
}

std::optional<int64_t> ParseHTTPDate(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  for (const char* layout : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    tm t{};
    const char* end = ::strptime(s.c_str(), layout, &t);
    if (end && *end == '\0') return int64_t(::timegm(&t));
  }
  return std::nullopt;
}

void ServeContent(Request& r, ResponseWriter& w, const FileContent& file) {
  auto& h = w.Header();
  bool known = file.modTimeNs > 0;
  int64_t modSeconds = known ? file.modTimeNs / 1000000000 : 0;
  if (known) h.Set("Last-Modified", FormatHTTPDate(modSeconds));

  switch (CheckPreconditions(r, modSeconds, known)) {
    case Precondition::Failed: w.WriteHeader(412); return;
    case Precondition::NotModified:
      h.Del("Content-Type");
      h.Del("Content-Length");
      w.WriteHeader(304);
      return;
    case Precondition::Proceed: break;
  }

  if (!h.Has("Content-Type")) h.Set("Content-Type", "application/octet-stream");
  std::string contentType(h.Get("Content-Type"));
  h.Set("Accept-Ranges", "bytes");

  std::string_view rangeHeader = r.header.Get("Range");
  if (!RangeStillFresh(r, modSeconds, known)) rangeHeader = {};
  RangeSet set = ParseRange(rangeHeader, file.size);
  if (set.kind == RangeSet::Kind::NoOverlap) {
    h.Set("Content-Range", "bytes */" + std::to_string(file.size));
    return PlainError(w, 416, "invalid range: failed to overlap");
  }
  if (set.kind == RangeSet::Kind::Invalid) return PlainError(w, 416, "invalid range");
  int64_t asked = 0;
  for (const auto& range : set.ranges) asked += range.length;
  // Ranges that add up to more than the file are answered with the whole file, which is less;
  // so are more ranges than a multipart body is worth.
  if (asked > file.size) set.ranges.clear();
  set.ranges = MergeRanges(std::move(set.ranges));
  if (set.ranges.size() > MaxRanges) set.ranges.clear();

  bool body = r.method != "HEAD";
  auto sendParts = [&](std::vector<FilePart> parts) {
    if (auto source = FileBody(file, std::move(parts))) (void)w.SendBody(std::move(*source));
  };
  if (set.ranges.size() <= 1) {
    ByteRange whole{0, file.size};
    const ByteRange& range = set.ranges.empty() ? whole : set.ranges.front();
    if (!set.ranges.empty()) h.Set("Content-Range", ContentRange(range, file.size));
    h.Set("Content-Length", std::to_string(range.length));
    w.WriteHeader(set.ranges.empty() ? 200 : 206);
    if (body && range.length > 0) sendParts({{"", range.start, range.length}});
    return;
  }

  // Several ranges: one multipart/byteranges body, its length known before it starts; each
  // part's head is made again as the body goes rather than kept.
  std::string boundary = Boundary();
  auto partHead = [&](std::size_t i) {
    return (i == 0 ? "--" : "\r\n--") + boundary + "\r\nContent-Range: " + ContentRange(set.ranges[i], file.size) +
           "\r\nContent-Type: " + contentType + "\r\n\r\n";
  };
  std::string closing = "\r\n--" + boundary + "--\r\n";
  int64_t total = int64_t(closing.size());
  for (std::size_t i = 0; i < set.ranges.size(); ++i) total += int64_t(partHead(i).size()) + set.ranges[i].length;
  h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  h.Set("Content-Length", std::to_string(total));
  w.WriteHeader(206);
  if (!body) return;
  std::vector<FilePart> parts;
  for (std::size_t i = 0; i < set.ranges.size(); ++i)
    parts.push_back({partHead(i), set.ranges[i].start, set.ranges[i].length});
  parts.push_back({closing, 0, 0});
  sendParts(std::move(parts));
}

}  // namespace orvo::listener
