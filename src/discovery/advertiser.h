// The local discovery advertiser: keeps one DNS-SD advertisement of "_orvo-server._tcp" in
// "local" in step with what the network runtime asks for, debounced, with text-only changes
// applied in place.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "discovery/platform.h"

namespace orvo::discovery {

inline constexpr char kServiceType[] = "_orvo-server._tcp";
inline constexpr char kDomain[] = "local";

// One desired or applied advertisement.
struct Config {
  bool Enabled = false;
  std::string Name;            // instance name (the server's display name)
  int Port = 0;                // port of the service record
  std::string ServerID;        // empty while unclaimed
  std::string DirectHostname;  // empty when unknown
  bool HTTPSReady = false;     // a TLS certificate is in use
  std::string Iface;           // interface to advertise on; empty for all

  // The text record: serverId, name, port, directHostname (only when set), httpsReady.
  std::map<std::string, std::string> Txt() const;
  // Enabled, Name, Port and Iface: equal identities differ at most in the text record.
  std::string Identity() const;
};

class Advertiser {
 public:
  // An idle advertiser logging to log. debounce is 1 s in the server; platform is the real
  // responder unless a test gives another.
  explicit Advertiser(base::Logger log, Platform platform = SystemPlatform(),
                      std::chrono::milliseconds debounce = std::chrono::seconds(1));
  // Stops and waits for the advertiser's tasks.
  ~Advertiser();
  Advertiser(const Advertiser&) = delete;
  Advertiser& operator=(const Advertiser&) = delete;

  // Records cfg as desired and (re)starts the debounce timer that applies it.
  void Update(const Config& cfg);
  // Cancels a pending apply and withdraws the registration (goodbye packets); logs nothing.
  void Stop();
  // Whether the responder task is live.
  bool Running() const { return running_.load(); }
  // Whether an update waits for its debounce timer; false once the last one was applied (the
  // apply runs under the same lock that ends the wait) or cancelled by Stop.
  bool ApplyPending() const;

 private:
  void timerLoop(std::stop_token stop);
  void apply();
  void withdraw();
  void failSoft(std::string_view what, const base::Error& err);

  base::Logger log_;
  Platform platform_;
  std::chrono::milliseconds debounce_;

  mutable std::mutex mu_;  // guards everything below but running_
  std::condition_variable_any cv_;
  std::optional<Config> desired_;
  std::optional<std::chrono::steady_clock::time_point> timer_;
  Config current_;
  std::optional<base::Context> cancel_;  // present exactly while registered
  int handle_ = -1;
  std::shared_ptr<Responder> responder_;
  std::atomic<bool> running_{false};
  bool warned_ = false;
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Task> tasks_;  // responder tasks; finished ones are joined at the next start

  std::jthread timer_thread_;  // last: starts after the members above exist
};

}  // namespace orvo::discovery
