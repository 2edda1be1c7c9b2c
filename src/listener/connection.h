// One served connection. Internal to the listener.
//
// Between requests the connection lives on its strand: the TLS handshake, the request head, the
// drain of an unread body and the close run as asynchronous operations there, so idle and slow
// clients hold no thread. A complete head is handed to a handler thread once. The handler's
// answer goes to the socket at once as far as the socket takes it; the rest is handed to the
// strand, which writes it within the write deadline, so a client that does not read holds no
// thread (a handler that writes more while a bounded amount is still unwritten waits for room).
// A long body handed over as a source goes out after the handler returned, a piece at a time on
// handler threads as the client takes it, so a stalled reader holds no thread either. Once the
// answer is out, the next asynchronous step starts from where the answer ended. A request the
// server answers at once runs the same way on the strand itself: its short answer is handed on
// like any other, so it never waits on the client. The mutex keeps the closers (Close,
// Shutdown, eviction, the watchdog) from touching a stream while a request is under way: they
// shut the socket down instead, which ends its I/O.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/guarded.h"
#include "listener/answer_meter.h"
#include "listener/conn.h"
#include "listener/hijack.h"
#include "listener/http.h"

namespace orvo::listener {

namespace detail {
struct ServerState;
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Stream = std::variant<PlainStream, TLSStream>;
  using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;
  using ErrorCode = boost::system::error_code;
  using Socket = PlainStream::socket_type;
  enum class State { Handshake, Idle, Head, Body, Active, Draining, Closing, Closed, Hijacked };

  Connection(detail::ServerState& srv, Socket sock, std::shared_ptr<boost::asio::ssl::context> sslCtx, int fd,
             std::string peer, std::string address, bool tunnel);

  // Runs f on the connection's strand, as a step of the strand under its guard (see failed).
  template <class F>
  void Post(F&& f) {
    boost::asio::post(ex, [self = shared_from_this(), f = std::forward<F>(f)]() mutable { self->guard(f); });
  }

  // On the strand: the handshake (TLS) and then the first request head.
  void Start();
  // On the strand, at the start of a drain: a connection without a request in hand goes.
  void CloseIfIdle();
  // On the strand, when the server is full and this connection was asked to give way (see
  // ClientWait): it goes if it still waits on its client (an answer it waits to send is given
  // up), else it keeps its place.
  void GiveWay();
  // On the strand, from Close: the connection ends now, a running request's I/O fails.
  void Stop();
  // From the watchdog: ends the write under way once its deadline has passed, else samples what
  // the client has taken of the answer since the last look (see wait).
  void ExpireOrMeterWrite(int64_t nowNs);

  // On the handler's side (exchange.cpp): the handler, the end of the response, and the way on.
  void RunHandler();

  // The handler thread's writes (response_out.cpp). WriteAll hands the bytes on: the socket
  // takes what it can at once, the strand writes the rest; it waits only while more than a
  // bounded amount is still unwritten, and fails once a write failed or passed its deadline.
  ErrorCode WriteAll(const std::vector<boost::asio::const_buffer>& bufs);
  // After the handler: sends the rest of the answer, the wire pieces of wire, on handler
  // threads as the client takes them; while it cannot take more the work waits on the
  // connection, holding no thread. File ranges go by sendfile(2) on plain connections, each
  // slice of the file within the write deadline. done hears whether all went, after the
  // source heard it.
  void SendRest(std::unique_ptr<BodySource> wire, std::function<void(bool whole)> done);
  // The handler is done: the connection is handed back (see handBack) once the answer is out.
  void EndExchange(bool keep);
  base::Result<std::unique_ptr<Hijacked>> Hijack();

  detail::ServerState& srv;
  const boost::asio::any_io_executor ex;
  std::shared_ptr<boost::asio::ssl::context> sslCtx;
  Stream stream;
  const int fd;
  const std::string peer;
  const std::string address;  // the client address its place counts against ("" for none)
  const bool tunnel;
  // Told when the connection waits on its client (set before Start).
  WaitMark wait;
  // Under the server's mutex: asked to give way, its place counted as free already.
  bool givingWay = false;
  // On the strand: its unfinished head (or TLS hello) counts against its address's or the
  // relay's (see ServerOptions::maxHeadsPerAddress).
  bool headCounted = false;
  boost::beast::flat_buffer buffer;
  std::optional<Parser> parser;
  // Handler-thread side: a write failed or timed out, so the stream is done with.
  bool broken = false;
  bool hijacked = false;
  // The request's body as read before the handler ran, and whether it went on past the limit.
  std::string body;
  bool bodyCut = false;
  bool continued = false;  // "100 Continue" went out

 private:
  using Clock = std::chrono::steady_clock;

  void handshakeFailed(ErrorCode ec);
  void awaitNext();
  void onNextBytes(ErrorCode ec, std::size_t n);
  std::chrono::milliseconds idleTimeout() const;
  // The idle deadline of a plain connection (see idleDue): the timer goes off no later than the
  // deadline and looks at it then; only a connection idle past it closes.
  void armIdleTimer(Clock::time_point at);
  void onIdleTimer(ErrorCode ec);
  // The deadline of the stream's next reads, enforced by the stream itself.
  void timeStream(Clock::time_point due);
  void readHead();
  // Goes on with what the buffer holds, and the read's failure if it failed.
  using OnBytes = void (Connection::*)(ErrorCode);
  // Reads more into the buffer, then goes on with next (unless the read brought nothing).
  void readMore(OnBytes next);
  void onHeadBytes(ErrorCode ec);
  // Gives the parser what the buffer holds; exceptions of the field store become errors.
  ErrorCode parseBuffered();
  void onHead();
  // Reads the body into body, then hands the request to a handler thread.
  void readBodyAhead();
  void onBodyBytes(ErrorCode ec);
  // Gives the parser the buffered body bytes, into size bytes at room: how many landed there,
  // the parser's error (none when it only needs more), and whether it took nothing (a partial
  // chunk line, or the end of a chunk, waits for more bytes).
  struct BodyStep {
    std::size_t got = 0;
    ErrorCode error;
    bool stalled = false;
  };
  BodyStep parseBodyInto(char* room, std::size_t size);
  // The body's total deadline (see ServerOptions::readBodyTimeout), for the reads to come.
  void setBodyDeadline();
  void dispatch();
  // Whether the request is one the server answers at once, so the strand serves it itself.
  bool answersHere() const;
  void giveBackBody();
  void reject(int status);
  // The handler thread hands the stream back: the next head, a drain, or the close.
  void handBack(bool keep);
  void drainBody();
  void onDrainBytes(ErrorCode ec);
  void closeGraceful();
  void linger();
  void discardUntilEnd(std::shared_ptr<std::array<char, 4096>> scratch);
  void closeLocked();
  void giveBackHeadMemory();
  // On the strand: writes what the handler handed on, batch by batch; once all is out (or a
  // write failed) a finished exchange is handed back.
  void writeOut();
  void onWritten(ErrorCode ec, std::size_t n);
  void endExchange(bool keep);
  // Writes what the socket takes now without waiting (plain streams); the bytes it took.
  std::size_t sendNow(const std::vector<boost::asio::const_buffer>& bufs, ErrorCode& ec);
  // Whether the answer's bytes are copied through the outbox (TLS, relayed) rather than sent
  // from the file by the socket itself.
  bool copies() const;
  // Under outMu: whether the bytes handed on and not yet written reach the outbox's bound.
  bool outboxFull() const;
  // Under outMu: what the rest of an answer may still hand on. Where its bytes are copied that
  // is one slice, so a reader that stalls holds one.
  std::size_t restRoomLocked() const;
  // Under outMu: what the socket takes of bufs at once, when nothing handed on before waits
  // (plain streams); outError tells a failure.
  std::size_t sendAtOnceLocked(const std::vector<boost::asio::const_buffer>& bufs);
  // Under outMu: queues the bytes for the strand to write (taking bytes over, left empty).
  void queueLocked(const char* data, std::size_t n);
  void queueLocked(std::string&& bytes);
  void writeQueuedLocked();
  // The rest of an answer, one step at a time (see SendRest).
  enum class Step { Progress, Parked, Failed };
  void pumpRest();
  // Goes on with the rest on a handler thread.
  void resumeRest();
  Step queuePiece();
  // A file piece: copied through the outbox a slice at a time (copies()), or sent by sendfile.
  Step copyFilePiece();
  Step sendFilePiece();
  // Resumes the rest on a handler thread once the socket can take more.
  void awaitWritable();
  void endRest(bool whole);
  // Where a step runs: on the strand, or on the handler's side, which alone touches the rest of
  // an answer (the handler, and the rest's steps on handler threads).
  enum class Side { Strand, Handler };
  // Runs one step; an exception ends this connection's work only (see failed).
  template <class F>
  void guard(F&& step, Side side = Side::Strand) noexcept {
    base::Guarded(step, [this, side](std::string_view what) { failed(what, side); });
  }
  // Runs a step of the handler's side under its guard: on a handler thread, or on the strand
  // for a request answered there. No thread to run it on is a fault of the step.
  void onHandlerSide(std::function<void()> step, bool onStrand = false);
  // Logs what escaped a step of side and ends its work: with a request under way its answer ends
  // (see abandon); between requests a strand step's connection closes.
  void failed(std::string_view what, Side side);
  // A fault ended a step of the exchange under way. On the handler's side the answer ends as
  // after a failed read (its source hears so; what was handed on still goes); where that does not
  // end the exchange, and after a strand step's fault, the socket is shut down and the answer's
  // writes fail. The request's count and the connection's place are given back once, whichever
  // side faulted.
  void abandon(Side side);
  // The write under way must end within timeout; meanwhile the server waits on the client.
  void setDeadline(std::chrono::milliseconds timeout);
  void clearDeadline();
  // From the watchdog, while an answer waits on its client: when the client took more since the
  // last look, it moved, and its credit grows.
  void meterAnswer(int64_t nowNs);
  // From the strand's write: n bytes of it have gone to the socket so far.
  void wroteSoFar(std::size_t n);
  // The head under way is to wait on its client for more bytes: false when its address has as
  // many such heads as it may.
  bool headWaits();

  std::mutex mu;
  std::atomic<State> state{State::Idle};
  bool stopRequested = false;          // under mu: a closer came while a handler owned the stream
  std::atomic<int64_t> deadlineNs{0};  // the write under way must end by then (0: none)
  AnswerMeter meter;                   // what the client takes of the answer under way, for its place (wait)
  std::size_t writtenSoFar = 0;        // on the strand: what the write under way has given the socket
  std::size_t headCharge = 0;          // bytes charged to the server's head budget
  std::size_t bodyCharge = 0;          // the same for the body read ahead
  std::size_t drainLeft = 0;           // body bytes the drain may still read away
  std::chrono::steady_clock::time_point bodyStart;  // when the body began to come
  Clock::time_point headDue;                        // the head under way must be complete by then
  Clock::time_point owedSince;                      // the client owes the rest of the request under way since then
  // A plain connection between requests reads from its socket directly and keeps its idle
  // deadline itself: a request moves idleDue and touches no timer, and the one timer, armed no
  // later than idleDue, is re-armed only when it goes off early.
  boost::asio::steady_timer idleTimer;
  Clock::time_point idleDue;
  bool idleTimerArmed = false;
  // The stream's own timer holds a deadline, which its later reads and writes would inherit.
  bool streamTimed = false;
  bool handlerOnStrand = false;  // the request is answered on the strand itself
  // From the hand-over to a handler until the exchange ends (endExchange, a take-over or a
  // fault): cleared by whoever ends it, so its count is given back once.
  std::atomic<bool> exchangeOpen{false};

  // The answer on its way out, between the handler thread and the strand.
  std::mutex outMu;
  std::condition_variable outCv;
  std::string outQueued;               // handed on, not yet being written
  std::string outWriting;              // the strand's write under way
  bool writeInFlight = false;          // on the strand: the write of outWriting was started and has not completed
  bool outBusy = false;                // the strand writes (outQueued is not empty or a write is under way)
  ErrorCode outError;                  // set: a write failed or passed its deadline
  std::optional<bool> keepAfterWrite;  // the handler is done and asks to keep the connection or not
  bool restParked = false;             // the rest of an answer waits for the outbox to take more

  // The rest of an answer, touched by one handler thread at a time (see SendRest).
  std::unique_ptr<BodySource> rest;
  std::function<void(bool)> restDone;
  BodyPiece piece;        // the piece under way
  int64_t sliceLeft = 0;  // bytes of the file piece under way that the current deadline still covers
  std::array<char, 8192> drainScratch{};

  friend class RequestImpl;
  friend class ResponseImpl;
};

}  // namespace orvo::listener
