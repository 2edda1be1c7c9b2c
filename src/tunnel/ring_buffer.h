// A byte queue in one growing circular block: received stream data waits here for its reader.
// It grows by doubling and never beyond the limit its owner keeps (the stream's window), and
// lets its block go whenever its reader has taken everything, so that a stream at rest (one
// whose server side writes a long answer, say) holds none.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

namespace orvo::tunnel::mux {

class RingBuffer {
 public:
  std::size_t size() const { return size_; }

  // Room for n more bytes (growing to it; callers bound the total), as one or two spans to fill
  // before commit(n). Takes in between leave that room alone; nothing else may change the buffer.
  std::pair<std::span<char>, std::span<char>> Reserve(std::size_t n) {
    if (n == 0) return {};
    if (size_ + n > cap_) grow(size_ + n);
    reserved_ = n;
    std::size_t tail = (head_ + size_) % cap_;
    std::size_t first = std::min(n, cap_ - tail);
    return {{buf_.get() + tail, first}, {buf_.get(), n - first}};
  }
  void Commit(std::size_t n) {
    size_ += n;
    reserved_ = 0;
  }

  // Moves up to n bytes out; answers how many.
  std::size_t Take(char* out, std::size_t n) {
    n = std::min(n, size_);
    if (n == 0) return 0;
    std::size_t first = std::min(n, cap_ - head_);
    std::memcpy(out, buf_.get() + head_, first);
    std::memcpy(out + first, buf_.get(), n - first);
    head_ = (head_ + n) % cap_;
    size_ -= n;
    if (size_ == 0 && reserved_ == 0) {
      buf_.reset();
      cap_ = head_ = 0;
    }
    return n;
  }

 private:
  static constexpr std::size_t MinCapacity = 64 * 1024;

  void grow(std::size_t need) {
    std::size_t cap = std::max(cap_ * 2, MinCapacity);
    while (cap < need) cap *= 2;
    std::unique_ptr<char[]> bigger(new char[cap]);
    std::size_t n = size_;
    if (n > 0) Take(bigger.get(), n);  // the reserved room is empty: nothing to keep there
    buf_ = std::move(bigger);
    cap_ = cap;
    head_ = 0;
    size_ = n;
  }

  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0, head_ = 0, size_ = 0;
  std::size_t reserved_ = 0;  // room handed out by Reserve and not yet committed
};

}  // namespace orvo::tunnel::mux
