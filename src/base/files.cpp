/*
 * Wraps POSIX file calls so that a failure comes back as a Result naming the path. WriteFileAtomic
 * builds the new content under a temporary name in the same folder, and only a complete, synced
 * file takes the real name; SyncDir then makes the rename durable, as it does for new folders in
 * MkdirAll. MkdirAll and MakeDirs walk a path from its top down and check at the end that a folder
 * stands there.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "base/library_file.h"
#include "base/paths.h"

namespace orvo::base {

std::string ErrnoText(int err) { return std::strerror(err); }

Error PathError(std::string_view op, const std::filesystem::path& p, int err) {
  return Error(std::string(op) + " " + p.string() + ": " + ErrnoText(err), nullptr, err);
}

namespace {

std::string TempSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return ".tmp-" + std::to_string(rng() % 1000000000ULL);
}

}  // namespace

Result<void> SyncDir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", dir, errno));
  int rc = ::fsync(fd);
  // close may overwrite errno, so the reason for a failed fsync is kept first.
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(PathError("sync", dir, err));
  return {};
}

Result<void> MkdirAll(std::string_view dir, mode_t mode, bool syncNew) {
  std::string clean = CleanPath(dir);
  // Starts at 1 so that the leading slash of an absolute path gives no empty prefix: "/a/b" yields
  // "/a" at 2 and "/a/b" at 4.
  for (std::size_t pos = 1; pos <= clean.size(); ++pos) {
    if (pos != clean.size() && clean[pos] != '/') continue;
    std::string prefix = clean.substr(0, pos);
    if (::mkdir(prefix.c_str(), mode) == 0) {
      if (syncNew) {
        if (auto r = SyncDir(PathDir(prefix)); !r) return r;
      }
      continue;
    }
    if (errno == EEXIST) continue;
    return Fail(PathError("mkdir", prefix, errno));
  }
  // EEXIST above also covers a plain file, so the end result is checked here; stat follows links,
  // so a link to a folder passes.
  struct stat st {};
  if (::stat(clean.c_str(), &st) != 0) return Fail(PathError("stat", clean, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(PathError("mkdir", clean, ENOTDIR));
  return {};
}

Result<void> WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  std::filesystem::path tmp = path;
  tmp += TempSuffix();
  // O_EXCL makes a clash of temporary names fail instead of writing into another writer's file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Fail(PathError("open", tmp, errno));
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(PathError(op, path, err));
  };
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);  // the umask must not widen or narrow it
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += std::size_t(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  // The fail helper is not used from here on, since it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(PathError("close", path, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(PathError("rename", path, err));
  }
  // The new file already stands under path here, so an error now means only that its survival of a
  // crash is unconfirmed. A bare name such as "x" has an empty parent, which open would refuse,
  // hence ".".
  auto parent = path.parent_path();
  return SyncDir(parent.empty() ? std::filesystem::path(".") : parent);
}

Result<void> MakeDirs(const std::filesystem::path& dir, mode_t mode) {
  std::filesystem::path sofar;
  for (const auto& part : dir) {
    if (part.empty()) continue;
    sofar /= part;
    if (::mkdir(sofar.c_str(), mode) == 0) {
      // The umask cuts the mode given to mkdir but not the one given to chmod; folders that were
      // there before keep their mode.
      if (::chmod(sofar.c_str(), mode) != 0) return Fail(PathError("chmod", sofar, errno));
    } else if (errno != EEXIST) {
      return Fail(PathError("mkdir", sofar, errno));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(PathError("mkdir", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(PathError("mkdir", dir, ENOTDIR));
  return {};
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, std::size_t(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> ReadFileCapped(std::string_view path, int64_t limit) {
  std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail("open " + p + ": " + ErrnoText(errno));
  struct stat st;
  Result<std::string> out = Fail(p + " is no regular file");
  // The check is made on the open descriptor, so it concerns the very file that ReadCapped then
  // reads, even if the name is replaced meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) out = ReadCapped(fd, p, limit);
  ::close(fd);
  return out;
}

}  // namespace orvo::base
