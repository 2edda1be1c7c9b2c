#include "media_fixtures.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

extern char** environ;

namespace orvo::testmedia {

namespace {

// Starts argv with its standard output on outFd (-1: inherited); -1 when it could not start.
pid_t Spawn(const std::vector<std::string>& argv, int outFd) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (outFd >= 0) ::posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  pid_t pid;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int RunCommand(const std::vector<std::string>& argv) {
  pid_t pid = Spawn(argv, -1);
  return pid < 0 ? -1 : Wait(pid);
}

std::optional<std::string> CommandOutput(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  pid_t pid = Spawn(argv, fds[1]);
  ::close(fds[1]);
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, std::size_t(n));
  }
  ::close(fds[0]);
  if (pid < 0 || Wait(pid) != 0) return std::nullopt;
  return out;
}

MediaSet::MediaSet() {
  std::string script = std::string(ORVO_SOURCE_DIR) + "/tools/make-test-media.sh";
  if (int rc = RunCommand({"bash", script, dir_.path().string()}); rc != 0) {
    error_ = "make-test-media.sh failed with status " + std::to_string(rc);
    return;
  }
  auto present = [&](const char* name) {
    std::string p = dir_.file(name);
    return std::filesystem::exists(p) ? p : std::string();
  };
  mp4 = present("movie.mp4");
  hdr10 = present("hdr10.mkv");
  if (mp4.empty()) error_ = "make-test-media.sh made no movie.mp4";
}

}  // namespace orvo::testmedia
