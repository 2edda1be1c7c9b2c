// How many of one scarce thing each peer may hold at once (events sockets that have not yet
// authenticated): holds are counted per peer key and refused past the cap.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace orvo::api {

class PeerLimit {
 public:
  // One place held; given back when the last copy goes.
  using Hold = std::shared_ptr<void>;

  // A place for the peer when it holds fewer than cap; null otherwise.
  Hold Take(const std::string& peer, std::size_t cap);
  // Places the peer holds now.
  std::size_t Held(const std::string& peer) const;

 private:
  void give(const std::string& peer);

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::size_t> held_;
};

}  // namespace orvo::api
