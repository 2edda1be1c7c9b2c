// The body of a file, or of ranges of one with text around them (a multipart answer), as a
// source the server pulls from as the client reads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "listener/http.h"

namespace orvo::listener {

// Text, then length bytes of the file from offset.
struct FilePart {
  std::string text;
  int64_t offset = 0;
  int64_t length = 0;
};

// The parts of the open file fd in order. The source holds a descriptor of its own, closed
// when it is dropped, so the caller closes fd as usual (and may remove the file). ended, when
// given, hears how the body ended.
base::Result<std::unique_ptr<BodySource>> FileBody(int fd, std::vector<FilePart> parts,
                                                   std::function<void(bool whole)> ended = {});

}  // namespace orvo::listener
