#include "logbuf/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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

void RotatingFile::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  if (fd_ < 0 && !openLocked()) return;
  if (size_ + line.size() > MaxFileBytes) {
    rotateLocked();
    if (fd_ < 0) return;
  }
  writeLocked(line);
}

void RotatingFile::Close() {
  std::lock_guard lock(mu_);
  closeLocked();
}

bool RotatingFile::openLocked() {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return false;
  struct stat st {};
  size_ = ::fstat(fd_, &st) == 0 ? uint64_t(st.st_size) : 0;
  bannerLocked();
  return true;
}

void RotatingFile::bannerLocked() {
  if (!banner_) return;
  auto now = std::chrono::system_clock::now();
  std::string buf;
  for (const std::string& line : banner_()) {
    buf.clear();
    AppendLine(buf, now, component_, base::level::Info, "", line, {}, "", nullptr);
    writeLocked(buf);
  }
}

void RotatingFile::rotateLocked() {
  closeLocked();
  for (int gen = FileGenerations - 1; gen >= 1; --gen) {
    std::string from = path_ + "." + std::to_string(gen);
    std::string to = path_ + "." + std::to_string(gen + 1);
    std::rename(from.c_str(), to.c_str());
  }
  std::rename(path_.c_str(), (path_ + ".1").c_str());
  openLocked();
}

void RotatingFile::closeLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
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
