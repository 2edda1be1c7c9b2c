// The logging transport: wraps the transport of an outgoing client so each call gets a call
// id and "[HCl#<id>]" lines (masked URL, time, status, size, agent label).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/log.h"
#include "httplog/message.h"

namespace orvo::httplog {

// Call ids: every CallIDs draws from one counter for the whole process, so "[HCl#<id>]" numbers
// never repeat between clients, however many hold one; the first call gets 1; ids are lower-case
// hexadecimal.
class CallIDs {
 public:
  std::string Next();
};

// Gives the logger to use; none passes calls through without logging.
using LogSource = std::function<std::optional<base::Logger>()>;
// Gives the agent label of a request.
using AgentOf = std::function<std::string(const Request&)>;

// A log source that always gives logger.
LogSource Static(base::Logger logger);
// An agent callback that always gives name.
AgentOf Constant(std::string name);

// The call id a logging transport gave the request it passed on; "" for any other request.
std::string IDFrom(const Request& req);

class Transport : public RoundTripper {
 public:
  // base performs the calls; agentOf may be empty (no label).
  Transport(RoundTripper& base, CallIDs& ids, LogSource log, AgentOf agentOf = {});
  base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req) override;
  // The same, also giving the call id of this attempt ("" when it was not logged): a layer above
  // that repeats a request names the attempt it repeats.
  base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req, std::string& callID);

 private:
  RoundTripper& base_;
  CallIDs& ids_;
  LogSource log_;
  AgentOf agentOf_;
};

}  // namespace orvo::httplog
