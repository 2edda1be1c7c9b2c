/*
 * Keeps pages of random-order queries that one worker thread reads before they are asked for. A
 * request first takes a kept page, or reads its own when there is none, then hands over a reader
 * that queues its key for the worker. Queries, queue and the key being read share one mutex, which
 * the worker lets go of while it reads.
 */
#include "api/shuffle_ahead.h"

#include <algorithm>
#include <utility>

namespace orvo::api {

ShuffleAhead::ShuffleAhead(std::function<uint64_t()> generation, std::function<uint32_t()> drawSeed, Options opts)
    : generation_(std::move(generation)), drawSeed_(std::move(drawSeed)), opts_(opts) {}

ShuffleAhead::~ShuffleAhead() {
  // Cancelled first, so that a read under way can end early and the join need not wait for all of
  // it.
  ctx_.Cancel();
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
}

std::optional<ShuffleAhead::Page> ShuffleAhead::Take(const base::Context& ctx, const std::string& key) {
  std::unique_lock lock(mu_);
  auto nothingKept = [&] {
    auto it = queries_.find(key);
    return it == queries_.end() || it->second.pages.empty();
  };
  // Waits only while the worker reads this very key and no page of it is kept; a key that is
  // merely queued does not hold the request up.
  if (!ctx.Wait(lock, cv_, [&] { return reading_ != key || !nothingKept(); })) return std::nullopt;
  auto it = queries_.find(key);
  if (it == queries_.end()) return std::nullopt;
  Query& q = it->second;
  q.usedAt = Clock::now();
  const uint64_t generation = generation_();
  const auto expired = Clock::now() - opts_.keepFor;
  while (!q.pages.empty()) {
    Kept kept = std::move(q.pages.front());
    q.pages.pop_front();
    // A page from an older generation or past its time is dropped here, and the loop tries the
    // next.
    if (kept.generation != generation || kept.readAt <= expired) continue;
    ++taken_;
    return std::move(kept.page);
  }
  // The request reads its own page now; the next are asked for after it.
  if (q.waiting) {
    // Unqueued so that the worker does not read for this key alongside the request; the next
    // ReadAhead queues it again.
    std::erase(waiting_, key);
    q.waiting = false;
  }
  return std::nullopt;
}

void ShuffleAhead::ReadAhead(const std::string& key, Reader read) {
  {
    std::lock_guard lock(mu_);
    auto it = queries_.find(key);
    if (it == queries_.end()) {
      if (queries_.size() >= opts_.maxQueries) {
        // The query used longest ago goes; a read of it under way is then dropped.
        auto oldest = std::min_element(queries_.begin(), queries_.end(),
                                       [](const auto& a, const auto& b) { return a.second.usedAt < b.second.usedAt; });
        // A key leaves the queue together with its query, or the worker would pick up a key that
        // has none.
        if (oldest->second.waiting) std::erase(waiting_, oldest->first);
        queries_.erase(oldest);
      }
      it = queries_.emplace(key, Query{}).first;
    }
    it->second.read = std::make_shared<const Reader>(std::move(read));
    it->second.usedAt = Clock::now();
    queueLocked(key, it->second);
    // Started under the lock, so two first calls cannot start two workers.
    if (!worker_.joinable()) worker_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
  }
  cv_.notify_all();
}

void ShuffleAhead::queueLocked(const std::string& key, Query& q) {
  if (q.waiting || reading_ == key || q.pages.size() >= opts_.pagesAhead) return;
  waiting_.push_back(key);
  q.waiting = true;
}

void ShuffleAhead::WaitIdle() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return waiting_.empty() && !reading_; });
}

uint64_t ShuffleAhead::Taken() const {
  std::lock_guard lock(mu_);
  return taken_;
}

std::optional<ShuffleAhead::Clock::time_point> ShuffleAhead::dropExpired(Clock::time_point now) {
  std::optional<Clock::time_point> next;
  for (auto it = queries_.begin(); it != queries_.end();) {
    auto& pages = it->second.pages;
    std::erase_if(pages, [&](const Kept& k) { return k.readAt + opts_.keepFor <= now; });
    for (const Kept& k : pages) next = next ? std::min(*next, k.readAt + opts_.keepFor) : k.readAt + opts_.keepFor;
    // A query without pages stays while its key is queued or being read, since its page is still
    // to come.
    const bool unused = pages.empty() && !it->second.waiting && reading_ != it->first;
    it = unused ? queries_.erase(it) : std::next(it);
  }
  return next;
}

void ShuffleAhead::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (waiting_.empty()) {
      auto hasWork = [&] { return !waiting_.empty(); };
      // Wakes at the next expiry even without work, so that old pages are freed when no more
      // requests come.
      if (auto next = dropExpired(Clock::now())) cv_.wait_until(lock, stop, *next, hasWork);
      else cv_.wait(lock, stop, hasWork);
      continue;
    }
    const std::string key = std::move(waiting_.front());
    waiting_.pop_front();
    auto it = queries_.find(key);
    if (it == queries_.end()) continue;
    it->second.waiting = false;
    // A shared copy, because ReadAhead may replace the reader or drop the query while the lock is
    // released.
    const std::shared_ptr<const Reader> read = it->second.read;
    reading_ = key;
    lock.unlock();
    // Taken before the reads, so a page read across a commit is never taken as the new state's.
    const uint64_t generation = generation_();
    const uint32_t seed = drawSeed_();
    auto items = (*read)(ctx_, seed);
    const bool current = items && generation_() == generation;
    lock.lock();
    // Cleared before queueLocked below, which refuses the key being read. With pagesAhead at 2,
    // the first page kept queues the key again and the second does not.
    reading_.reset();
    // The query may have gone meanwhile, to make room for another.
    if (it = queries_.find(key); current && it != queries_.end()) {
      it->second.pages.push_back(Kept{generation, Clock::now(), Page{seed, std::move(*items)}});
      queueLocked(key, it->second);
    }
    cv_.notify_all();
  }
}

}  // namespace orvo::api
