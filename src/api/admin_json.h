// The wire forms of the owner's transcoder, network and task administration.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <string>
#include <vector>

#include "tasks/runner.h"
#include "transcode/records.h"

namespace orvo::api {

// One transcode session; keys left out by the presence rules of each field.
boost::json::object sessionJSON(const transcode::Info& s);
// A session counts as working when its video is transcoded or copied, or its audio transcoded.
bool workingSession(const transcode::Info& s);

// One task of the task list.
boost::json::object taskJSON(const tasks::Status& t);

// A network interface as the operating system lists it.
struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<std::string> addrs;  // every address in the interface's order, as text
};

// The interfaces of the network reply: up, non-loopback ones with at least one IPv4 address
// that is neither loopback nor link-local (IPv4-mapped IPv6 counts as IPv4), as {name, addrs};
// found tells whether an up, non-loopback interface has exactly the preferred name (true when
// preferred is empty).
boost::json::array interfacesJSON(const std::vector<NetInterface>& all, const std::string& preferred, bool& found);

// The host's interfaces; empty when they cannot be listed.
std::vector<NetInterface> hostInterfaces();

}  // namespace orvo::api
