// The body of a file, or of ranges of one with text around them (a multipart answer), as a
// source the server pulls from as the client reads.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "listener/http.h"

namespace orvo::listener {

// A file opened for serving: its descriptor (owned by the caller), size and modification time
// in Unix nanoseconds as its facts read when it was opened (a modification time of 0: unknown,
// so no Last-Modified and no conditional checks).
struct FileContent {
  int fd = -1;
  int64_t size = 0;
  int64_t modTimeNs = 0;
};

// The facts of the file open as fd, as its status st gives them.
FileContent ContentOf(int fd, const struct stat& st);

// Text, then length bytes of the file from offset.
struct FilePart {
  std::string text;
  int64_t offset = 0;
  int64_t length = 0;
};

// The parts of the open file in order. The source holds a descriptor of its own, closed when it
// is dropped, so the caller closes file.fd as usual (and may remove the file). The file is looked
// at before each of its steps and before its last byte: once its size or modification time
// differs from file's (written to in place), the body ends short, so that no answer carries the
// bytes of two files as one. A file renamed over or removed meanwhile is sent whole as it was.
// ended, when given, hears how the body ended.
base::Result<std::unique_ptr<BodySource>> FileBody(const FileContent& file, std::vector<FilePart> parts,
                                                   std::function<void(bool whole)> ended = {});

}  // namespace orvo::listener
