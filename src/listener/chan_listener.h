// The one listener the HTTP server serves: a queue of 16 connections that the port sniffer
// and the relay tunnel push into.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "base/error.h"
#include "listener/conn.h"

namespace orvo::listener {

// Accept on a closed listener (the text of the platform's closed-listener error).
inline constexpr base::Sentinel ErrClosed{"use of closed network connection"};

class ChanListener {
 public:
  static constexpr std::size_t Capacity = 16;

  // addr is the address the listener reports, fixed at creation.
  explicit ChanListener(std::string addr);
  ChanListener(const ChanListener&) = delete;
  ChanListener& operator=(const ChanListener&) = delete;

  // Waits for a queued connection; ErrClosed once closed (queued ones are then left alone).
  base::Result<Conn> Accept();
  // Waits until the connection is queued or the listener is closed, which closes it.
  void Push(Conn conn);
  // Raises the close signal (once); queued connections stay where they are.
  void Close();
  bool Closed() const;
  // The address given at creation, also after the sniffer moved to another port.
  const std::string& Addr() const { return addr_; }

 private:
  const std::string addr_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Conn> conns_;
  bool closed_ = false;
};

}  // namespace orvo::listener
