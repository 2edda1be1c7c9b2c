// Random access to the bytes of a file, as the container readers use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace orvo::transcode {

class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Reads up to n bytes at off into buf; fewer only at the end of the file.
  virtual base::Result<std::size_t> ReadAt(char* buf, std::size_t n, int64_t off) const = 0;
};

// An open file read with pread; closed on destruction.
class FileReaderAt : public ReaderAt {
 public:
  // Opens path read-only; the error is "open PATH: reason".
  static base::Result<FileReaderAt> Open(const std::string& path);
  FileReaderAt(FileReaderAt&&) noexcept = default;
  FileReaderAt& operator=(FileReaderAt&&) = delete;

  base::Result<std::size_t> ReadAt(char* buf, std::size_t n, int64_t off) const override;
  // The file's size; the error is "stat PATH: reason".
  base::Result<int64_t> size() const;

 private:
  FileReaderAt(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  base::Fd fd_;
  std::string path_;
};

}  // namespace orvo::transcode
