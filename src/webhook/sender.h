// The webhook sender: posts a JSON notice to every configured receiver when playback starts,
// pauses, resumes, stops or is scrobbled and when a scan adds an item. Receivers never slow the
// bus: posts run on at most 16 delivery tasks, each tried once more after a pause.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/log.h"
#include "base/shared_slot.h"
#include "base/wake.h"
#include "events/bus.h"
#include "httplog/transport.h"
#include "webhook/config.h"

namespace orvo::store {
class Store;
}

namespace orvo::webhook {

inline constexpr std::size_t SubscriptionBuffer = 1024;
inline constexpr std::size_t DeliverySlots = 16;
inline constexpr std::chrono::seconds RequestLimit{10};
inline constexpr std::chrono::seconds RetryDelay{15};

// Waits for the retry delay; false when ctx ended first.
using RetryWait = std::function<bool(const base::Context& ctx, std::chrono::milliseconds delay)>;

struct SenderDeps {
  store::Store& st;
  const prefs::Reader& prefs;
  std::string serverID;
  std::function<std::string()> serverName;  // the current name, callable from any thread
  base::Logger log;
  httplog::RoundTripper& transport;  // posts go through a logging layer over it
  httplog::CallIDs& callIDs;
  RetryWait retryWait;  // empty: the context's own sleep
};

class Sender {
 public:
  explicit Sender(SenderDeps deps);
  // Ends the task and every delivery (a delivery waiting for its retry ends at once).
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Reads the preferences, subscribes and starts the sender's task, which runs until ctx ends.
  // Call once.
  void Start(const base::Context& ctx, events::Bus& bus);

 private:
  struct Slot {
    std::thread thread;
    bool busy = false;
  };

  bool wanted(const events::Event& ev) const;
  void run(const base::Context& ctx);
  void reload(const base::Context& ctx);
  void dispatch(const base::Context& ctx, const events::Event& ev);
  // A free slot's index, or none when all are busy.
  std::optional<std::size_t> takeSlot();
  void deliver(const base::Context& ctx, const std::string& eventType, const std::string& url, const std::string& body);
  bool post(const base::Context& ctx, const std::string& url, const std::string& body);

  SenderDeps deps_;
  httplog::Transport transport_;
  base::SharedSlot<const Config> cfg_;
  base::Wake wake_;
  base::Context ctx_;
  events::Subscription sub_;
  std::mutex slotsMu_;
  std::array<Slot, DeliverySlots> slots_;
  std::jthread task_;
};

}  // namespace orvo::webhook
