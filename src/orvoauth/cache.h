// The cloud key-set cache: keys in memory, fetched from the cloud and kept in a file so that a
// restart without the cloud still knows them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "httplog/message.h"
#include "orvoauth/keys.h"

namespace orvo::orvoauth {

using Time = std::chrono::system_clock::time_point;

// Largest key-set document accepted.
inline constexpr std::size_t MaxJWKSBytes = 1 << 20;

class Cache {
 public:
  // url is where the key set is fetched; path the cache file ("" writes none); maxStale the age
  // beyond which the keys are no longer trusted (zero: no limit). http, when given, carries the
  // fetches and must outlive the cache; otherwise a plain client of the cache's own does.
  Cache(std::string url, std::string path, std::chrono::nanoseconds maxStale, httplog::RoundTripper* http = nullptr);
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Fills the keys from the cache file; a missing file is no error and leaves the cache empty.
  base::Result<void> Load();
  // Fetches the key set (15 s at most), writes the cache file (0600) and then swaps the keys
  // in. On failure the keys in memory stay as they were.
  base::Result<void> Refresh(const base::Context& ctx);

  std::optional<PublicKey> Key(std::string_view kid) const;
  // When the keys in memory were fetched from the cloud (the epoch while there are none).
  Time FetchedAt() const;
  // Keys present and, with a staleness limit, fetched no longer than maxStale before now.
  bool Usable(Time now) const;

 private:
  void swap(std::shared_ptr<const KeyTable> keys, Time fetchedAt);

  const std::string url_;
  const std::string path_;
  const std::chrono::nanoseconds maxStale_;
  std::unique_ptr<httplog::RoundTripper> ownHTTP_;
  httplog::RoundTripper* http_;

  mutable std::shared_mutex mu_;
  std::shared_ptr<const KeyTable> keys_;
  Time fetchedAt_{};
};

}  // namespace orvo::orvoauth
