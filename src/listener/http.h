// The HTTP server's interface to handlers: a request with its head, body stream and peer, and
// a response writer that buffers small answers, streams large ones and can hand the
// connection over (WebSocket). Handlers are ordinary blocking functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orvo::listener {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the field, "" when absent.
  std::string_view Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<Field>& Fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

class Request {
 public:
  virtual ~Request() = default;

  std::string method;  // "GET"
  std::string target;  // as sent: "/v1/items?x=1"
  std::string path;    // the target before "?"
  std::string query;   // the target after "?", "" without one
  int version = 11;    // 10 or 11
  Headers header;
  std::string remoteAddr;  // "host:port" of the peer ("" for a relayed connection without one)
  bool tls = false;        // the connection runs TLS
  bool tunnel = false;     // the connection arrived through the relay
  // Ends when the server stops serving for good (Close), so long waits can give up.
  base::Context ctx;

  // A peer on this host; a relayed connection never counts.
  bool LoopbackPeer() const;

  // Reads body bytes into buf; 0 at the end of the body. The server's own requests hand out a
  // body read before the handler ran, and fail with ErrBodyTooLarge past the server's limit.
  virtual base::Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  // The whole body; fails with ErrBodyTooLarge past limit bytes.
  base::Result<std::string> ReadAll(std::size_t limit);
  // Whether the client has closed or reset its side, without consuming data.
  virtual bool ClientGone() const = 0;

  // Per-request values for the layers between the server and the handler (request log
  // context, principal), one slot per type.
  template <class T>
  void SetValue(std::shared_ptr<T> v) {
    for (auto& [type, slot] : values_)
      if (type == typeid(T)) {
        slot = std::move(v);
        return;
      }
    values_.emplace_back(typeid(T), std::move(v));
  }
  template <class T>
  std::shared_ptr<T> Value() const {
    for (const auto& [type, slot] : values_)
      if (type == typeid(T)) return std::static_pointer_cast<T>(slot);
    return nullptr;
  }

 private:
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> values_;
};

inline constexpr base::Sentinel ErrBodyTooLarge{"http: request body too large"};

// The connection taken over from the server (see listener/hijack.h).
struct Hijacked;

// Bytes of an open file, as part of a body.
struct FileRange {
  int fd = -1;
  int64_t offset = 0;
  int64_t length = 0;
};

// One piece of a body: its bytes, then a range of a file that the source keeps open (the server
// sends it straight from the page cache where the connection allows). Empty at the body's end.
struct BodyPiece {
  std::string bytes;
  FileRange file;
  bool Last() const { return bytes.empty() && file.length <= 0; }
};

// A body the server asks for its pieces only as the client takes them, on a handler thread
// after the handler returned: a client that stops reading holds its connection and a bounded
// buffer, never a thread. File reads thus stay off the threads that drive the connections.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next piece, at most max bytes long; the empty piece at the end.
  virtual base::Result<BodyPiece> Next(std::size_t max) = 0;
  // Told once when the body is over: whole, or cut short (a failure, a client gone or too slow,
  // or a server closing).
  virtual void Ended(bool whole) { (void)whole; }
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The response header fields; changes after the head went out have no effect.
  virtual Headers& Header() = 0;
  // Sets the status; only the first call counts. Write without it means 200.
  virtual void WriteHeader(int status) = 0;
  // Body bytes. Small answers are sent whole with a Content-Length when the handler returns;
  // past a few KiB, or after Flush, the head goes out (chunked unless Content-Length is set).
  virtual base::Result<void> Write(std::string_view data) = 0;
  // Sends the head and what is buffered now.
  virtual base::Result<void> Flush() = 0;
  // The status set (0 before any), and body bytes accepted so far.
  virtual int Status() const = 0;
  virtual std::size_t Written() const = 0;
  // Takes the connection over, before anything was sent; the server forgets it.
  virtual base::Result<std::unique_ptr<Hijacked>> Hijack() = 0;
  // Hands the rest of the body over, after what was written before; nothing may be written
  // after it. The server sends it once the handler has returned (a HEAD answer drops it unread),
  // and tells it its end in every case, also when this fails.
  virtual base::Result<void> SendBody(std::unique_ptr<BodySource> body) = 0;
  // Runs f once the answer is over, with the body bytes written: when the handler returns, or
  // once a body handed to SendBody has gone or failed.
  virtual void AtEnd(std::function<void(std::size_t written)> f) = 0;
};

// A request handler; runs on its own thread and may block.
using Handler = std::function<void(Request&, ResponseWriter&)>;

// Reads the relay mark of a request.
inline bool IsTunnel(const Request& r) { return r.tunnel; }

}  // namespace orvo::listener
