/*
 * Turns inotify events and mount table changes into NotifyEvents. Add maps each kernel watch
 * descriptor to its directory in dirs_, and Read, which blocks in a loop, uses that map to name
 * the directory of an event. The map is shared under mu_, so watches can be added, listed and
 * removed while Read runs on another thread. Close wakes Read through an eventfd and makes it
 * return.
 */
#include "libwatch/notify.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvo::libwatch {

namespace {

constexpr uint32_t WatchMask =
    IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_ONLYDIR;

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
  if (mask & IN_IGNORED) f |= Lost;
  if (mask & IN_MOVE_SELF) f |= MovedSelf;
  return f;
}

}  // namespace

std::string ChangeText(uint8_t flags) {
  static constexpr std::pair<Change, const char*> names[] = {
      {Created, "CREATE"},   {Written, "WRITE"}, {Removed, "REMOVE"}, {MovedAway, "RENAME"},
      {Attributes, "CHMOD"}, {Lost, "LOST"},     {Mounts, "MOUNTS"},  {MovedSelf, "MOVE_SELF"}};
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
  // Without the mount table (no /proc) mounts go unnoticed until a later check.
  int mountsFd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  return std::unique_ptr<Notifier>(new Notifier(fd, closeFd, mountsFd));
}

base::Result<int> Notifier::Add(const std::string& dir) {
  int wd = ::inotify_add_watch(fd_, dir.c_str(), WatchMask);
  if (wd < 0) return base::Fail(sysError("inotify_add_watch " + dir, errno));
  std::lock_guard lock(mu_);
  // A directory already watched gives the same descriptor again, so the newer path replaces the
  // older.
  dirs_[wd] = dir;
  return wd;
}

std::vector<std::pair<int, std::string>> Notifier::WatchesUnder(const std::string& root) {
  // The trailing slash keeps /media/tv from matching /media/tv2.
  std::string prefix = root == "/" ? root : root + "/";
  std::vector<std::pair<int, std::string>> out;
  std::lock_guard lock(mu_);
  for (const auto& [wd, dir] : dirs_)
    if (dir == root || dir.starts_with(prefix)) out.emplace_back(wd, dir);
  return out;
}

// Forgets the directory first, so the IN_IGNORED that follows finds no path in Read and is not
// reported as Lost.
void Notifier::Remove(int wd) {
  {
    std::lock_guard lock(mu_);
    dirs_.erase(wd);
  }
  // A watch the kernel already ended answers EINVAL, which changes nothing.
  ::inotify_rm_watch(fd_, wd);
}

std::size_t Notifier::Count() {
  std::lock_guard lock(mu_);
  return dirs_.size();
}

std::string Notifier::dirOf(int wd) {
  std::lock_guard lock(mu_);
  auto it = dirs_.find(wd);
  return it == dirs_.end() ? std::string() : it->second;
}

void Notifier::Read(const std::function<void(const NotifyEvent&)>& onEvent,
                    const std::function<void(const base::Error&)>& onError) {
  alignas(inotify_event) char buf[64 * 1024];
  // The mount table always polls readable; a change shows as a priority event.
  pollfd fds[3] = {{fd_, POLLIN, 0}, {closeFd_, POLLIN, 0}, {mountsFd_, POLLPRI, 0}};
  for (;;) {
    // Without a mount table the third entry is left out and its revents stay 0.
    if (::poll(fds, mountsFd_ >= 0 ? 3 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      onError(sysError("poll", errno));
      return;
    }
    // Tested before the events, so any still queued are dropped on closing.
    if (fds[1].revents) return;
    if (fds[2].revents & (POLLPRI | POLLERR)) onEvent(NotifyEvent{"", Mounts});
    if (!(fds[0].revents & POLLIN)) continue;
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      onError(sysError("read inotify", errno));
      return;
    }
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      // Records vary in length: a 16-byte header and a name field of 16 make a step of 32.
      off += ssize_t(sizeof(inotify_event) + ev->len);
      // The queue lost events; this is reported but, unlike a failed poll or read, does not end
      // the loop.
      if (ev->mask & IN_Q_OVERFLOW) {
        onError(base::Error::Of(ErrOverflow));
        continue;
      }
      uint8_t flags = flagsOf(ev->mask);
      // Looked up before IN_IGNORED erases the entry, or Lost would have no path.
      std::string dir = dirOf(ev->wd);
      if (ev->mask & IN_IGNORED) {
        std::lock_guard lock(mu_);
        dirs_.erase(ev->wd);
      }
      if (!flags || dir.empty()) continue;
      std::string path = dir;
      if (ev->len > 0 && ev->name[0] != '\0') path += "/" + std::string(ev->name);
      // Called without mu_ held, so the handler can call Add, Remove or WatchesUnder.
      onEvent(NotifyEvent{std::move(path), flags});
    }
  }
}

void Notifier::Close() {
  // Never read back, the eventfd stays readable, so a Close before Read starts also ends it.
  uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(closeFd_, &one, sizeof one);
}

}  // namespace orvo::libwatch
