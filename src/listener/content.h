// Serving a file's bytes as HTTP content, written once for every route that sends files (direct
// play, artwork, HLS segments, subtitles, previews, diagnostics downloads): byte ranges (one
// range as 206, several as multipart/byteranges, suffix and open ranges, 416 with
// "Content-Range: bytes */N" when none overlaps; overlapping and touching ranges merged, and the
// whole file for more than 64), conditional requests by modification time (If-Modified-Since,
// If-Unmodified-Since, If-Range) and HEAD without a body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "listener/file_body.h"
#include "listener/http.h"

namespace orvo::listener {

// One satisfiable byte range of a body of known size.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// The outcome of a "Range" header against a size: the ranges, or why none can be served.
struct RangeSet {
  enum class Kind { Ranges, Invalid, NoOverlap } kind = Kind::Ranges;
  std::vector<ByteRange> ranges;  // empty with Kind::Ranges: the header asked for nothing
};
RangeSet ParseRange(std::string_view header, int64_t size);

// Unix seconds of an HTTP date (IMF-fixdate, RFC 850 or asctime form); none when it is not one.
std::optional<int64_t> ParseHTTPDate(std::string_view text);

// A file opened read-only for serving and closed with this object. The open does not block, so
// a FIFO in a library cannot hold a request.
class ServedFile {
 public:
  explicit ServedFile(const std::string& path);

  // Whether the open succeeded.
  bool Opened() const { return fd_ >= 0; }
  // Reads the file facts of the open file; the errno of a failure.
  std::optional<int> Stat();
  // After Stat: a regular file, and its facts.
  bool Regular() const { return regular_; }
  FileContent Content() const { return {fd_, size_, modTimeNs_}; }

 private:
  base::Fd fd_;
  bool regular_ = false;
  int64_t size_ = 0;
  int64_t modTimeNs_ = 0;
};

// Answers the request from the file. A "Content-Type" set by the caller is kept, otherwise the
// type is "application/octet-stream" (nothing is sniffed). Bodies go out through w.SendBody as
// the client reads them, from a descriptor of fd that the body keeps; a file written to
// meanwhile ends its body short (FileBody).
void ServeContent(Request& r, ResponseWriter& w, const FileContent& file);

}  // namespace orvo::listener
