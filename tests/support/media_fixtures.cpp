/*
 * Makes test media by running ffmpeg or a script as child processes, and keeps the results in the
 * build tree so that later callers copy instead of encoding. Both caches name an entry by a hash
 * of what it is made from, build it under a temporary name while holding a file lock, and rename
 * it into place when it is done. The script's set goes by the script's text, a single file by the
 * caller's key and the identity of ffmpeg. The children all start through one spawn helper, which
 * redirects their standard streams or lets them inherit ours.
 */
#include "media_fixtures.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

extern char** environ;

namespace orvo::testmedia {

namespace {

// Starts argv with its standard input, output and error on inFd, outFd and errFd (-1: inherited);
// -1 when it could not start.
pid_t Spawn(const std::vector<std::string>& argv, int inFd, int outFd, int errFd) {
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the call; the cast only fits the C signature.
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  // The duplicate loses the close-on-exec flag, so a descriptor opened with that flag reaches the
  // child as its standard stream and under no other number.
  if (inFd >= 0) ::posix_spawn_file_actions_adddup2(&actions, inFd, STDIN_FILENO);
  if (outFd >= 0) ::posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  if (errFd >= 0) ::posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
  pid_t pid;
  // The call returns an error number instead of setting errno, so 0 is the only success.
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Retries when a signal interrupts the wait. A child killed by a signal has no exit status and
// gives -1, which no real status (0 to 255) can equal.
int Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Everything readable from fd until its end.
std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, std::size_t(n));
  }
  return out;
}

}  // namespace

// Inputs 0 and 1 are the picture (80 + 20 s), 2 and 3 the sound (22 + 78 s), each pair joined to
// 100 s. n shifts the pitch and phase of the episode's own tune: n = 2 gives 600+74 as the base
// and 2 as the phase. The shared tune has no n in it, so it is the same in every episode that asks
// for it.
bool MakeEpisode(const std::string& path, int n, bool sharedIntro, bool chapters) {
  std::string own = "aevalsrc=sin(2*PI*t*(600+" + std::to_string(n * 37) + "+250*sin(1.3*t+" + std::to_string(n) +
                    ")+90*sin(3.1*t))):s=22050:d=";
  std::string tune = sharedIntro ? "aevalsrc=sin(2*PI*t*(300+200*sin(0.7*t)+150*sin(1.9*t))):s=22050:d=22" : own + "22";
  std::vector<std::string> argv{"ffmpeg",
                                "-nostdin",
                                "-v",
                                "error",
                                "-y",
                                "-f",
                                "lavfi",
                                "-i",
                                "testsrc=size=64x36:rate=5:duration=80",
                                "-f",
                                "lavfi",
                                "-i",
                                "color=black:size=64x36:rate=5:duration=20",
                                "-f",
                                "lavfi",
                                "-i",
                                tune,
                                "-f",
                                "lavfi",
                                "-i",
                                own + "78"};
  const std::string metaText =
      ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=40000\ntitle=One\n"
      "[CHAPTER]\nTIMEBASE=1/1000\nSTART=40000\nEND=100000\ntitle=Two\n";
  // Stands in the cache key for the chapter file, whose real name is known only once MakeCached
  // hands out the output path. The chapter text itself joins the key below, so changing it makes a
  // new file.
  constexpr const char* metaArg = "@chapters@";
  if (chapters) argv.insert(argv.end(), {"-i", metaArg});
  argv.insert(argv.end(), {"-filter_complex", "[0:v][1:v]concat=n=2:v=1:a=0[v];[2:a][3:a]concat=n=2:v=0:a=1[a]", "-map",
                           "[v]", "-map", "[a]"});
  // Inputs count from 0 and four generated sources come first, so the chapter file is input 4.
  if (chapters) argv.insert(argv.end(), {"-map_chapters", "4"});
  argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-crf", "45", "-g", "10", "-c:a", "aac", "-b:a",
                           "48k", "-metadata", "title=t" + std::to_string(n)});
  std::string key;
  for (const std::string& a : argv) key += a + "\n";
  if (chapters) key += metaText;
  // Neither the copy out of the cache nor a direct make creates the folder.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  return MakeCached(path, key, [&](const std::string& out) {
    std::vector<std::string> args = argv;
    std::string meta = out + ".chapters";
    if (chapters) {
      // The temporary stream closes at the end of the statement, so the text is in the file before
      // ffmpeg starts.
      std::ofstream(meta) << metaText;
      std::replace(args.begin(), args.end(), std::string(metaArg), meta);
    }
    args.push_back(out);
    bool ok = RunCommand(args) == 0;
    if (chapters) std::filesystem::remove(meta);
    return ok;
  });
}

int RunCommand(const std::vector<std::string>& argv) {
  pid_t pid = Spawn(argv, -1, -1, -1);
  return pid < 0 ? -1 : Wait(pid);
}

// Segments can only be cut at key frames: at 25 fps, 50 frames last 2 s and match the segment
// time, while sources at other rates give segments of other lengths. Each call encodes anew,
// without the cache.
int MakeFmp4Rendition(const std::string& dir, std::string_view videoSource, std::string_view audioSource) {
  return RunCommand({"ffmpeg",
                     "-nostdin",
                     "-hide_banner",
                     "-v",
                     "error",
                     "-y",
                     "-f",
                     "lavfi",
                     "-i",
                     std::string(videoSource),
                     "-f",
                     "lavfi",
                     "-i",
                     std::string(audioSource),
                     "-c:v",
                     "libx264",
                     "-preset",
                     "ultrafast",
                     "-g",
                     "50",
                     "-c:a",
                     "aac",
                     "-f",
                     "hls",
                     "-hls_segment_type",
                     "fmp4",
                     "-hls_time",
                     "2",
                     "-hls_playlist_type",
                     "vod",
                     "-hls_fmp4_init_filename",
                     "init.mp4",
                     "-hls_segment_filename",
                     dir + "/seg-%d.m4s",
                     dir + "/out.m3u8"});
}

Captured CaptureCommand(const std::vector<std::string>& argv, std::string_view input) {
  Captured c;
  int fds[2];
  // Standard input and error are anonymous files, so no stream can block the child while
  // another is read.
  int inFile = ::memfd_create("stdin", MFD_CLOEXEC);
  int errFile = ::memfd_create("stderr", MFD_CLOEXEC);
  // The child shares this file offset, so it must go back to the start or the child would read
  // nothing. A short write counts as a failure.
  bool inputWritten = inFile >= 0 && ::write(inFile, input.data(), input.size()) == ssize_t(input.size()) &&
                      ::lseek(inFile, 0, SEEK_SET) == 0;
  // The pipe is tried last, so on this path there are no pipe ends to close.
  if (!inputWritten || errFile < 0 || ::pipe2(fds, O_CLOEXEC) != 0) {
    if (inFile >= 0) ::close(inFile);
    if (errFile >= 0) ::close(errFile);
    return c;
  }
  pid_t pid = Spawn(argv, inFile, fds[1], errFile);
  ::close(inFile);
  ::close(fds[1]);
  // Our copy of the write end is closed by now, else this read would never reach the end. Reading
  // comes before the wait because a child that fills the pipe would block and not exit. If the
  // spawn failed, the read ends at once and the status stays -1.
  c.out = ReadAll(fds[0]);
  ::close(fds[0]);
  if (pid >= 0) c.status = Wait(pid);
  ::lseek(errFile, 0, SEEK_SET);
  // The child's writes moved the shared offset, hence the seek back before reading.
  c.err = ReadAll(errFile);
  ::close(errFile);
  return c;
}

std::optional<std::string> CommandOutput(const std::vector<std::string>& argv) {
  Captured c = CaptureCommand(argv);
  if (c.status != 0) return std::nullopt;
  return std::move(c.out);
}

namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The build tree's made set for this text of the script, made under an exclusive lock when it is
// missing; an error text when the script failed.
std::string madeSet(const std::string& script, fs::path& made) {
  fs::path root = fs::path(ORVO_BINARY_DIR) / "test-media";
  std::error_code ec;
  fs::create_directories(root, ec);
  // An edited script hashes to another folder, so its set is made afresh beside the old one.
  made = root / std::to_string(std::hash<std::string>{}(readText(script)));
  FileLock lock((root / ".lock").string());
  if (!lock.held()) return "cannot lock " + root.string();
  std::string err;
  // Checked under the lock, so a process that waited for another's run finds the set and skips its
  // own. What a broken run left behind is cleared first.
  if (!fs::exists(made / ".complete")) {
    fs::path work = made.string() + ".tmp";
    fs::remove_all(work, ec);
    fs::remove_all(made, ec);
    fs::create_directories(work, ec);
    if (int rc = RunCommand({"bash", script, work.string()}); rc != 0) {
      err = "make-test-media.sh failed with status " + std::to_string(rc);
    } else {
      // Written before the rename, so the marker appears under the final name together with the
      // whole set.
      std::ofstream(work / ".complete") << "made by " << script << "\n";
      fs::rename(work, made, ec);
      if (ec) err = "cannot keep the made set: " + ec.message();
    }
  }
  return err;
}

// The identity of the ffmpeg the search path finds: its path, size and change time.
std::string ffmpegIdentity() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    fs::path candidate = fs::path(std::string(dirs.substr(0, colon))) / "ffmpeg";
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate.string() + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
             std::to_string(st.st_ctim.tv_nsec);
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return "no ffmpeg";
}

}  // namespace

// Blocks until the other holder lets go. The lock belongs to this opening of the file, so two
// FileLocks in one process exclude each other too. Close-on-exec keeps a child from inheriting the
// descriptor and holding the lock past our close.
FileLock::FileLock(const std::string& file) : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
  if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// Closing releases the lock. The file stays, since removing it would let one process lock a new
// file while another waits on the old one.
FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool MakeCached(const std::string& path, const std::string& key, const std::function<bool(const std::string&)>& make) {
  fs::path root = fs::path(ORVO_BINARY_DIR) / "test-media" / "made";
  std::error_code ec;
  fs::create_directories(root, ec);
  std::string name =
      std::to_string(std::hash<std::string>{}(ffmpegIdentity() + "\n" + key)) + fs::path(path).extension().string();
  fs::path kept = root / name;
  {
    // One lock per key, so that unrelated files are made side by side.
    FileLock lock((root / (name + ".lock")).string());
    // Without the lock the cache is left alone and the file is made directly at its destination.
    if (!lock.held()) return make(path);
    if (!fs::exists(kept)) {
      // The extension is repeated at the end because ffmpeg picks the container from it: 7.mp4 is
      // made as 7.mp4.tmp.mp4.
      fs::path work = root / (name + ".tmp" + fs::path(path).extension().string());
      fs::remove(work, ec);
      if (!make(work.string())) {
        fs::remove(work, ec);
        return false;
      }
      fs::rename(work, kept, ec);
      if (ec) return false;
    }
  }
  // Needs no lock, as a kept file is not written again after its rename. Callers get a copy, so
  // changing theirs leaves the cache as it was.
  fs::copy_file(kept, path, fs::copy_options::overwrite_existing, ec);
  return !ec;
}

MediaSet::MediaSet() {
  fs::path made;
  error_ = madeSet(std::string(ORVO_SOURCE_DIR) + "/tools/make-test-media.sh", made);
  if (!error_.empty()) return;
  auto copied = [&](const char* name) {
    std::error_code ec;
    if (!fs::exists(made / name)) return std::string();
    std::string p = dir_.file(name);
    fs::copy_file(made / name, p, ec);
    return ec ? std::string() : p;
  };
  mp4 = copied("movie.mp4");
  hdr10 = copied("hdr10.mkv");
  // Only a missing movie.mp4 is an error; a missing hdr10.mkv just leaves its path empty.
  if (mp4.empty()) error_ = "make-test-media.sh made no movie.mp4";
}

}  // namespace orvo::testmedia
