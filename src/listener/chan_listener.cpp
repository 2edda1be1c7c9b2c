/*
 * Hands connections from producers to the accepting side through a bounded queue; one mutex guards
 * the queue and the closed flag, and one condition variable serves both kinds of waiter.
 */
#include "listener/chan_listener.h"

#include <utility>

namespace orvo::listener {

ChanListener::ChanListener(std::string addr) : addr_(std::move(addr)) {}

base::Result<Conn> ChanListener::Accept() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !conns_.empty(); });
  if (closed_) return base::Fail(ErrClosed);
  Conn c = std::move(conns_.front());
  conns_.pop_front();
  cv_.notify_all();  // a producer may wait for room
  return c;
}

void ChanListener::Push(Conn conn) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || conns_.size() < Capacity; });
  if (closed_) {
    lock.unlock();
    conn.Close();
    return;
  }
  conns_.push_back(std::move(conn));
  // Both sides wait on cv_, so waking just one could pick another producer and leave Accept
  // asleep.
  cv_.notify_all();
}

void ChanListener::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool ChanListener::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace orvo::listener
