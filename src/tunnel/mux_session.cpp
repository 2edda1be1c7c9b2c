#include <cstring>
#include <tuple>

#include "base/guarded.h"
#include "tunnel/mux_core.h"

namespace orvo::tunnel::mux {

Core::Core(std::unique_ptr<Transport> t, Role r, Config c)
    : cfg(c), role(r), transport(std::move(t)), nextID_(r == Role::Client ? 1 : 2) {}

namespace {
// The most of one stream's data written before the next stream's turn.
constexpr std::size_t Slice = 16 * 1024;
// Bytes a stream sends ahead of older ones: enough for a small answer whole.
constexpr uint64_t FreshBytes = 256 * 1024;
// What the writer gathers into one write.
constexpr std::size_t WriteBatch = 64 * 1024;
}  // namespace

base::Result<void> Core::writeRaw(std::string_view bytes) {
  std::lock_guard lock(sendMu_);
  {
    std::lock_guard state(mu);
    if (down) return base::Fail(reason);
  }
  auto r = transport->WriteAll(bytes);
  if (!r) Shutdown(r.error());
  return r;
}

void Core::Queue(const Header& h) {
  bool overflow = false;
  {
    std::lock_guard lock(mu);
    if (down) return;
    if (ctlQ_.size() >= MaxQueuedControl) {
      overflow = true;
    } else {
      ctlQ_.push_back(h.Encode());
    }
  }
  if (overflow) Shutdown(base::Error("yamux: peer does not read control frames", &ErrProtocol));
  writeCv_.notify_one();
}

void Core::Schedule(StreamPtr s) {
  {
    std::lock_guard lock(mu);
    if (down || s->st_->scheduled) return;
    s->st_->scheduled = true;
    ready_.emplace(std::pair(std::min(s->st_->sentBytes, FreshBytes), turns_++), std::move(s));
  }
  writeCv_.notify_one();
}

StreamPtr Core::takeSlice(std::string& batch) {
  auto node = ready_.extract(ready_.begin());
  StreamPtr s = std::move(node.mapped());
  auto& st = *s->st_;
  bool more = false, eased = false;
  {
    std::lock_guard lock(st.mu);
    std::size_t before = st.Queued();
    std::size_t n = std::min(before, Slice);
    if (n > 0) {
      auto head = Header{.type = Type::Data, .streamID = s->ID(), .length = uint32_t(n)}.Encode();
      batch.append(head.data(), head.size());
      st.outgoing.TakeInto(batch, n);
      queuedTotal_ -= n;
    }
    if (st.Queued() == 0 && st.finQueued) {
      auto fin = Header{.type = Type::WindowUpdate, .flags = flag::FIN, .streamID = s->ID()}.Encode();
      batch.append(fin.data(), fin.size());
      st.finQueued = false;
    }
    more = st.Queued() > 0 || st.finQueued;
    eased = before > MaxQueuedData / 2 && st.Queued() <= MaxQueuedData / 2;
    st.sentBytes += n;
  }
  st.scheduled = more;
  if (more) ready_.emplace(std::pair(std::min(st.sentBytes, FreshBytes), turns_++), s);
  return eased ? s : nullptr;
}

// Held-back streams are told together once half the budget is free: each wake-up costs its
// writer a look, which is worth it only when there is room for many.
bool Core::roomForStarved() const { return !starved_.empty() && queuedTotal_ <= SessionQueuedData / 2; }

std::size_t Core::BudgetRoom(const StreamPtr& s, std::size_t want, std::size_t own, bool take) {
  std::lock_guard lock(mu);
  std::size_t room =
      std::max(SessionQueuedData - std::min(SessionQueuedData, queuedTotal_), StreamShare - std::min(StreamShare, own));
  std::size_t n = std::min(want, room);
  if (take) queuedTotal_ += n;
  // Once the session is down the stream's write fails, and nothing may hold it any more.
  if (n < want && !down && !s->st_->starved) {
    s->st_->starved = true;
    starved_.push_back(s);
  }
  return n;
}

void Core::Release(std::size_t n) {
  if (n == 0) return;
  bool wake = false;
  {
    std::lock_guard lock(mu);
    queuedTotal_ -= n;
    wake = roomForStarved();
  }
  if (wake) writeCv_.notify_one();
}

void Core::WriteLoop() {
  std::string batch;
  std::vector<StreamPtr> eased, unblocked;
  for (;;) {
    {
      std::unique_lock lock(mu);
      writeCv_.wait(lock, [&] { return down || !ctlQ_.empty() || !ready_.empty() || roomForStarved(); });
      if (down) return;
      for (auto& f : ctlQ_) batch.append(f.data(), f.size());
      ctlQ_.clear();
      while (batch.size() < WriteBatch && !ready_.empty())
        if (auto s = takeSlice(batch)) eased.push_back(std::move(s));
      if (roomForStarved()) {
        for (auto& s : starved_) s->st_->starved = false;
        unblocked.swap(starved_);
      }
    }
    for (auto& s : unblocked) {
      {
        std::lock_guard lock(s->st_->mu);
        ++s->st_->roomMade;
      }
      s->st_->Changed();
    }
    unblocked.clear();
    for (auto& s : eased) s->st_->Changed();
    eased.clear();
    if (!batch.empty() && !writeRaw(batch)) return;
    batch.clear();
  }
}

std::size_t Core::HeldForWriter() const {
  std::size_t held = 0;
  for (auto& [id, s] : streams_) {
    std::lock_guard lock(s->st_->mu);
    held += s->st_->outgoing.Held();
  }
  return held;
}

void Core::Forget(uint32_t id) {
  std::lock_guard lock(mu);
  streams_.erase(id);
}

void Core::Shutdown(base::Error why) {
  std::map<uint32_t, StreamPtr> streams;
  {
    std::lock_guard lock(mu);
    if (down) return;
    down = true;
    reason = std::move(why);
    streams.swap(streams_);
    acceptQ_.clear();
    ctlQ_.clear();
    ready_.clear();
    starved_.clear();
  }
  transport->Shutdown();
  for (auto& [id, s] : streams) {
    {
      std::lock_guard lock(s->st_->mu);
      s->st_->sessionDown = true;
    }
    s->st_->Changed();
  }
  cv.notify_all();
  turnCv_.notify_all();
  writeCv_.notify_all();
  done.Cancel();
}

void Core::protocolError(std::string why) {
  // Best effort: the peer learns why before the connection goes.
  auto h = Header{.type = Type::GoAway, .length = uint32_t(GoAwayCode::ProtocolError)}.Encode();
  (void)writeRaw({h.data(), h.size()});
  Shutdown(base::Error("yamux: " + why, &ErrProtocol));
}

base::Result<StreamPtr> Core::Open() {
  StreamPtr s;
  {
    std::lock_guard lock(mu);
    if (down) return base::Fail(reason);
    if (remoteGoAway_) return base::Fail(ErrRemoteGoAway);
    if (streams_.size() >= cfg.maxStreams) return base::Fail("yamux: too many streams");
    if (nextID_ > UINT32_MAX - 2) return base::Fail("yamux: stream ids exhausted");
    uint32_t id = nextID_;
    nextID_ += 2;
    s = StreamPtr(new Stream(shared_from_this(), id, cfg.maxStreamWindow));
    s->st_->recvWindow = cfg.maxStreamWindow;
    s->st_->openDeadline = SteadyClock::now() + cfg.streamOpenTimeout;
    streams_[id] = s;
  }
  return grantWindow(std::move(s), flag::SYN);
}

base::Result<StreamPtr> Core::Accept() {
  StreamPtr s;
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return down || !acceptQ_.empty(); });
    if (acceptQ_.empty()) return base::Fail(reason);
    s = std::move(acceptQ_.front());
    acceptQ_.pop_front();
  }
  {
    std::lock_guard lock(s->st_->mu);
    s->st_->recvWindow = cfg.maxStreamWindow;
  }
  return grantWindow(std::move(s), flag::ACK);
}

// Opens or acknowledges the stream, widening the peer's window from the initial one to ours.
base::Result<StreamPtr> Core::grantWindow(StreamPtr s, uint16_t flags) {
  Queue(Header{
      .type = Type::WindowUpdate, .flags = flags, .streamID = s->ID(), .length = cfg.maxStreamWindow - InitialWindow});
  return s;
}

base::Result<Duration> Core::Ping() {
  uint32_t id;
  {
    std::lock_guard lock(mu);
    if (down) return base::Fail(reason);
    id = nextPing_++;
    pings_[id] = false;
  }
  auto start = SteadyClock::now();
  Queue(Header{.type = Type::Ping, .flags = flag::SYN, .length = id});
  NeedInput();
  std::unique_lock lock(mu);
  bool answered = cv.wait_for(lock, cfg.connectionWriteTimeout, [&] { return down || pings_[id]; }) && pings_[id];
  pings_.erase(id);
  if (answered) return SteadyClock::now() - start;
  if (down) return base::Fail(reason);
  return base::Fail(ErrKeepAliveTimeout);
}

void Core::GoAway() {
  {
    std::lock_guard lock(mu);
    localGoAway_ = true;
  }
  Queue(Header{.type = Type::GoAway, .length = uint32_t(GoAwayCode::Normal)});
}

// Bytes come from what was read ahead, else straight from the connection into dst, with what
// follows read ahead in the same call (the next header, when a payload ends).
base::Result<void> Core::readFull(char* dst, std::size_t n) {
  while (n > 0) {
    if (rlo_ == rhi_ && guessed_ > 0) {
      std::size_t inPlace = dst == guess_.data() ? std::min(guessed_, n) : 0;
      dst += inPlace;
      n -= inPlace;
      spillGuess(inPlace);
      continue;
    }
    if (rlo_ == rhi_) {
      auto got = transport->ReadParts({dst, n}, std::span(rbuf_).first(readAhead_));
      if (!got) return base::Fail(got.error());
      if (*got == 0) return base::Fail(wire::ErrShortRead);
      std::size_t mine = std::min(*got, n);
      dst += mine;
      n -= mine;
      rlo_ = 0;
      rhi_ = *got - mine;
      continue;
    }
    std::size_t take = std::min(n, rhi_ - rlo_);
    std::memcpy(dst, rbuf_.data() + rlo_, take);
    rlo_ += take;
    dst += take;
    n -= take;
  }
  return {};
}

void Core::spillGuess(std::size_t from) {
  if (rlo_ == rhi_) rlo_ = rhi_ = 0;
  std::memmove(rbuf_.data() + rhi_, guess_.data() + from, guessed_ - from);
  rhi_ += guessed_ - from;
  guessed_ = 0;
}

base::Result<void> Core::discard(uint32_t length) {
  payload_.resize(std::min<std::size_t>(length, rbuf_.size()));
  for (std::size_t left = length; left > 0;) {
    std::size_t n = std::min(left, payload_.size());
    if (auto r = readFull(payload_.data(), n); !r) return r;
    left -= n;
  }
  return {};
}

// The payload goes straight to where the stream's reader will find it: the buffer a waiting
// reader offered, then the stream's own. Room is taken under the stream's lock, filled outside
// it (the connection's reader is the only producer), then handed over.
base::Result<void> Core::receive(Stream& s, const Header& h) {
  auto& st = *s.st_;
  std::span<char> direct, first, second;
  {
    std::lock_guard lock(st.mu);
    if (st.reset || st.sessionDown) return discard(h.length);
    if (h.length > st.recvWindow)
      return base::Fail(base::Error("data past the window of stream " + std::to_string(h.streamID), &ErrProtocol));
    st.recvWindow -= h.length;
    if (st.Unread() == 0 && !st.offered.empty()) {
      direct = st.offered.first(std::min<std::size_t>(h.length, st.offered.size()));
      st.offered = {};
      st.lent = true;
      handedTo_ = 1;  // the reader that offered it waits for the peer
    }
    std::tie(first, second) = st.received.Reserve(h.length - direct.size());
  }
  base::Result<void> r = readFull(direct.data(), direct.size());
  if (r) r = readFull(first.data(), first.size());
  if (r) r = readFull(second.data(), second.size());
  {
    std::lock_guard lock(st.mu);
    // A failed read ends the session: the lent buffer is handed back whatever it holds.
    st.lent = false;
    if (r) {
      st.delivered += direct.size();
      st.received.Commit(h.length - direct.size());
    }
  }
  st.Changed();
  return r;
}

base::Result<void> Core::readFrame() {
  char raw[HeaderSize];
  if (auto r = readFull(raw, HeaderSize); !r) return r;
  Header h = Header::Decode(raw);
  readAhead_ = h.type == Type::Data && h.length >= ReadAheadBytes ? HeaderSize : ReadAheadBytes;
  if (h.version != ProtocolVersion)
    return base::Fail(base::Error("unsupported version " + std::to_string(h.version), &ErrProtocol));
  switch (h.type) {
    case Type::Data:
    case Type::WindowUpdate: return handleStreamFrame(h);
    case Type::Ping:
      if (h.flags & flag::SYN) {
        Queue(Header{.type = Type::Ping, .flags = flag::ACK, .length = h.length});
      } else if (h.flags & flag::ACK) {
        std::lock_guard lock(mu);
        if (auto it = pings_.find(h.length); it != pings_.end()) it->second = true;
        cv.notify_all();
      }
      return {};
    case Type::GoAway: {
      std::lock_guard lock(mu);
      remoteGoAway_ = true;
      return {};
    }
  }
  return base::Fail(base::Error("unknown frame type " + std::to_string(int(h.type)), &ErrProtocol));
}

void Core::readFailed(const base::Error& e) {
  if (e.Is(ErrProtocol)) return protocolError(e.Message());
  Shutdown(e);
}

base::Result<bool> Core::inputPending() {
  if (rlo_ < rhi_ || guessed_ > 0) return true;
  // A header read alone brings what follows it into the guess, as far as rbuf_ could take it.
  std::span<char> ahead;
  if (readAhead_ == HeaderSize) ahead = guess_.first(std::min(guess_.size(), rbuf_.size() - HeaderSize));
  auto got = transport->ReadAvailable(std::span(rbuf_).first(readAhead_), ahead);
  if (!got) return base::Fail(got.error());
  if (!*got) return false;
  if (**got == 0) return base::Fail(wire::ErrShortRead);
  rlo_ = 0;
  rhi_ = std::min(**got, readAhead_);
  guessed_ = **got - rhi_;
  return true;
}

void Core::ReadLoop() {
  for (;;) {
    {
      std::unique_lock lock(mu);
      // Streams' readers and writers give the turn back without a word when they got what they
      // wanted, so the turn is looked at again now and then: the longer others keep taking it,
      // the less often, since a thread that needs input says so at once.
      auto look = ReadGrace;
      for (;;) {
        if (down) return;
        auto now = SteadyClock::now();
        if (!reading_ && (needed_ || now >= graceEnd_)) break;
        turnCv_.wait_until(lock, std::max(graceEnd_, now + look));
        look = std::min(look * 2, LongestLook);
      }
      reading_ = true;
      needed_ = false;
    }
    for (;;) {
      handedTo_.reset();
      if (auto r = readFrame(); !r) return readFailed(r.error());
      // A reader was handed data, or a writer window, and no one else waits for the peer: that
      // thread reads for itself next.
      std::lock_guard lock(mu);
      if (handedTo_ && waiting_ <= *handedTo_) {
        reading_ = false;
        graceEnd_ = SteadyClock::now() + ReadGrace;
        break;
      }
    }
  }
}

bool Core::takeTurn() {
  std::lock_guard lock(mu);
  if (down || reading_) return false;
  reading_ = true;
  return true;
}

template <class More>
base::Result<bool> Core::readWhileArrived(More more, Duration patience) {
  while (more()) {
    auto pending = inputPending();
    if (!pending) return base::Fail(pending.error());
    if (!*pending) {
      if (patience == Duration::zero()) return true;
      auto came = transport->WaitReadable(patience);
      if (!came) return base::Fail(came.error());
      if (!*came) return true;
      continue;
    }
    if (auto r = readFrame(); !r) return base::Fail(r.error());
  }
  return false;
}

void Core::giveTurn(bool wake) {
  {
    std::lock_guard lock(mu);
    reading_ = false;
    graceEnd_ = SteadyClock::now() + ReadGrace;
    wake = needed_ = wake || waiting_ > 0;
  }
  if (wake) turnCv_.notify_one();
}

bool Core::ReadFor(Stream::State& st, std::span<char> into) {
  if (!takeTurn()) return false;
  guess_ = into;
  auto starved = readWhileArrived(
      [&] {
        std::lock_guard lock(st.mu);
        if (st.Readable()) return false;
        st.offered = into;  // a payload for this stream lands here directly
        return true;
      },
      ReadGrace);
  // The buffer goes back to its reader: what it still holds for others moves to rbuf_.
  if (guessed_ > 0) spillGuess(0);
  guess_ = {};
  bool readable = false;
  {
    std::lock_guard lock(st.mu);
    st.offered = {};
    readable = st.Readable();
  }
  // Nothing came within the grace: the session's reader takes over.
  giveTurn(!starved || *starved);
  if (!starved) readFailed(starved.error());
  return readable;
}

void Core::ReadArrived() {
  if (!takeTurn()) return;
  // One read takes in what has arrived; asking again would mostly find nothing.
  auto r = inputPending();
  while (r && *r && rlo_ < rhi_) {
    if (auto f = readFrame(); !f) r = base::Fail(f.error());
  }
  giveTurn(false);
  if (!r) readFailed(r.error());
}

void Core::WaitBegins() {
  {
    std::lock_guard lock(mu);
    ++waiting_;
  }
  NeedInput();
}

void Core::WaitEnds() {
  std::lock_guard lock(mu);
  --waiting_;
}

void Core::NeedInput() {
  {
    std::lock_guard lock(mu);
    if (reading_ || needed_) return;
    needed_ = true;
  }
  turnCv_.notify_one();
}

PeerWait::PeerWait(Core& core) : core_(core) { core_.WaitBegins(); }
PeerWait::~PeerWait() { core_.WaitEnds(); }

StreamPtr Core::lookup(uint32_t id) {
  std::lock_guard lock(mu);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

// A stream the peer opens; null when it is refused (reset) or the frame breaks the protocol
// (rejected false then).
StreamPtr Core::incoming(const Header& h, bool& refused) {
  refused = false;
  bool ours = (h.streamID % 2 == 1) == (role == Role::Client);
  std::unique_lock lock(mu);
  if (ours || streams_.contains(h.streamID)) return nullptr;
  refused = true;
  // A frame read just before the session went down: a stream kept now would hold the core (and
  // the core it) after shutdown let go of them all, and neither would ever be freed.
  if (down) return nullptr;
  if (localGoAway_ || streams_.size() >= cfg.maxStreams || acceptQ_.size() >= cfg.acceptBacklog) {
    lock.unlock();
    Queue(Header{.type = Type::WindowUpdate, .flags = flag::RST, .streamID = h.streamID});
    return nullptr;
  }
  refused = false;
  auto s = StreamPtr(new Stream(shared_from_this(), h.streamID, cfg.maxStreamWindow));
  streams_[h.streamID] = s;
  acceptQ_.push_back(s);
  cv.notify_all();
  return s;
}

base::Result<void> Core::handleStreamFrame(const Header& h) {
  const bool data = h.type == Type::Data;
  if (h.streamID == 0) return base::Fail(base::Error("stream frame on stream 0", &ErrProtocol));
  if (data && h.length > cfg.maxStreamWindow)
    return base::Fail(base::Error("data frame of " + std::to_string(h.length) + " bytes", &ErrProtocol));

  StreamPtr s;
  if (h.flags & flag::SYN) {
    bool refused = false;
    s = incoming(h, refused);
    if (!s && !refused)
      return base::Fail(base::Error("bad or duplicate stream id " + std::to_string(h.streamID), &ErrProtocol));
  } else {
    s = lookup(h.streamID);
  }
  if (data && h.length > 0) {
    if (auto r = s ? receive(*s, h) : discard(h.length); !r) return r;
  }
  if (!s) return {};  // a stream we already let go of (or refused): its frames are dropped

  auto& st = *s->st_;
  bool finished = false;
  {
    std::lock_guard lock(st.mu);
    if (!data) {
      st.sendWindow = std::min<uint64_t>(st.sendWindow + h.length, UINT32_MAX);
      if (st.writing && h.length > 0) handedTo_ = st.writerWaits ? 1 : 0;
    }
    if (h.flags & flag::ACK) st.openDeadline.reset();
    if (h.flags & flag::FIN) {
      st.remoteClosed = true;
      finished = st.localClosed;
    }
    if (h.flags & flag::RST) {
      st.reset = true;
      finished = true;
    }
  }
  st.Changed();
  if (finished) Forget(h.streamID);
  return {};
}

void Core::sweepDeadlines() {
  std::vector<StreamPtr> live;
  {
    std::lock_guard lock(mu);
    for (auto& [id, s] : streams_) live.push_back(s);
  }
  auto now = SteadyClock::now();
  for (auto& s : live) {
    bool openExpired = false, closeExpired = false;
    {
      std::lock_guard lock(s->st_->mu);
      openExpired = s->st_->openDeadline && now > *s->st_->openDeadline;
      closeExpired = s->st_->closeDeadline && now > *s->st_->closeDeadline;
    }
    if (openExpired) return Shutdown(base::Error("yamux: stream open timeout"));
    if (closeExpired) s->Reset();
  }
}

void Core::Housekeep() {
  auto now = SteadyClock::now();
  auto nextPing = now + cfg.keepAliveInterval;
  auto nextSweep = now + std::chrono::seconds(1);
  std::optional<std::pair<uint32_t, SteadyClock::time_point>> outstanding;
  for (;;) {
    {
      std::unique_lock lock(mu);
      auto wake = nextSweep;
      if (cfg.enableKeepAlive) wake = std::min(wake, outstanding ? outstanding->second : nextPing);
      cv.wait_until(lock, wake, [&] { return down; });
      if (down) return;
      if (outstanding && pings_[outstanding->first]) {
        pings_.erase(outstanding->first);
        outstanding.reset();
      }
    }
    now = SteadyClock::now();
    if (cfg.enableKeepAlive) {
      if (outstanding && now > outstanding->second) return Shutdown(base::Error::Of(ErrKeepAliveTimeout));
      if (!outstanding && now >= nextPing) {
        uint32_t id;
        {
          std::lock_guard lock(mu);
          id = nextPing_++;
          pings_[id] = false;
        }
        outstanding.emplace(id, now + cfg.connectionWriteTimeout);
        nextPing = now + cfg.keepAliveInterval;
        Queue(Header{.type = Type::Ping, .flags = flag::SYN, .length = id});
      }
    }
    if (now >= nextSweep) {
      sweepDeadlines();
      nextSweep = now + std::chrono::seconds(1);
    }
  }
}

namespace {

// Runs one of the session's own loops: a fault there ends the session, with the fault as the
// reason its users are given, rather than the process.
void RunOrShutDown(const std::shared_ptr<Core>& core, void (Core::*loop)()) {
  base::Guarded([&] { (core.get()->*loop)(); },
                [&](std::string_view what) { core->Shutdown(base::Error("yamux: " + std::string(what))); });
}

}  // namespace

Session::Session(std::unique_ptr<Transport> transport, Role role, Config config)
    : core_(std::make_shared<Core>(std::move(transport), role, config)),
      reader_([core = core_] { RunOrShutDown(core, &Core::ReadLoop); }),
      housekeeper_([core = core_] { RunOrShutDown(core, &Core::Housekeep); }),
      writer_([core = core_] { RunOrShutDown(core, &Core::WriteLoop); }) {}

Session::~Session() { Close(); }

base::Result<StreamPtr> Session::Open() { return core_->Open(); }
base::Result<StreamPtr> Session::Accept() { return core_->Accept(); }
base::Result<Duration> Session::Ping() { return core_->Ping(); }
void Session::GoAway() { core_->GoAway(); }
void Session::Close() { core_->Shutdown(base::Error::Of(ErrSessionShutdown)); }

bool Session::IsClosed() const {
  std::lock_guard lock(core_->mu);
  return core_->down;
}

base::Error Session::CloseReason() const {
  std::lock_guard lock(core_->mu);
  return core_->reason;
}

const base::Context& Session::Done() const { return core_->done; }

std::size_t Session::NumStreams() const {
  std::lock_guard lock(core_->mu);
  return core_->down ? 0 : core_->StreamCount();
}

std::size_t Session::HeldForWriter() const {
  std::lock_guard lock(core_->mu);
  return core_->HeldForWriter();
}

std::string Session::PeerAddr() const { return core_->transport->PeerAddr(); }

}  // namespace orvo::tunnel::mux
