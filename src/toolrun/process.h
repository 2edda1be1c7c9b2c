// Child processes: a spawner thread that forks every child (so the parent-death signal ties
// children to the server's life, not to a short-lived request thread), the child handle with
// process-group signals, and a supervisor that pumps a child's pipes until it ends, killing it
// when its context ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orvo::toolrun {

// The program a bare name resolves to on the search path (a name holding "/" is taken as is).
base::Result<std::string> LookPath(std::string_view name);

// How a child ended.
struct ExitStatus {
  int code = -1;   // exit status when it exited
  int signal = 0;  // the signal that ended it, else 0
  bool Ok() const { return signal == 0 && code == 0; }
  // "exit status 3" or "signal: killed"; empty for a clean exit.
  std::string Text() const;
};

// What to start. The program is a path or a bare name looked up on the search path.
struct SpawnSpec {
  std::vector<std::string> argv;                // program first
  std::optional<std::vector<std::string>> env;  // whole environment; absent: the server's own
  int stdinFd = -1;                             // -1: /dev/null
  int stdoutFd = -1;
  int stderrFd = -1;
  bool newProcessGroup = false;  // the child leads a group of its own
  std::optional<int> niceValue;  // scheduling priority set before the program runs
  // Descriptors (above the standard three) this child alone keeps open at their own numbers, so
  // that it may open them as "/proc/self/fd/N"; every other descriptor closes on exec.
  std::vector<int> inheritFds;
};

// A started child. Reaped by wait() or, failing that, killed and reaped on destruction so that
// no zombie is left behind. signal() and wait() may be called from different threads: a child
// is reaped only under its lock and only once it has exited, so a signal never reaches a
// recycled pid.
class Child {
 public:
  Child() = default;
  Child(pid_t pid, int pidfd, bool group);
  Child(Child&&) noexcept = default;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  pid_t Pid() const { return s_ ? s_->pid : 0; }
  bool LeadsGroup() const { return s_ && s_->group; }
  // A descriptor that polls readable once the child has exited; -1 when the kernel has none.
  int Pidfd() const { return s_ ? s_->pidfd : -1; }

  // Sends sig to the child, and to its whole group when it leads one; false when it could not
  // be sent (no effect once reaped).
  bool Signal(int sig) const;
  // SIGKILL to the child (and its group).
  void Kill() const;
  // True once the child has exited (reaped or not).
  bool Exited() const;
  // Blocks until the child ends and reaps it; later calls give the same status.
  ExitStatus Wait();

 private:
  struct State {
    pid_t pid = 0;
    int pidfd = -1;
    bool group = false;
    std::mutex mu;
    std::optional<ExitStatus> status;  // set once reaped
  };
  void release();
  std::unique_ptr<State> s_;
};

// The one thread that forks children. Built once by the run command and kept for the life of
// the process: children get SIGKILL as their parent-death signal, which fires when the forking
// thread ends, so this object must outlive every child it starts.
class Spawner {
 public:
  Spawner();
  ~Spawner();
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  // Starts a child; the error names the program and the system's reason.
  base::Result<Child> Spawn(const SpawnSpec& spec) const;

  struct Request;  // one spawn, handed to the forking thread

 private:
  void loop(std::stop_token stop);
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  mutable std::deque<Request*> queue_;
  std::jthread thread_;
};

// One output pipe of a child and where its bytes go.
struct PipeSink {
  int fd;                                       // read end, owned by the caller
  std::function<void(std::string_view)> write;  // called for each chunk, in order
};

// The end of a supervised run.
struct Supervised {
  ExitStatus status;
  bool killed = false;  // the context ended and the child was killed
};

// Reads the pipes until they close while the child runs, and reaps the child. When ctx ends
// (cancelled or past its deadline) the child is killed, with its group when it leads one;
// once a killed child has exited, pipes still held open by others are abandoned, as they are
// drainLimit after the child exited by itself when one is given.
Supervised Supervise(const base::Context& ctx, Child& child, std::span<PipeSink> pipes,
                     std::optional<std::chrono::milliseconds> drainLimit = std::nullopt);

// A pipe whose ends close on exec; the read end is non-blocking.
struct Pipe {
  int readFd = -1;
  int writeFd = -1;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  Pipe() = default;
  ~Pipe();
  base::Result<void> Open();
  void CloseWrite();
  void CloseRead();
};

}  // namespace orvo::toolrun
