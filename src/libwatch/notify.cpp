#include "libwatch/notify.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvo::libwatch {

namespace {

constexpr uint32_t WatchMask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_ONLYDIR;

base::Error sysError(std::string_view what, int err) {
  return base::Error(std::string(what) + ": " + std::strerror(err), nullptr, err);
}

uint8_t flagsOf(uint32_t mask) {
  uint8_t f = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) f |= Created;
  if (mask & IN_MODIFY) f |= Written;
  if (mask & IN_DELETE) f |= Removed;
  if (mask & IN_MOVED_FROM) f |= MovedAway;
  if (mask & IN_ATTRIB) f |= Attributes;
  return f;
}

}  // namespace

std::string ChangeText(uint8_t flags) {
  static constexpr std::pair<Change, const char*> names[] = {
      {Created, "CREATE"}, {Written, "WRITE"}, {Removed, "REMOVE"}, {MovedAway, "RENAME"}, {Attributes, "CHMOD"}};
  std::string out;
  for (auto [bit, name] : names) {
    if (!(flags & bit)) continue;
    if (!out.empty()) out += "|";
    out += name;
  }
  return out;
}

base::Result<std::unique_ptr<Notifier>> Notifier::Create() {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return base::Fail(sysError("inotify_init1", errno));
  int closeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (closeFd < 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(sysError("eventfd", err));
  }
  return std::unique_ptr<Notifier>(new Notifier(fd, closeFd));
}

Notifier::~Notifier() {
  ::close(fd_);
  ::close(closeFd_);
}

base::Result<void> Notifier::Add(const std::string& dir) {
  int wd = ::inotify_add_watch(fd_, dir.c_str(), WatchMask);
  if (wd < 0) return base::Fail(sysError("inotify_add_watch " + dir, errno));
  std::lock_guard lock(mu_);
  dirs_[wd] = dir;
  return {};
}

std::string Notifier::dirOf(int wd) {
  std::lock_guard lock(mu_);
  auto it = dirs_.find(wd);
  return it == dirs_.end() ? std::string() : it->second;
}

void Notifier::Read(const std::function<void(const NotifyEvent&)>& onEvent,
                    const std::function<void(const base::Error&)>& onError) {
  alignas(inotify_event) char buf[64 * 1024];
  pollfd fds[2] = {{fd_, POLLIN, 0}, {closeFd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      onError(sysError("poll", errno));
      return;
    }
    if (fds[1].revents) return;
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      onError(sysError("read inotify", errno));
      return;
    }
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += ssize_t(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        onError(base::Error::Of(ErrOverflow));
        continue;
      }
      if (ev->mask & IN_IGNORED) {
        std::lock_guard lock(mu_);
        dirs_.erase(ev->wd);
        continue;
      }
      uint8_t flags = flagsOf(ev->mask);
      std::string dir = dirOf(ev->wd);
      if (!flags || dir.empty()) continue;
      std::string path = dir;
      if (ev->len > 0 && ev->name[0] != '\0') path += "/" + std::string(ev->name);
      onEvent(NotifyEvent{std::move(path), flags});
    }
  }
}

void Notifier::Close() {
  uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(closeFd_, &one, sizeof one);
}

}  // namespace orvo::libwatch
