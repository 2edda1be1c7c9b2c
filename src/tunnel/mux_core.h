// The shared state of one multiplexed session: what its reader, its housekeeper, its streams
// and its handle all reach. Internal to the multiplexer.
#pragma once

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tunnel/mux_frame.h"
#include "tunnel/mux_session.h"
#include "tunnel/out_queue.h"
#include "tunnel/ring_buffer.h"

namespace orvo::tunnel::mux {

using SteadyClock = std::chrono::steady_clock;

// Control frames waiting to be written; a peer that lets more pile up is not reading.
inline constexpr std::size_t MaxQueuedControl = 4096;
// A stream's data waiting for the connection's writer; its writers wait (or, not waiting, take
// less) while this much is queued.
inline constexpr std::size_t MaxQueuedData = 128 * 1024;
// All streams' data waiting for the writer: past it a stream queues no more than its share, so a
// peer that reads slowly (a relay behind its many stalled clients) costs the session about this,
// and what the streams' writers have beyond it waits with them (in the bridge's socket).
inline constexpr std::size_t SessionQueuedData = 1024 * 1024;
// What a stream may always have queued, whatever the others hold: a new stream's handshake or
// short answer never waits for bulk ones to drain.
inline constexpr std::size_t StreamShare = 16 * 1024;

struct Stream::State {
  std::mutex mu;
  std::condition_variable cv;
  RingBuffer received;  // at most the window: the peer may send no more
  // A reader waiting on an empty buffer offers its own: whoever reads the connection reads the next
  // payload straight into it (one copy less), and the reader waits until it is handed back.
  std::span<char> offered;
  bool lent = false;                    // the connection's reader is filling the offered buffer
  std::size_t delivered = 0;            // bytes it put there, not yet returned by the reader
  bool writing = false;                 // a writer is sending: it reads the window updates that arrive meanwhile
  bool writerWaits = false;             // that writer waits for the peer to grant window
  uint32_t recvWindow = InitialWindow;  // what the peer may still send
  uint64_t sendWindow = InitialWindow;  // what we may still send
  bool localClosed = false, remoteClosed = false, reset = false, sessionDown = false;
  std::optional<SteadyClock::time_point> openDeadline, closeDeadline;
  std::function<void()> watcher;  // see Stream::Watch
  // Data queued for the connection's writer, and a close to follow it.
  OutQueue outgoing;
  bool finQueued = false;
  // Times the writer made room for a stream that the session's budget held back.
  uint64_t roomMade = 0;
  // Under the core's lock: whether the stream waits among the writer's ready ones, the bytes it
  // has sent so far (the writer's measure of how fresh it is), and whether it waits for room in
  // the session's budget.
  bool scheduled = false;
  uint64_t sentBytes = 0;
  bool starved = false;

  std::size_t Queued() const { return outgoing.size(); }
  // Answers the bytes dropped, which the session's budget gets back.
  std::size_t DropQueued() {
    finQueued = false;
    return outgoing.Clear();
  }

  std::size_t Unread() const { return received.size() + delivered; }
  // A read would not wait: there is data, or an end to report.
  bool Readable() const { return Unread() > 0 || remoteClosed || reset || sessionDown; }
  // Why nothing more may be sent, or null.
  const base::Sentinel* WriteRefused() const {
    if (reset) return &ErrStreamReset;
    if (localClosed) return &ErrStreamClosed;
    if (sessionDown) return &ErrSessionShutdown;
    return nullptr;
  }
  // Wakes the threads waiting on the stream, then its watcher (callers do not hold mu).
  void Changed() {
    cv.notify_all();
    std::lock_guard lock(mu);
    if (watcher) watcher();
  }
};

// Counts a stream's thread among those waiting for the peer while it lives.
class PeerWait {
 public:
  explicit PeerWait(Core& core);
  ~PeerWait();
  PeerWait(const PeerWait&) = delete;
  PeerWait& operator=(const PeerWait&) = delete;

 private:
  Core& core_;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(std::unique_ptr<Transport> transport, Role role, Config config);

  // The session's reader: reads the connection whenever no stream's reader does.
  void ReadLoop();
  // Called by a stream's reader that found nothing to read: reads the connection itself until the
  // stream has something, instead of waiting to be handed it, as long as input comes within the
  // grace (a wait that ends with no thread switch while the peer keeps sending). True when the
  // stream has something now.
  bool ReadFor(Stream::State& st, std::span<char> into);
  // Called by a stream's writer short of window: reads what has already arrived (window updates,
  // mostly) when no one else is reading, and keeps the session's reader off the connection a
  // grace longer. While data flows one way the sending side's reader thus does not sleep on the
  // connection, where each bit of room the peer's reads make would wake it for nothing.
  void ReadArrived();
  // A thread waits for the peer from now on: the connection must be read now, not after a grace.
  void WaitBegins();
  void WaitEnds();
  // The connection must be read now (for a waiter that does not count: ping).
  void NeedInput();
  void Housekeep();
  // The connection's only writer: control frames first, then streams' data in slices, the
  // streams that have sent least first (a new stream's answer does not wait behind bulk data),
  // those past FreshBytes taking turns.
  void WriteLoop();

  base::Result<StreamPtr> Open();
  base::Result<StreamPtr> Accept();
  base::Result<Duration> Ping();
  void GoAway();
  void Shutdown(base::Error why);

  // Hands a frame without payload to the writer, ahead of streams' data (opens, window
  // updates, resets, pings, go-away).
  void Queue(const Header& h);
  // The stream has queued data or a close for the writer.
  void Schedule(StreamPtr s);
  // How much of want more bytes the session's budget takes from a stream that has own queued:
  // all while the session holds less than SessionQueuedData, else what tops the stream up to its
  // share. With take, that much is counted as queued. A stream given less than it wanted is
  // told (Changed, roomMade) once the writer has made room.
  std::size_t BudgetRoom(const StreamPtr& s, std::size_t want, std::size_t own, bool take);
  // Bytes counted as queued that will not reach the writer (dropped, or not queued after all).
  void Release(std::size_t n);
  // The stream ended on both sides or was reset: the session lets go of it.
  void Forget(uint32_t id);

  const Config cfg;
  const Role role;
  const std::unique_ptr<Transport> transport;
  const base::Context done = base::Context().WithCancel();

  // Streams alive (callers hold mu).
  std::size_t StreamCount() const { return streams_.size(); }
  // Memory that streams' queued data takes (callers hold mu).
  std::size_t HeldForWriter() const;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool down = false;
  base::Error reason;

 private:
  // Reading the connection is one thread's turn at a time; who holds it owns the reader's buffers.
  // A stream's reader that got its data is likely back for more at once, and a writer given window
  // is soon short again, so the session's reader leaves the turn free for a short grace after a
  // hand-over: that thread then reads for itself, with no thread switch and no copy. A thread about
  // to wait for the peer ends the grace.
  static constexpr auto ReadGrace = std::chrono::milliseconds(1);
  // While others keep the turn, the session's reader looks whether it came free at most this far
  // apart; its wake-ups would otherwise cost the busy threads their processor on a loaded machine.
  static constexpr auto LongestLook = std::chrono::milliseconds(16);
  bool reading_ = false;     // a thread has the turn (callers hold mu)
  bool needed_ = false;      // while the turn is free: the session's reader takes it now
  std::size_t waiting_ = 0;  // streams' readers and writers waiting for the peer
  SteadyClock::time_point graceEnd_{};
  std::condition_variable turnCv_;
  // The last frame went to a thread that reads for itself next (a waiting reader handed data, a
  // writer handed window); how many of those waiting for the peer it served (turn holder only).
  std::optional<std::size_t> handedTo_;

  base::Result<void> readFrame();
  // Takes the turn when it is free; false when someone else has it.
  bool takeTurn();
  // Reads frames while more() holds (checked before each), waiting up to patience for each to
  // arrive; answers whether input ran out first.
  template <class More>
  base::Result<bool> readWhileArrived(More more, Duration patience);
  // Gives the turn back, the session's reader taking it at once when wake holds or anyone waits
  // for the peer, else after the grace.
  void giveTurn(bool wake);
  // Is there input to read without waiting (the turn holder's question)?
  base::Result<bool> inputPending();
  void readFailed(const base::Error& e);
  base::Result<StreamPtr> grantWindow(StreamPtr s, uint16_t flags);
  base::Result<void> handleStreamFrame(const Header& h);
  StreamPtr incoming(const Header& h, bool& rejected);
  StreamPtr lookup(uint32_t id);
  base::Result<void> receive(Stream& s, const Header& h);
  base::Result<void> discard(uint32_t length);
  base::Result<void> readFull(char* dst, std::size_t n);
  // Moves the bytes read ahead into guess_ from `from` on behind those of rbuf_.
  void spillGuess(std::size_t from);
  void protocolError(std::string why);
  void sweepDeadlines();

  // Writes bytes that are whole frames, one writer at a time.
  base::Result<void> writeRaw(std::string_view bytes);
  // Moves the front stream's next slice into batch; answers the stream when its writers may
  // go on (its queue fell to half).
  StreamPtr takeSlice(std::string& batch);
  // The session's budget has room again for the streams it held back (callers hold mu).
  bool roomForStarved() const;

  std::mutex sendMu_;
  std::map<uint32_t, StreamPtr> streams_;
  std::deque<StreamPtr> acceptQ_;
  std::vector<std::array<char, HeaderSize>> ctlQ_;
  // Streams with something queued, by (bytes sent up to FreshBytes, turn taken); under mu.
  std::map<std::pair<uint64_t, uint64_t>, StreamPtr> ready_;
  uint64_t turns_ = 0;
  // Bytes queued by all streams, not yet taken by the writer, and the streams the budget held
  // back; under mu.
  std::size_t queuedTotal_ = 0;
  std::vector<StreamPtr> starved_;
  std::condition_variable writeCv_;
  uint32_t nextID_;
  bool localGoAway_ = false, remoteGoAway_ = false;
  uint32_t nextPing_ = 0;
  std::map<uint32_t, bool> pings_;  // our pings in flight: answered yet?

  // The reader's own buffers (the turn holder's).
  static constexpr std::size_t ReadAheadBytes = 64 * 1024;
  // Room for the read-ahead and for what a guess brought that belongs elsewhere.
  std::vector<char> rbuf_ = std::vector<char>(256 * 1024);
  // How much a read asks for beyond what it needs: after a large payload's header only the next
  // header, since the next payload is likely large too and is better read straight to where it
  // goes; else ReadAheadBytes, which takes in many small frames at once.
  std::size_t readAhead_ = ReadAheadBytes;
  std::size_t rlo_ = 0, rhi_ = 0;
  // A stream's reader reading for itself offers its buffer as the guess: the read of a header
  // alone takes what follows it into there, where the payload most likely goes. guessed_ bytes
  // wait there, after those of rbuf_; they stay in place when they are that stream's payload,
  // and are moved behind rbuf_'s otherwise (and before the reader returns).
  std::span<char> guess_;
  std::size_t guessed_ = 0;
  std::vector<char> payload_;  // where dropped payloads go
};

}  // namespace orvo::tunnel::mux
