#include "tunnel/bridge.h"

#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/guarded.h"

namespace orvo::tunnel {

namespace {

using Clock = std::chrono::steady_clock;

// The most one read or write moves between a socket and its stream.
constexpr std::size_t Chunk = 64 * 1024;
// Chunks one bridge moves in a turn before the others get theirs.
constexpr int Burst = 8;
// The poll key of the loop's wake-up; bridges count from 1.
constexpr uint64_t WakeKey = 0;
// While room is wanted and none may give way, how often the streams are looked at again.
constexpr auto RoomLookPause = std::chrono::milliseconds(250);

// One relayed connection: the stream and our end of the socket pair, with what one side gave
// that the other has not taken yet.
struct Bridge {
  mux::StreamPtr stream;
  int fd = -1;
  listener::WaitMark wait = std::make_shared<listener::ClientWait>();
  std::string toServer, toRelay;
  bool serverDone = false;                   // the server sent its last byte: the stream is closed for writing
  bool relayDone = false;                    // the relay did: the socket is shut for writing
  bool hungUp = false;                       // the server closed its end: the socket is out of the poll set
  bool windowShut = false;                   // the relay grants no window: the socket is not read meanwhile
  std::optional<Clock::time_point> resetAt;  // the server is gone while the relay holds on
  uint32_t events = 0;                       // what the poll set watches for

  // Where the stream stands in the order of giving way (listener::GiveWayRank), none while it
  // keeps its place: one the server has ended goes first; waiting for the next request counts
  // only with nothing on its way.
  std::optional<listener::GiveWayRank> Rank(int64_t nowNs) const {
    if (resetAt) return listener::GiveWayRank{listener::GiveWayRank::Gone, resetAt->time_since_epoch().count()};
    if (serverDone) return std::nullopt;
    bool idleCounts = wait->IsIdle() && NothingOnItsWay();
    return wait->Rank(nowNs, listener::GiveWayAfter, idleCounts);
  }

  bool NothingOnItsWay() const {
    if (!toServer.empty() || !toRelay.empty()) return false;
    int unread = 0;
    return ::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0;
  }
};

enum class Flow { Waiting, More, Failed };

// n bytes of sent (the pending bytes themselves, or fresh ones) went out; the rest waits in
// pending, whose memory goes back once nothing waits.
void consume(std::string& pending, std::string_view sent, std::size_t n) {
  if (n == sent.size()) {
    std::string().swap(pending);
  } else if (sent.data() == pending.data()) {
    pending.erase(0, n);
  } else {
    pending.assign(sent.substr(n));
  }
}

// What other threads hand the loop: new bridges, streams that changed, room wanted, the end.
struct Inbox {
  Inbox() : fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void Add(uint64_t key, std::unique_ptr<Bridge> b) {
    std::lock_guard lock(mu);
    added.emplace_back(key, std::move(b));
    wakeLocked();
  }
  void Changed(uint64_t key) {
    std::lock_guard lock(mu);
    changed.push_back(key);
    wakeLocked();
  }
  void Room(std::size_t n) {
    std::lock_guard lock(mu);
    room = std::max(room, n);
    wakeLocked();
  }
  void Stop() {
    std::lock_guard lock(mu);
    stop = true;
    wakeLocked();
  }

  const base::Fd fd;
  std::mutex mu;
  std::vector<std::pair<uint64_t, std::unique_ptr<Bridge>>> added;
  std::vector<uint64_t> changed;
  std::size_t room = 0;
  bool stop = false;
  bool woken = false;  // the event is raised and the loop has not taken the inbox since

 private:
  void wakeLocked() {
    if (std::exchange(woken, true)) return;
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
};

}  // namespace

class BridgeSet::Loop {
 public:
  Loop(base::Logger log, std::chrono::milliseconds grace)
      : log_(std::move(log)), grace_(grace), ep_(epoll_create1(EPOLL_CLOEXEC)) {
    epoll_event ev{.events = EPOLLIN, .data = {.u64 = WakeKey}};
    if (ep_ >= 0 && inbox_->fd >= 0 && epoll_ctl(ep_, EPOLL_CTL_ADD, inbox_->fd, &ev) == 0)
      thread_ = std::jthread([this](std::stop_token stop) {
        base::RunLoop(
            log_, "Relay bridge: loop", [this] { run(); }, stop);
      });
  }
  ~Loop() {
    inbox_->Stop();
    thread_.request_stop();  // ends a pause after a fault
    if (thread_.joinable()) thread_.join();
  }

  base::Result<listener::Conn> Add(mux::StreamPtr stream, std::string remoteAddr) {
    if (!thread_.joinable()) return base::Fail("bridge: no event loop");
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      return base::Fail(std::string("socketpair: ") + std::strerror(errno));
    auto b = std::make_unique<Bridge>();
    b->stream = std::move(stream);
    b->fd = fds[0];
    listener::WaitMark wait = b->wait;
    uint64_t key = nextKey_++;
    b->stream->Watch([inbox = inbox_, key] { inbox->Changed(key); });
    ++live_;
    inbox_->Add(key, std::move(b));
    return listener::TunnelConn(fds[1], std::move(remoteAddr), std::move(wait));
  }

  void MakeRoom(std::size_t n) {
    if (n > 0) inbox_->Room(n);
  }
  std::size_t Live() const { return live_; }

 private:
  struct Taken {
    std::vector<std::pair<uint64_t, std::unique_ptr<Bridge>>> added;
    std::vector<uint64_t> changed;
    std::size_t room = 0;
    bool stop = false;
  };

  // woken: the event was raised; it is lowered before the lock, so no later wake-up is lost.
  Taken take(bool woken) {
    uint64_t drained;
    if (woken) (void)!::read(inbox_->fd, &drained, sizeof drained);
    std::lock_guard lock(inbox_->mu);
    Taken t{std::move(inbox_->added), std::move(inbox_->changed), std::exchange(inbox_->room, 0), inbox_->stop};
    inbox_->added.clear();
    inbox_->changed.clear();
    inbox_->woken = false;
    return t;
  }

  void run() {
    std::vector<epoll_event> events(128);
    std::vector<uint64_t> ready, again;
    for (;;) {
      int n = epoll_wait(ep_, events.data(), int(events.size()), again.empty() ? msToNextLook() : 0);
      ready.swap(again);
      again.clear();
      bool woken = false;
      for (int i = 0; i < n; ++i) {
        uint64_t key = events[i].data.u64;
        if (key == WakeKey) {
          woken = true;
          continue;
        }
        ready.push_back(key);
        if (events[i].events & (EPOLLHUP | EPOLLERR)) hangUp(key);
      }
      Taken t = take(woken);
      for (auto& [key, b] : t.added) {
        b->events = EPOLLIN;
        epoll_event ev{.events = b->events, .data = {.u64 = key}};
        bool polled = epoll_ctl(ep_, EPOLL_CTL_ADD, b->fd, &ev) == 0;
        bridges_.emplace(key, std::move(b));
        if (!polled) {
          end(key);
          continue;
        }
        ready.push_back(key);
      }
      if (t.stop) break;
      ready.insert(ready.end(), t.changed.begin(), t.changed.end());
      std::sort(ready.begin(), ready.end());
      ready.erase(std::unique(ready.begin(), ready.end()), ready.end());
      for (uint64_t key : ready)
        if (pumpGuarded(key)) again.push_back(key);
      if (t.room > roomWanted_) {
        roomWanted_ = t.room;
        nextRoomLook_ = Clock::now();
      }
      if (roomWanted_ > 0 && Clock::now() >= nextRoomLook_) makeRoom();
      resetOverdue();
    }
    while (!bridges_.empty()) end(bridges_.begin()->first);
  }

  // The server closed its end of the socket: nothing more can be polled there.
  void hangUp(uint64_t key) {
    auto it = bridges_.find(key);
    if (it == bridges_.end() || it->second->hungUp) return;
    epoll_ctl(ep_, EPOLL_CTL_DEL, it->second->fd, nullptr);
    it->second->hungUp = true;
    it->second->events = 0;
  }

  // pump, where a fault ends that bridge alone.
  bool pumpGuarded(uint64_t key) {
    bool more = false;
    base::Guarded([&] { more = pump(key); },
                  [&](std::string_view what) {
                    log_.Error("Relay bridge: " + std::string(what));
                    if (bridges_.contains(key)) end(key);
                  });
    return more;
  }

  // Moves what each side has for the other; true when a bridge has more to move right away.
  bool pump(uint64_t key) {
    auto it = bridges_.find(key);
    if (it == bridges_.end()) return false;
    Bridge& b = *it->second;
    Flow down = toServer(b);
    Flow up = down == Flow::Failed ? Flow::Failed : toRelay(b);
    if (down == Flow::Failed || up == Flow::Failed || (b.serverDone && b.relayDone)) {
      end(key);
      return false;
    }
    if (b.serverDone && b.hungUp && !b.resetAt) {
      b.resetAt = Clock::now() + grace_;
      ++resetsPending_;
    }
    watch(key, b);
    return down == Flow::More || up == Flow::More;
  }

  Flow toServer(Bridge& b) {
    for (int i = 0; i < Burst; ++i) {
      if (b.relayDone) return Flow::Waiting;
      std::string_view out = b.toServer;
      if (out.empty()) {
        auto got = b.stream->TryRead(scratch_);
        if (!got) return Flow::Failed;
        if (!*got) return Flow::Waiting;
        if (**got == 0) {
          ::shutdown(b.fd, SHUT_WR);
          b.relayDone = true;
          return Flow::Waiting;
        }
        out = {scratch_.data(), **got};
      }
      ssize_t sent = ::send(b.fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Flow::Failed;
      consume(b.toServer, out, std::size_t(std::max<ssize_t>(sent, 0)));
      if (!b.toServer.empty()) return Flow::Waiting;  // until the server reads
    }
    return Flow::More;
  }

  Flow toRelay(Bridge& b) {
    for (int i = 0; i < Burst; ++i) {
      if (b.serverDone) return Flow::Waiting;
      std::string_view out = b.toRelay;
      if (out.empty()) {
        // Only what the window takes is read: what the server sends a reader that stalls waits
        // in the socket, not here.
        std::size_t room = b.stream->WriteRoom();
        b.windowShut = room == 0;
        if (b.windowShut) return Flow::Waiting;
        ssize_t n = ::recv(b.fd, scratch_.data(), std::min(scratch_.size(), room), MSG_DONTWAIT);
        if (n < 0)
          return errno == EAGAIN || errno == EWOULDBLOCK ? Flow::Waiting : errno == EINTR ? Flow::More : Flow::Failed;
        if (n == 0) {
          b.stream->CloseWrite();
          b.serverDone = true;
          return Flow::Waiting;
        }
        out = {scratch_.data(), std::size_t(n)};
      }
      auto sent = b.stream->TryWrite(out);
      if (!sent) return Flow::Failed;
      consume(b.toRelay, out, *sent);
      if (!b.toRelay.empty()) return Flow::Waiting;  // until the relay grants window
    }
    return Flow::More;
  }

  // Polls the socket for what the bridge waits on: input while it can take some, room to write
  // while something waits for the server.
  void watch(uint64_t key, Bridge& b) {
    if (b.hungUp) return;
    uint32_t want = 0;
    if (!b.serverDone && b.toRelay.empty() && !b.windowShut) want |= EPOLLIN;
    if (!b.toServer.empty()) want |= EPOLLOUT;
    if (want == b.events) return;
    b.events = want;
    epoll_event ev{.events = want, .data = {.u64 = key}};
    epoll_ctl(ep_, EPOLL_CTL_MOD, b.fd, &ev);
  }

  // Resets the stream (a no-op once both sides closed it) and closes the socket.
  void end(uint64_t key) {
    auto it = bridges_.find(key);
    Bridge& b = *it->second;
    b.stream->Watch(nullptr);
    b.stream->Reset();
    ::close(b.fd);
    if (b.resetAt) --resetsPending_;
    bridges_.erase(it);
    --live_;
    if (roomWanted_ > 0) --roomWanted_;  // room made, whatever ended it
  }

  // Ends what may give way of the room wanted; the rest is looked for again a while later, as
  // connections fall behind.
  void makeRoom() {
    nextRoomLook_ = Clock::now() + RoomLookPause;
    std::size_t n = roomWanted_;
    std::vector<std::pair<listener::GiveWayRank, uint64_t>> waiting;
    int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    for (auto& [key, b] : bridges_)
      if (auto rank = b->Rank(now)) waiting.emplace_back(*rank, key);
    n = std::min(n, waiting.size());
    std::partial_sort(waiting.begin(), waiting.begin() + std::ptrdiff_t(n), waiting.end());
    for (std::size_t i = 0; i < n; ++i) end(waiting[i].second);
  }

  int msToNextLook() const {
    if (resetsPending_ == 0 && roomWanted_ == 0) return -1;
    auto next = roomWanted_ > 0 ? nextRoomLook_ : Clock::time_point::max();
    for (auto& [key, b] : bridges_)
      if (b->resetAt) next = std::min(next, *b->resetAt);
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    return int(std::clamp<int64_t>(ms, 0, 60'000));
  }

  void resetOverdue() {
    if (resetsPending_ == 0) return;
    auto now = Clock::now();
    std::vector<uint64_t> due;
    for (auto& [key, b] : bridges_)
      if (b->resetAt && *b->resetAt <= now) due.push_back(key);
    for (uint64_t key : due) end(key);
  }

  const base::Logger log_;
  const std::chrono::milliseconds grace_;
  const std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
  const base::Fd ep_;
  std::atomic<uint64_t> nextKey_{WakeKey + 1};
  std::atomic<std::size_t> live_{0};
  // The loop thread's own.
  std::unordered_map<uint64_t, std::unique_ptr<Bridge>> bridges_;
  std::size_t resetsPending_ = 0;
  std::size_t roomWanted_ = 0;  // streams still to end for the room asked (MakeRoom)
  Clock::time_point nextRoomLook_;
  std::vector<char> scratch_ = std::vector<char>(Chunk);
  std::jthread thread_;
};

BridgeSet::BridgeSet(base::Logger log, std::chrono::milliseconds grace)
    : loop_(std::make_unique<Loop>(std::move(log), grace)) {}

BridgeSet::~BridgeSet() = default;

base::Result<listener::Conn> BridgeSet::Add(mux::StreamPtr stream, std::string remoteAddr) {
  return loop_->Add(std::move(stream), std::move(remoteAddr));
}

void BridgeSet::MakeRoom(std::size_t n) { loop_->MakeRoom(n); }

std::size_t BridgeSet::Live() const { return loop_->Live(); }

}  // namespace orvo::tunnel
