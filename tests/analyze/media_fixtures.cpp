#include "media_fixtures.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

extern char** environ;

namespace orvo::testmedia {

int RunCommand(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
