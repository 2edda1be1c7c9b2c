// A byte queue in pieces of at most PieceBytes, each let go of once taken: a stream's data
// waiting for the connection's writer takes about what is queued, never the room that a long
// answer once passing through grew a single block to.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::tunnel::mux {

class OutQueue {
 public:
  static constexpr std::size_t PieceBytes = 16 * 1024;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void Append(std::string_view bytes) {
    size_ += bytes.size();
    while (!bytes.empty()) {
      if (pieces_.empty() || pieces_.back().size() == PieceBytes) {
        pieces_.emplace_back().reserve(std::min(bytes.size(), PieceBytes));
      }
      std::string& back = pieces_.back();
      std::size_t n = std::min(bytes.size(), PieceBytes - back.size());
      back.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }

  // Moves up to n bytes to the end of out; answers how many.
  std::size_t TakeInto(std::string& out, std::size_t n) {
    n = std::min(n, size_);
    for (std::size_t left = n; left > 0;) {
      std::string& front = pieces_.front();
      std::size_t take = std::min(left, front.size() - head_);
      out.append(front, head_, take);
      head_ += take;
      left -= take;
      if (head_ == front.size()) {
        pieces_.erase(pieces_.begin());
        head_ = 0;
      }
    }
    size_ -= n;
    if (size_ == 0) Clear();
    return n;
  }

  // Drops everything; answers how many bytes that was.
  std::size_t Clear() {
    std::size_t n = size_;
    std::vector<std::string>().swap(pieces_);
    head_ = size_ = 0;
    return n;
  }

  // Memory the queued bytes take.
  std::size_t Held() const {
    std::size_t held = pieces_.capacity() * sizeof(std::string);
    for (const auto& p : pieces_) held += p.capacity();
    return held;
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t head_ = 0;  // bytes of the first piece already taken
  std::size_t size_ = 0;
};

}  // namespace orvo::tunnel::mux
