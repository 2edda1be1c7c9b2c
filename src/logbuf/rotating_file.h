// One component's log file: appended to, rotated before a line would take it past 10 MiB with
// five older generations (".1" newest to ".5"), created with mode 0600, and headed by the
// banner lines each time it is opened.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "logbuf/line_sink.h"

namespace orvo::logbuf {

// The lines written at the head of each opened log file.
using Banner = std::function<std::vector<std::string>()>;

inline constexpr uint64_t MaxFileBytes = 10485760;
inline constexpr int FileGenerations = 5;

class RotatingFile final : public LineSink {
 public:
  RotatingFile(std::string path, std::string component, Banner banner);
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;
  ~RotatingFile() override;

  // Opens the file now unless it is open; false when it cannot be opened.
  bool Open();
  // Appends one complete line; failures drop it silently. Opens (again) when closed.
  void Write(std::string_view line);
  // Appends complete lines in order with as few system calls as the rotation allows; the same
  // rules as Write for each line.
  void WriteLines(std::span<const std::string_view> lines) override;
  // A WARN line of the file's component saying that count lines were dropped while the disk
  // did not keep up.
  void WriteDropped(uint64_t count) override;
  // Closes the file; a later Write opens it again.
  void Close();

  const std::string& Path() const { return path_; }
  const std::string& Component() const { return component_; }

 private:
  bool openLocked();
  void bannerLocked();
  void rotateLocked();
  void closeLocked();
  bool writeLocked(std::string_view data);
  void writeGatheredLocked(std::span<const std::string_view> lines);

  std::mutex mu_;
  const std::string path_;
  const std::string component_;
  const Banner banner_;
  base::Fd fd_;
  uint64_t size_ = 0;
};

}  // namespace orvo::logbuf
