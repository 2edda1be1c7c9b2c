// Descriptors: one with an owner, closed when the owner goes, and the path one reached.
#pragma once

#include <unistd.h>

#include <array>
#include <climits>
#include <string>
#include <utility>

namespace orvo::base {

class Fd {
 public:
  Fd() = default;
  // Takes over fd; a negative one (a failed open) owns nothing.
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }

  // The number, for the system calls that take one; it stays owned here. Compare it with 0 to
  // ask whether it is open: a descriptor is never a truth value (0 is one, -1 is none).
  operator int() const { return fd_; }
  explicit operator bool() const = delete;
  // Gives the descriptor up to the caller, owning none afterwards.
  int Release() { return std::exchange(fd_, -1); }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd_ = -1;
};

// The path an open descriptor reached, every link resolved, as the kernel tells it; empty when
// it does not.
inline std::string DescriptorPath(int fd) {
  std::array<char, PATH_MAX> buf{};
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  return std::string(buf.data(), std::size_t(n));
}

}  // namespace orvo::base
