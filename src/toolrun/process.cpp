/*
 * Starts tools as child processes and follows them to their end. Spawn resolves the program,
 * queues a Request and waits while the Spawner's own thread forks and execs it; the returned Child
 * owns the pid and must be reaped, which Wait does or, failing that, its destructor. Supervise
 * then pumps the tool's pipes, kills it when the context ends and collects the exit status.
 * Child::Signal and the reaping in Wait share one lock, so that a signal cannot reach a pid that
 * has been reused.
 */
#include "toolrun/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>

#include "base/files.h"
#include "base/text.h"

extern char** environ;

namespace orvo::toolrun {

namespace {

#ifndef CLOSE_RANGE_CLOEXEC
constexpr unsigned closeRangeCloexec = 1U << 2;
#else
constexpr unsigned closeRangeCloexec = CLOSE_RANGE_CLOEXEC;
#endif

bool executableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Returns -1 where pidfds are not available; Child and Supervise then fall back on waitid.
int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : int(fd);
#else
  (void)pid;
  return -1;
#endif
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

base::Result<std::string> LookPath(std::string_view name) {
  std::string n(name);
  if (n.find('/') != std::string::npos) {
    if (executableFile(n)) return n;
    return base::Fail("exec: " + base::Quote(n) + ": not an executable file");
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  // With PATH "bin:/usr/bin" and the name "nice", "bin" is skipped and "/usr/bin/nice" is tried.
  // An unset PATH skips the loop.
  while (!dirs.empty() || path) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // Relative entries would make the result depend on the working folder: skipped.
    if (dir.starts_with('/')) {
      std::string candidate = std::string(dir) + "/" + n;
      if (executableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return base::Fail("exec: " + base::Quote(n) + ": executable file not found in $PATH");
}

std::string ExitStatus::Text() const {
  if (signal != 0) {
    std::string name = ::strsignal(signal);
    if (!name.empty()) name[0] = char(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  if (code != 0) return "exit status " + std::to_string(code);
  return "";
}

// ---- Child ----

Child::Child(pid_t pid, int pidfd, bool group) : s_(std::make_unique<State>()) {
  s_->pid = pid;
  s_->pidfd = pidfd;
  s_->group = group;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    s_ = std::move(other.s_);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  if (!s_) return;
  bool reaped;
  {
    std::lock_guard lock(s_->mu);
    reaped = s_->status.has_value();
  }
  // A child still unreaped is killed and waited for, so dropping a Child may block but leaves no
  // zombie.
  if (!reaped) {
    Kill();
    Wait();
  }
  closeFd(s_->pidfd);
  s_.reset();
}

bool Child::Signal(int sig) const {
  if (!s_) return false;
  std::lock_guard lock(s_->mu);
  if (s_->status) return false;
  // Until it is reaped (under this lock) the pid, and the group it leads, name no other process.
  bool sent = !s_->group || ::kill(-s_->pid, sig) == 0;
  return ::kill(s_->pid, sig) == 0 && sent;
}

void Child::Kill() const { Signal(SIGKILL); }

bool Child::Exited() const {
  if (!s_) return true;
  {
    std::lock_guard lock(s_->mu);
    if (s_->status) return true;
  }
  if (s_->pidfd >= 0) {
    pollfd p{s_->pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  siginfo_t info{};
  // WNOWAIT leaves the child for Wait to reap. With WNOHANG the call also succeeds when nothing
  // has exited, and si_pid then stays 0.
  if (::waitid(P_PID, id_t(s_->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid != 0;
}

ExitStatus Child::Wait() {
  if (!s_) return {};
  {
    std::lock_guard lock(s_->mu);
    if (s_->status) return *s_->status;
  }
  // Wait for the exit without reaping, outside the lock, so that signals stay possible.
  if (s_->pidfd >= 0) {
    pollfd p{s_->pidfd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  } else {
    siginfo_t info{};
    while (::waitid(P_PID, id_t(s_->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
  }
  std::lock_guard lock(s_->mu);
  // Another thread may have reaped the child while this one was waiting without the lock.
  if (s_->status) return *s_->status;
  ExitStatus st;
  int raw = 0;
  pid_t r;
  do r = ::waitpid(s_->pid, &raw, 0);
  while (r < 0 && errno == EINTR);
  if (r == s_->pid) {
    if (WIFEXITED(raw)) st.code = WEXITSTATUS(raw);
    else if (WIFSIGNALED(raw)) st.signal = WTERMSIG(raw);
  }
  s_->status = st;
  return st;
}

// ---- Spawner ----

struct Spawner::Request {
  std::string path;
  std::vector<std::string> argvStore;
  std::vector<std::string> envStore;
  // The pointers lead into argvStore, which must not change once they are taken; the same holds
  // for envp and envStore when ownEnv is set.
  std::vector<char*> argv;
  std::vector<char*> envp;
  bool ownEnv = false;
  int fds[3] = {-1, -1, -1};
  std::vector<int> inherit;
  bool group = false;
  bool hasNice = false;
  int nice = 0;
  pid_t parent = 0;
  // Set by the vfork child in the shared memory and read by the spawner thread afterwards; 0 means
  // that execve took over.
  volatile int childErr = 0;
  std::promise<std::pair<pid_t, int>> result;
};

namespace {

// Runs in the vfork child, which shares the spawner thread's memory: only system calls on
// prepared data until execve.
[[noreturn]] void execChild(Spawner::Request& r);

}  // namespace

Spawner::Spawner() : thread_([this](std::stop_token st) { loop(st); }) {}

Spawner::~Spawner() {
  thread_.request_stop();
  cv_.notify_all();
}

void Spawner::loop(std::stop_token stop) {
  // A signal handler must never run in a vfork child that shares this thread's stack.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  while (true) {
    Request* r = nullptr;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, stop, [&] { return !queue_.empty(); })) break;
      r = queue_.front();
      queue_.pop_front();
    }
    for (int& fd : r->fds)
      if (fd < 0) fd = devNull;
    if (!r->ownEnv) {
      // The environment as it is now; the pointers stay valid through the exec.
      r->envp.clear();
      for (char** e = environ; e && *e; ++e) r->envp.push_back(*e);
      r->envp.push_back(nullptr);
    }
    r->parent = ::getpid();
    r->childErr = 0;
    int err = devNull < 0 ? EBADF : 0;
    pid_t pid = -1;
    if (err == 0) {
      // vfork suspends this thread until the child execs or exits, so childErr is final when the
      // parent goes on.
      pid = ::vfork();
      if (pid == 0) execChild(*r);
      if (pid < 0) {
        err = errno;
      } else if (r->childErr != 0) {
        err = r->childErr;
        // A child that failed before its exec is reaped here, since no Child will be made for it.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
      }
    }
    // The request lives on the stack of the waiting Spawn and may be gone as soon as the result is
    // set, so it must not be touched after this.
    r->result.set_value({pid, err});
  }
  // Requests still queued at shutdown fail.
  std::lock_guard lock(mu_);
  for (Request* r : queue_) r->result.set_value({-1, ECANCELED});
  queue_.clear();
  if (devNull >= 0) ::close(devNull);
}

base::Result<Child> Spawner::Spawn(const SpawnSpec& spec) const {
  if (spec.argv.empty()) return base::Fail("exec: no program given");
  auto path = LookPath(spec.argv[0]);
  if (!path) return base::Fail(path.error());
  Request r;
  r.path = *path;
  r.argvStore = spec.argv;
  for (auto& a : r.argvStore) r.argv.push_back(a.data());
  r.argv.push_back(nullptr);
  // An absent env means the environment at the time of the fork; an empty list means an empty
  // environment.
  if (spec.env) {
    r.ownEnv = true;
    r.envStore = *spec.env;
    for (auto& e : r.envStore) r.envp.push_back(e.data());
    r.envp.push_back(nullptr);
  }
  r.fds[0] = spec.stdinFd;
  r.fds[1] = spec.stdoutFd;
  r.fds[2] = spec.stderrFd;
  for (int fd : spec.inheritFds) {
    if (fd <= 2)
      return base::Fail("fork/exec " + r.path + ": descriptor " + std::to_string(fd) + " cannot be inherited");
  }
  r.inherit = spec.inheritFds;
  r.group = spec.newProcessGroup;
  r.hasNice = spec.niceValue.has_value();
  r.nice = spec.niceValue.value_or(0);
  auto done = r.result.get_future();
  {
    std::lock_guard lock(mu_);
    // Tested under the queue's lock: a request added after loop() has ended would never be
    // answered, and done.get() would block for good.
    if (thread_.get_stop_token().stop_requested()) return base::Fail("fork/exec " + r.path + ": spawner stopped");
    queue_.push_back(&r);
  }
  cv_.notify_one();
  auto [pid, err] = done.get();
  if (pid < 0) return base::Fail(base::Error("fork/exec " + r.path + ": " + base::ErrnoText(err), nullptr, err));
  return Child(pid, openPidfd(pid), spec.newProcessGroup);
}

namespace {

[[noreturn]] void childFail(Spawner::Request& r) {
  // Must not be 0, as loop() would take that for a successful exec.
  r.childErr = errno ? errno : ECHILD;
  ::_exit(127);
}

[[noreturn]] void execChild(Spawner::Request& r) {
  // Done before the exec, so the group exists by the time Spawn returns and Signal can use it at
  // once.
  if (r.group && ::setpgid(0, 0) != 0) childFail(r);
  // The kernel ties this signal to the thread that forked, not to the whole process, so tools
  // still running are killed when the spawner thread ends.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFail(r);
  // The server may have died between the fork and the line above.
  if (::getppid() != r.parent) ::_exit(127);
  if (r.hasNice) ::setpriority(PRIO_PROCESS, 0, r.nice);
  // Move the sources above the standard descriptors first, so that any of them may sit on
  // 0, 1 or 2 (a server started with a closed standard input).
  int moved[3];
  // Say standard output is to go to descriptor 0 and input comes from 5: a direct dup2(5, 0) would
  // overwrite the output's target before it is copied.
  for (int i = 0; i < 3; ++i)
    if ((moved[i] = ::fcntl(r.fds[i], F_DUPFD_CLOEXEC, 3)) < 0) childFail(r);
  for (int i = 0; i < 3; ++i)
    if (::dup2(moved[i], i) < 0) childFail(r);
  // Whatever the server has open stays out of the tool.
  if (::syscall(SYS_close_range, 3U, ~0U, closeRangeCloexec) != 0) {
    rlimit lim{};
    long max = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536 ? long(lim.rlim_cur) : 65536;
    // Marked rather than closed, because the inherited descriptors must still be open for the next
    // loop to clear their flag.
    for (int fd = 3; fd < max; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  // The child's table is its own: the server's copies stay close-on-exec.
  for (int fd : r.inherit)
    if (::fcntl(fd, F_SETFD, 0) != 0) childFail(r);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // An ignored signal stays ignored across execve, so the actions are set back to the default.
  // This comes before unblocking, so that no server handler can run in the shared memory.
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  // The tool would otherwise inherit the fully blocked mask that loop() set, and a SIGTERM would
  // stay pending.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(r.path.c_str(), r.argv.data(), r.envp.data());
  childFail(r);
}

}  // namespace

// ---- Pipe ----

Pipe::~Pipe() {
  CloseRead();
  CloseWrite();
}

// Only the read end is made non-blocking: drain needs it to stop at EAGAIN, while the tool gets an
// ordinary blocking descriptor.
base::Result<void> Pipe::Open() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::Error("pipe: " + base::ErrnoText(errno), nullptr, errno));
  readFd = fds[0];
  writeFd = fds[1];
  ::fcntl(readFd, F_SETFL, ::fcntl(readFd, F_GETFL) | O_NONBLOCK);
  return {};
}

// While the server holds its own write end open, the reader never sees the end of the output.
void Pipe::CloseWrite() { closeFd(writeFd); }
void Pipe::CloseRead() { closeFd(readFd); }

// ---- Supervise ----

namespace {

// Reads what the pipe holds now; false once it reached its end or failed.
bool drain(PipeSink& sink, char* buf, std::size_t size) {
  while (true) {
    ssize_t n = ::read(sink.fd, buf, size);
    if (n > 0) {
      // Without a write function the bytes are read and dropped, so the tool does not stall on a
      // full pipe.
      if (sink.write) sink.write(std::string_view(buf, std::size_t(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

int pollTimeout(const base::Context& ctx, bool killed, bool watchExitByTimer,
                std::optional<base::Context::Clock::time_point> drainUntil) {
  int timeout = -1;
  if (drainUntil) {
    // Rounded up: 0.4 ms left gives 1, where 0 would make poll return at once, over and over,
    // until the time is reached.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*drainUntil - base::Context::Clock::now()).count();
    timeout = int(std::clamp<long long>(left, 0, INT_MAX));
  }
  // After the kill a passed deadline would give 0 each time and turn the wait into a busy loop.
  if (!killed) {
    if (auto dl = ctx.Deadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - base::Context::Clock::now()).count();
      timeout = timeout < 0 ? int(std::clamp<long long>(left, 0, INT_MAX))
                            : std::min(timeout, int(std::clamp<long long>(left, 0, INT_MAX)));
    }
  }
  // With 2000 ms of drain time and 300 ms to the deadline the timeout is 300; watching by timer
  // cuts it to 50.
  if (watchExitByTimer && (timeout < 0 || timeout > 50)) timeout = 50;
  return timeout;
}

}  // namespace

Supervised Supervise(const base::Context& ctx, Child& child, std::span<PipeSink> pipes,
                     std::optional<std::chrono::milliseconds> drainLimit) {
  Supervised out;
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::vector<bool> open(pipes.size(), true);
  std::size_t openCount = pipes.size();
  std::vector<char> buf(64 * 1024);
  bool exited = false;
  std::optional<base::Context::Clock::time_point> drainUntil;
  {
    // Destroyed before wake is closed; its destructor waits for a callback running on another
    // thread, so none writes to a closed descriptor.
    std::optional<std::stop_callback<std::function<void()>>> onCancel;
    if (wake >= 0)
      onCancel.emplace(ctx.Token(), std::function<void()>([wake] {
                         uint64_t one = 1;
                         [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
                       }));
    std::vector<pollfd> fds;
    while (true) {
      if (!out.killed && ctx.Done()) {
        child.Kill();
        out.killed = true;
      }
      // Both are needed: a tool may close its output and go on running, or exit with output still
      // unread.
      if (openCount == 0 && exited) break;
      // Set once, when the exit is first seen; processes the tool left behind may hold the pipes
      // open.
      if (exited && drainLimit && !drainUntil) drainUntil = base::Context::Clock::now() + *drainLimit;
      bool drainOver = drainUntil && base::Context::Clock::now() >= *drainUntil;
      if ((out.killed || drainOver) && exited) {
        // Whatever is buffered still counts; writers outside the child are not waited for.
        for (std::size_t i = 0; i < pipes.size(); ++i)
          if (open[i]) drain(pipes[i], buf.data(), buf.size());
        break;
      }
      fds.clear();
      for (std::size_t i = 0; i < pipes.size(); ++i)
        if (open[i]) fds.push_back({pipes[i].fd, POLLIN, 0});
      int pidSlot = -1, wakeSlot = -1;
      if (!exited && child.Pidfd() >= 0) {
        pidSlot = int(fds.size());
        fds.push_back({child.Pidfd(), POLLIN, 0});
      }
      if (!out.killed && wake >= 0) {
        wakeSlot = int(fds.size());
        fds.push_back({wake, POLLIN, 0});
      }
      bool exitByTimer = !exited && child.Pidfd() < 0;
      int n = ::poll(fds.data(), fds.size(), pollTimeout(ctx, out.killed, exitByTimer || wake < 0, drainUntil));
      if (n < 0 && errno != EINTR) break;
      // slot follows the order in which the pipes were added to fds, and moves on even for a pipe
      // closed in this pass, as its entry is still there.
      std::size_t slot = 0;
      for (std::size_t i = 0; i < pipes.size(); ++i) {
        if (!open[i]) continue;
        if (n > 0 && fds[slot].revents != 0 && !drain(pipes[i], buf.data(), buf.size())) {
          open[i] = false;
          --openCount;
        }
        ++slot;
      }
      if (pidSlot >= 0 && n > 0 && fds[pidSlot].revents != 0) exited = true;
      if (exitByTimer) exited = child.Exited();
      if (wakeSlot >= 0 && n > 0 && fds[wakeSlot].revents != 0) {
        uint64_t v;
        [[maybe_unused]] auto r = ::read(wake, &v, sizeof v);
      }
    }
  }
  if (wake >= 0) ::close(wake);
  out.status = child.Wait();
  return out;
}

}  // namespace orvo::toolrun
