/*
 * Runs external commands for the tests and generates the media they read. One starter launches the
 * child: a plain run lets it inherit the standard streams and gives back its status, while a
 * capturing run feeds it input and collects output and errors. The media set runs a shell script
 * in its constructor and then holds paths or an error text, which has to be checked before the
 * paths are used.
 */
#include "media_fixtures.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

extern char** environ;

namespace orvo::testmedia {

namespace {

// Starts argv with its standard input, output and error on inFd, outFd and errFd (-1: inherited);
// -1 when it could not start.
pid_t Spawn(const std::vector<std::string>& argv, int inFd, int outFd, int errFd) {
  // posix_spawnp wants a null-terminated array of mutable pointers. They point into argv's
  // strings, which outlive the call; argv needs at least the program name.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  // The duplicate made by dup2 does not carry the close-on-exec flag, so the child keeps its
  // standard streams while the originals close at exec.
  if (inFd >= 0) ::posix_spawn_file_actions_adddup2(&actions, inFd, STDIN_FILENO);
  if (outFd >= 0) ::posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  if (errFd >= 0) ::posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
  pid_t pid;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Gives the exit status, or -1 when a signal ended the child or the wait failed. An interrupted
// wait is repeated.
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

int RunCommand(const std::vector<std::string>& argv) {
  pid_t pid = Spawn(argv, -1, -1, -1);
  return pid < 0 ? -1 : Wait(pid);
}

Captured CaptureCommand(const std::vector<std::string>& argv, std::string_view input) {
  Captured c;
  int fds[2];
  // Standard input and error are anonymous files, so no stream can block the child while
  // another is read.
  int inFile = ::memfd_create("stdin", MFD_CLOEXEC);
  int errFile = ::memfd_create("stderr", MFD_CLOEXEC);
  // The child shares this file's offset, so without the rewind it would start reading at the end
  // and see no input.
  bool inputWritten = inFile >= 0 && ::write(inFile, input.data(), input.size()) == ssize_t(input.size()) &&
                      ::lseek(inFile, 0, SEEK_SET) == 0;
  if (!inputWritten || errFile < 0 || ::pipe2(fds, O_CLOEXEC) != 0) {
    if (inFile >= 0) ::close(inFile);
    if (errFile >= 0) ::close(errFile);
    return c;
  }
  pid_t pid = Spawn(argv, inFile, fds[1], errFile);
  ::close(inFile);
  ::close(fds[1]);
  // The read ends when the last write end is closed, which is why the parent closed its own first.
  // Waiting before reading could hang, as a child blocked on a full pipe does not exit.
  c.out = ReadAll(fds[0]);
  ::close(fds[0]);
  if (pid >= 0) c.status = Wait(pid);
  ::lseek(errFile, 0, SEEK_SET);
  c.err = ReadAll(errFile);
  ::close(errFile);
  return c;
}

std::optional<std::string> CommandOutput(const std::vector<std::string>& argv) {
  Captured c = CaptureCommand(argv);
  if (c.status != 0) return std::nullopt;
  return std::move(c.out);
}

MediaSet::MediaSet() {
  std::string script = std::string(ORVO_SOURCE_DIR) + "/tools/make-test-media.sh";
  if (int rc = RunCommand({"bash", script, dir_.path().string()}); rc != 0) {
    error_ = "make-test-media.sh failed with status " + std::to_string(rc);
    return;
  }
  // An empty path marks a file the script did not make. Only movie.mp4 is required; tests that
  // need hdr10.mkv skip when its path is empty.
  auto present = [&](const char* name) {
    std::string p = dir_.file(name);
    return std::filesystem::exists(p) ? p : std::string();
  };
  mp4 = present("movie.mp4");
  hdr10 = present("hdr10.mkv");
  if (mp4.empty()) error_ = "make-test-media.sh made no movie.mp4";
}

}  // namespace orvo::testmedia
