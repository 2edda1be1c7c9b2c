/*
 * Wraps another transport and logs one line before a call and one after it, joined by a call id.
 * The log source is asked anew on each call; when it gives no logger, the request goes straight
 * down without an id. Otherwise a copy of the request carries the id to the base transport, and
 * the result comes back unchanged, failed or not.
 */
#include "httplog/transport.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdint>

namespace orvo::httplog {

std::string CallIDs::Next() {
  static std::atomic<uint64_t> last{0};
  // fetch_add returns the old value, hence the + 1; the 26th call gets "1a". Relaxed order is
  // enough, as ids need only be unique.
  return fmt::format("{:x}", last.fetch_add(1, std::memory_order_relaxed) + 1);
}

LogSource Static(base::Logger logger) {
  return [logger]() -> std::optional<base::Logger> { return logger; };
}

AgentOf Constant(std::string name) {
  return [name](const Request&) { return name; };
}

std::string IDFrom(const Request& req) { return req.callID; }

Transport::Transport(RoundTripper& base, CallIDs& ids, LogSource log, AgentOf agentOf)
    : base_(base), ids_(ids), log_(std::move(log)), agentOf_(std::move(agentOf)) {}

base::Result<Response> Transport::RoundTrip(const base::Context& ctx, const Request& req) {
  std::string callID;
  return RoundTrip(ctx, req, callID);
}

base::Result<Response> Transport::RoundTrip(const base::Context& ctx, const Request& req, std::string& callID) {
  callID.clear();
  std::optional<base::Logger> log = log_ ? log_() : std::nullopt;
  if (!log) return base_.RoundTrip(ctx, req);

  // The caller's request is const, so the id travels in a copy.
  Request call = req;
  call.callID = ids_.Next();
  callID = call.callID;
  const std::string& id = call.callID;
  std::string url = logmask::URLString(req.url);
  std::string agent = agentOf_ ? agentOf_(call) : "";
  log->Log(base::level::Verbose, fmt::format("[HCl#{}] HTTP requesting {} {}", id, req.method, url),
           {base::Attr("agent", agent)});

  auto start = std::chrono::steady_clock::now();
  auto resp = base_.RoundTrip(ctx, call);
  auto seconds = [&](std::chrono::steady_clock::time_point end) {
    return std::chrono::duration<double>(end - start).count();
  };
  if (!resp) {
    log->Log(base::level::Debug,
             fmt::format("[HCl#{}] HTTP request {} {} failed after {:.2f}s: {}", id, req.method, url,
                         seconds(std::chrono::steady_clock::now()), resp.error().Message()),
             {base::Attr("agent", agent)});
    return resp;
  }
  std::string size;
  // Rounds to the nearest KB: 1536 bytes give 2048 / 1024 = 2, and 511 give 0. A zero or
  // undeclared (-1) length is left out.
  if (resp->contentLength > 0) size = fmt::format(", {} KB", (resp->contentLength + 512) / 1024);
  log->Log(base::level::Debug,
           fmt::format("[HCl#{}] {} ({:.2f}s) {} response from {} {}{}", id, resp->proto,
                       seconds(resp->headAt.value_or(std::chrono::steady_clock::now())), resp->status, req.method, url,
                       size),
           {base::Attr("agent", agent)});
  return resp;
}

}  // namespace orvo::httplog
