/*
 * Appends log lines to one file under a mutex and shifts it to numbered generations when the next
 * line would not fit. Single lines and drop notes both go through WriteLines, which opens the file
 * if needed, gathers lines into runs and rotates between runs. Methods ending in Locked expect the
 * caller to hold mu_. size_ follows the file's length from its opening on, banner included, so the
 * limit is checked without a system call per line.
 */
#include "logbuf/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <vector>

#include "base/log.h"
#include "logbuf/line.h"

namespace orvo::logbuf {

RotatingFile::RotatingFile(std::string path, std::string component, Banner banner)
    : path_(std::move(path)), component_(std::move(component)), banner_(std::move(banner)) {}

RotatingFile::~RotatingFile() { Close(); }

bool RotatingFile::Open() {
  std::lock_guard lock(mu_);
  return fd_ >= 0 || openLocked();
}

void RotatingFile::Write(std::string_view line) { WriteLines({&line, 1}); }

void RotatingFile::WriteLines(std::span<const std::string_view> lines) {
  std::lock_guard lock(mu_);
  // A failed open drops these lines; the next call tries again.
  if (fd_ < 0 && !openLocked()) return;
  // Runs of lines that fit before the next rotation go out in one gathered write.
  std::size_t from = 0;
  uint64_t runBytes = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // With size_ at 10485700, lines of 50 and 40 bytes give 10485750, which fits, and 10485790,
    // which does not: the first is written, then the second starts the new file. A line above the
    // limit by itself is not split.
    if (size_ + runBytes + lines[i].size() <= MaxFileBytes) {
      runBytes += lines[i].size();
      continue;
    }
    writeGatheredLocked(lines.subspan(from, i - from));
    from = i;
    runBytes = lines[i].size();
    rotateLocked();
    if (fd_ < 0) return;
  }
  writeGatheredLocked(lines.subspan(from));
}

void RotatingFile::WriteDropped(uint64_t count) {
  std::string note;
  base::LogRecord record{std::chrono::system_clock::now(),
                         base::level::Warn,
                         "Log lines dropped while the disk did not keep up",
                         {base::Attr("dropped", int64_t(count))}};
  // No lock is held here, because Write takes mu_ and a thread must not lock a std::mutex twice.
  AppendLine(note, record.time, component_, record.level, "", record.message, {}, "", &record);
  Write(note);
}

void RotatingFile::Close() {
  std::lock_guard lock(mu_);
  closeLocked();
}

bool RotatingFile::openLocked() {
  fd_ = base::Fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd_ < 0) return false;
  struct stat st {};
  // An existing file is appended to, so its present length counts towards the limit. This comes
  // before the banner, whose writes add to size_.
  size_ = ::fstat(fd_, &st) == 0 ? uint64_t(st.st_size) : 0;
  bannerLocked();
  return true;
}

void RotatingFile::bannerLocked() {
  if (!banner_) return;
  auto now = std::chrono::system_clock::now();
  std::string buf;
  // banner_ runs with mu_ held, so it must not call Write or Close on this object.
  for (const std::string& line : banner_()) {
    buf.clear();
    AppendLine(buf, now, component_, base::level::Info, "", line, {}, "", nullptr);
    writeLocked(buf);
  }
}

void RotatingFile::rotateLocked() {
  closeLocked();
  // Goes from the oldest down, so no rename overwrites a generation that has yet to move: .4
  // replaces .5, then .3 becomes .4. A missing generation only makes its own rename fail.
  for (int gen = FileGenerations - 1; gen >= 1; --gen) {
    std::string from = path_ + "." + std::to_string(gen);
    std::string to = path_ + "." + std::to_string(gen + 1);
    std::rename(from.c_str(), to.c_str());
  }
  std::rename(path_.c_str(), (path_ + ".1").c_str());
  openLocked();
}

void RotatingFile::closeLocked() { fd_ = base::Fd(); }

void RotatingFile::writeGatheredLocked(std::span<const std::string_view> lines) {
  std::vector<iovec> parts;
  parts.reserve(std::min<std::size_t>(lines.size(), IOV_MAX));
  while (!lines.empty()) {
    parts.clear();
    std::size_t want = 0;
    // writev refuses more than IOV_MAX parts, so a longer run takes several calls.
    for (std::size_t i = 0; i < lines.size() && parts.size() < IOV_MAX; ++i) {
      parts.push_back({const_cast<char*>(lines[i].data()), lines[i].size()});
      want += lines[i].size();
    }
    std::size_t count = parts.size();
    ssize_t n;
    do n = ::writev(fd_, parts.data(), int(count));
    while (n < 0 && errno == EINTR);
    if (n <= 0) return;
    size_ += uint64_t(n);
    if (std::size_t(n) == want) {
      lines = lines.subspan(count);
      continue;
    }
    // A short write: finish the line it stopped in, then go on from the next one.
    std::size_t done = std::size_t(n), i = 0;
    while (done >= lines[i].size()) done -= lines[i++].size();
    // With lines of 10, 20 and 30 bytes and n = 15, i is 1 and done is 5: the other 15 bytes of
    // the second line go out here, and the third is gathered next.
    if (!writeLocked(lines[i].substr(done))) return;
    lines = lines.subspan(i + 1);
  }
}

bool RotatingFile::writeLocked(std::string_view data) {
  // Short writes are finished; an error drops the rest. The size counts what reached the file.
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += std::size_t(n);
  }
  size_ += done;
  return done == data.size();
}

}  // namespace orvo::logbuf
