// What the advertiser needs of a multicast DNS responder, so that it can run over the real
// one or a stand-in.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orvo::discovery {

using IPv4 = std::array<uint8_t, 4>;

// What a service is built from.
struct ServiceSpec {
  std::string instance;          // the instance label, e.g. the server's name
  std::string type;              // "_orvo-server._tcp"
  std::string domain;            // "local"
  std::string host;              // host label; empty: this machine's name
  std::vector<std::string> txt;  // "key=value" strings
  std::vector<IPv4> addrs;       // empty: the addresses of each interface
  uint16_t port = 0;
  std::vector<std::string> ifaces;  // empty: every multicast-capable interface
};

// A service checked and completed (host name known, interfaces resolved), ready to add.
struct Service {
  ServiceSpec spec;
  std::vector<int> ifindexes;  // empty: every multicast-capable interface
};

// A responder that answers for the services added to it.
class Responder {
 public:
  virtual ~Responder() = default;
  // Adds a service; it is probed and announced while Run runs. Gives its handle.
  virtual base::Result<int> Add(const Service& s) = 0;
  // Replaces the text record of an added service and announces the change.
  virtual base::Result<void> UpdateText(int handle, std::vector<std::string> txt) = 0;
  // Answers queries until ctx ends (then says goodbye for every service) or a failure.
  virtual base::Result<void> Run(const base::Context& ctx) = 0;
};

struct Platform {
  std::function<base::Result<std::shared_ptr<Responder>>()> newResponder;
  std::function<base::Result<Service>(const ServiceSpec&)> newService;
};

// The system's own responder on UDP port 5353.
Platform SystemPlatform();

}  // namespace orvo::discovery
