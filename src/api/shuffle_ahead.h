// The next page of a random order that a client asked for without a seed, read before it is
// asked for. Such a request takes a new seed each time, so its items lie spread over the whole
// catalogue file and hardly any of their pages is cached: reading them is most of what the
// request costs. After each such request one worker draws the next seeds and reads their pages,
// up to two ahead, so that a request right after another finds one ready too; the next requests
// of the same query take them, seed and all, while no write has committed since their reads
// began. A few queries' pages are kept, each for a short while, so nothing stays at rest.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/item_rows.h"

namespace orvo::api {

class ShuffleAhead {
 public:
  struct Page {
    uint32_t seed = 0;
    std::vector<store::ItemRow> items;
  };
  // Reads one query's page under a seed.
  using Reader = std::function<base::Result<std::vector<store::ItemRow>>(const base::Context& ctx, uint32_t seed)>;
  struct Options {
    std::size_t maxQueries = 4;  // queries whose pages are kept
    std::size_t pagesAhead = 2;  // pages kept per query
    std::chrono::steady_clock::duration keepFor = std::chrono::seconds(15);
  };

  // generation: a number that moves with every committed write of what the pages hold;
  // drawSeed: the seed of the next page.
  ShuffleAhead(std::function<uint64_t()> generation, std::function<uint32_t()> drawSeed, Options opts);
  // Ends the worker's read and joins it.
  ~ShuffleAhead();
  ShuffleAhead(const ShuffleAhead&) = delete;
  ShuffleAhead& operator=(const ShuffleAhead&) = delete;

  // The oldest page read ahead for key, given once and only while no write committed since its
  // reads began. When none is kept but the worker is reading one, waits for it (until ctx ends):
  // less than a read of its own.
  std::optional<Page> Take(const base::Context& ctx, const std::string& key);
  // Has the worker read key's next pages with read, up to pagesAhead kept.
  void ReadAhead(const std::string& key, Reader read);

  // For tests: waits until no page is waiting to be read or being read.
  void WaitIdle();
  // For tests: the pages Take gave so far.
  uint64_t Taken() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Kept {
    uint64_t generation = 0;
    Clock::time_point readAt;
    Page page;
  };
  struct Query {
    std::shared_ptr<const Reader> read;
    std::deque<Kept> pages;  // oldest first
    bool waiting = false;    // in waiting_
    Clock::time_point usedAt;
  };
  void run(std::stop_token stop);
  // Queues key for a read unless it is queued, being read or has its pages.
  void queueLocked(const std::string& key, Query& q);
  // Drops the pages kept past keepFor, and the queries left with nothing; answers when the next
  // of the other pages expires.
  std::optional<Clock::time_point> dropExpired(Clock::time_point now);

  const std::function<uint64_t()> generation_;
  const std::function<uint32_t()> drawSeed_;
  const Options opts_;
  const base::Context ctx_ = base::Context().WithCancel();  // of the worker's reads
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::unordered_map<std::string, Query> queries_;
  std::deque<std::string> waiting_;     // keys to read, oldest first
  std::optional<std::string> reading_;  // the key being read
  uint64_t taken_ = 0;
  std::jthread worker_;  // started by the first ReadAhead; joined first
};

}  // namespace orvo::api
