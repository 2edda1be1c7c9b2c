// A stand-in multicast DNS platform that records what the advertiser asks of it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "discovery/platform.h"

namespace orvo::discovery::testing {

// What the stand-in platform was asked to do.
struct World {
  // Guards the fields below. Responders write them from the thread that runs them, so a test must
  // hold it while reading or setting one.
  std::mutex mu;
  std::condition_variable_any cv;
  int responders = 0;
  std::vector<Service> added;
  std::vector<std::vector<std::string>> textUpdates;
  int runsEnded = 0;
  bool failCreate = false;
  bool failRun = false;  // the next Run fails on its own
};

class FakeResponder : public Responder {
 public:
  explicit FakeResponder(World& w) : w_(w) {}
  base::Result<int> Add(const Service& s) override {
    std::lock_guard lock(w_.mu);
    w_.added.push_back(s);
    w_.cv.notify_all();
    // The handle is the index into added, which all responders of one World share, so it keeps
    // counting when a new responder is created.
    return int(w_.added.size() - 1);
  }
  base::Result<void> UpdateText(int, std::vector<std::string> txt) override {
    std::lock_guard lock(w_.mu);
    w_.textUpdates.push_back(std::move(txt));
    w_.cv.notify_all();
    return {};
  }
  base::Result<void> Run(const base::Context& ctx) override {
    std::unique_lock lock(w_.mu);
    bool failed = w_.failRun;
    // The predicate is never true, so the notifications from Add and UpdateText do not end the
    // wait; only the context does. failRun was read on entry, and setting it later leaves a
    // waiting Run alone.
    if (!failed) ctx.Wait(lock, w_.cv, [] { return false; });
    ++w_.runsEnded;
    w_.cv.notify_all();
    if (failed) return base::Fail("socket closed");
    return {};
  }

 private:
  World& w_;
};

inline Platform FakePlatform(World& w) {
  return Platform{
      [&w]() -> base::Result<std::shared_ptr<Responder>> {
        std::lock_guard lock(w.mu);
        if (w.failCreate) return base::Fail("no multicast route");
        ++w.responders;
        return std::make_shared<FakeResponder>(w);
      },
      [](const ServiceSpec& s) -> base::Result<Service> {
        // Passes the spec through unchanged, so tests can read it back from added.
        return Service{s, {}};
      },
  };
}

}  // namespace orvo::discovery::testing
