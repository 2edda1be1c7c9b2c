#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "tunnel/mux_core.h"

namespace orvo::tunnel::mux {

namespace {
// The largest data frame written at once: big enough to keep syscalls few, small enough to
// share the connection fairly between streams.
constexpr uint64_t MaxDataFrame = 256 * 1024;
}  // namespace

Stream::Stream(std::shared_ptr<Core> core, uint32_t id, uint32_t) : core_(std::move(core)), id_(id), st_(new State) {}

Stream::~Stream() = default;

base::Result<std::size_t> Stream::ReadSome(std::span<char> into) {
  auto& st = *st_;
  std::optional<PeerWait> waiting;
  bool empty = false;
  {
    std::lock_guard lock(st.mu);
    empty = !st.Readable();
  }
  if (empty && (into.empty() || !core_->ReadFor(st, into))) waiting.emplace(*core_);
  uint32_t grant = 0;
  base::Result<std::size_t> n;
  {
    std::unique_lock lock(st.mu);
    if (!st.Readable() && !into.empty()) st.offered = into;
    // A lent buffer is the session reader's until it hands it back.
    st.cv.wait(lock, [&] { return !st.lent && st.Readable(); });
    st.offered = {};
    n = takeLocked(into, grant);
  }
  sendGrant(grant);
  return n;
}

base::Result<std::optional<std::size_t>> Stream::TryRead(std::span<char> into) {
  auto& st = *st_;
  uint32_t grant = 0;
  base::Result<std::size_t> n;
  {
    std::lock_guard lock(st.mu);
    if (st.lent || !st.Readable()) return std::optional<std::size_t>();
    n = takeLocked(into, grant);
  }
  sendGrant(grant);
  if (!n) return base::Fail(n.error());
  return std::optional<std::size_t>(*n);
}

base::Result<std::size_t> Stream::takeLocked(std::span<char> into, uint32_t& grant) {
  auto& st = *st_;
  if (st.reset) return base::Fail(ErrStreamReset);  // a reset drops what was not read
  if (st.Unread() == 0) {
    if (st.remoteClosed) return std::size_t(0);
    return base::Fail(ErrSessionShutdown);
  }
  std::size_t n = 0;
  if (st.delivered > 0) {
    n = std::exchange(st.delivered, 0);  // already in place, ahead of what the buffer holds
  } else {
    n = st.received.Take(into.data(), into.size());
  }
  // Grant the peer what was read once it adds up to half the window: the writer still has the
  // other half to send meanwhile, and each grant costs both sides a write, a read and a wakeup.
  const uint32_t max = core_->cfg.maxStreamWindow;
  uint64_t room = max - std::min<uint64_t>(max, st.Unread());
  if (room > st.recvWindow && room - st.recvWindow >= max / 2 && !st.reset && !st.sessionDown) {
    grant = uint32_t(room - st.recvWindow);
    st.recvWindow += grant;
  }
  return n;
}

// Ahead of all data: the writer on the other side is waiting for it.
void Stream::sendGrant(uint32_t grant) {
  if (grant > 0) core_->Queue(Header{.type = Type::WindowUpdate, .streamID = id_, .length = grant});
}

base::Result<void> Stream::WriteAll(std::string_view bytes) {
  auto& st = *st_;
  auto writable = [&] {
    return (st.sendWindow > 0 && st.Queued() < MaxQueuedData) || st.reset || st.localClosed || st.sessionDown;
  };
  auto setWriting = [&st](bool on) {
    std::lock_guard lock(st.mu);
    st.writing = on;
  };
  setWriting(true);
  base::Result<void> r;
  while (r && !bytes.empty()) {
    std::size_t want = 0, own = 0;
    uint64_t roomMade = 0;
    {
      std::optional<PeerWait> waiting;
      std::unique_lock lock(st.mu);
      if (st.sendWindow < std::min<uint64_t>(bytes.size(), MaxDataFrame)) {
        // The window would cut this frame short: the peer has likely granted more by now.
        lock.unlock();
        core_->ReadArrived();
        lock.lock();
      }
      if (!writable()) {
        st.writerWaits = true;
        lock.unlock();
        waiting.emplace(*core_);  // the window comes in a frame someone must read
        lock.lock();
        st.cv.wait(lock, writable);
        st.writerWaits = false;
      }
      if (auto* refused = st.WriteRefused()) {
        r = base::Fail(*refused);
        break;
      }
      want = std::min(bytes.size(), roomLocked());
      own = st.Queued();
      roomMade = st.roomMade;
    }
    std::size_t n = queue(bytes.substr(0, want), own);
    bytes.remove_prefix(n);
    if (n == 0) {
      // The session's budget is spent: the writer tells when it has made room.
      std::unique_lock lock(st.mu);
      st.cv.wait(lock, [&] { return st.roomMade != roomMade || st.WriteRefused(); });
    }
  }
  setWriting(false);
  return r;
}

base::Result<std::size_t> Stream::TryWrite(std::string_view bytes) {
  std::size_t want = 0, own = 0;
  {
    std::lock_guard lock(st_->mu);
    if (auto* refused = st_->WriteRefused()) return base::Fail(*refused);
    want = std::min(bytes.size(), roomLocked());
    own = st_->Queued();
  }
  return queue(bytes.substr(0, want), own);
}

std::size_t Stream::queue(std::string_view bytes, std::size_t own) {
  if (bytes.empty()) return 0;
  auto self = shared_from_this();
  std::size_t granted = core_->BudgetRoom(self, bytes.size(), own, true);
  std::size_t n = 0;
  {
    std::lock_guard lock(st_->mu);
    if (!st_->WriteRefused()) {
      n = std::min(granted, roomLocked());
      st_->sendWindow -= n;
      st_->outgoing.Append(bytes.substr(0, n));
    }
  }
  core_->Release(granted - n);
  if (n > 0) core_->Schedule(std::move(self));
  return n;
}

std::size_t Stream::roomLocked() const {
  const auto& st = *st_;
  return std::size_t(
      std::min<uint64_t>({st.sendWindow, MaxDataFrame, MaxQueuedData - std::min(MaxQueuedData, st.Queued())}));
}

std::size_t Stream::WriteRoom() {
  std::size_t room = 0, own = 0;
  {
    std::lock_guard lock(st_->mu);
    if (st_->WriteRefused()) return SIZE_MAX;
    room = roomLocked();
    own = st_->Queued();
  }
  return room == 0 ? 0 : core_->BudgetRoom(shared_from_this(), room, own, false);
}

void Stream::Watch(std::function<void()> changed) {
  std::lock_guard lock(st_->mu);
  st_->watcher = std::move(changed);
}

void Stream::CloseWrite() {
  auto& st = *st_;
  bool finished = false;
  {
    std::lock_guard lock(st.mu);
    if (st.localClosed || st.reset || st.sessionDown) return;
    st.localClosed = true;
    st.finQueued = true;
    finished = st.remoteClosed;
    if (!finished) st.closeDeadline = SteadyClock::now() + core_->cfg.streamCloseTimeout;
  }
  st.Changed();
  core_->Schedule(shared_from_this());  // the close follows the data queued before it
  if (finished) core_->Forget(id_);
}

void Stream::Reset() {
  auto& st = *st_;
  std::size_t dropped = 0;
  {
    std::lock_guard lock(st.mu);
    if (st.reset || st.sessionDown || (st.localClosed && st.remoteClosed)) return;
    st.reset = true;
    dropped = st.DropQueued();
  }
  core_->Release(dropped);
  st.Changed();
  core_->Queue(Header{.type = Type::WindowUpdate, .flags = flag::RST, .streamID = id_});
  core_->Forget(id_);
}

}  // namespace orvo::tunnel::mux
