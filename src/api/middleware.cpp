// The middleware every request passes, outermost first: request id, access log, recovery from
// a crashed handler, CORS.
#include <cxxabi.h>
#include <fmt/compile.h>
#include <fmt/format.h>

#include <exception>
#include <typeinfo>

#include "api/reply.h"
#include "api/request_end.h"
#include "api/server.h"
#include "base/stack.h"
#include "base/text.h"
#include "logmask/mask.h"
#include "reqlog/reqlog.h"

namespace orvo::api {

namespace {

// The stack text of a crash log line is cut here.
constexpr std::size_t MaxStackBytes = 16384;

// Call it only from inside a catch block: the bare throw raises the exception being handled again
// to learn its type, and with none in flight it would end the process.
std::string currentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    // Something thrown that is no std::exception has no message, so its type name stands in, in
    // the compiler's mangled form.
    const std::type_info* t = abi::__cxa_current_exception_type();
    return t ? t->name() : "unknown exception";
  }
}

}  // namespace

listener::Handler Server::requestID(listener::Handler next) {
  return [this, next = std::move(next)](listener::Request& r, listener::ResponseWriter& w) {
    // fetch_add returns the value before the addition, so a counter at 25 gives request 26,
    // written "1a". Relaxed order is enough, as the number only has to be unique.
    uint64_t n = requestCounter_.fetch_add(1, std::memory_order_relaxed) + 1;
    r.SetValue(reqlog::New(log_, fmt::format("{:x}", n)));
    next(r, w);
  };
}

listener::Handler Server::accessLog(listener::Handler next) {
  return [this, next = std::move(next)](listener::Request& r, listener::ResponseWriter& w) {
    // info is used without a test, so requestID has to wrap this handler and set the value first.
    auto info = r.Value<reqlog::Info>();
    std::string url = logmask::URLString(r.target);
    // The count includes this request. It drops again only in end->done, so each request that gets
    // here has to reach that callback.
    int64_t live = inFlight_.fetch_add(1) + 1;
    // Both lines of every request: their formats are parsed at compile time.
    log_.Debug(fmt::format(FMT_COMPILE("Request: [{} ({})] {} {} ({} live) #{}{}"), r.remoteAddr,
                           LanCheck::PeerClass(r), r.method, url, live, info->ID, r.tls ? " TLS" : ""));
    // The level is tested first so that the headers are copied and masked only when the line will
    // be written.
    if (log_.Enabled(base::level::Verbose)) {
      logmask::HeaderList headers(r.header.Fields().begin(), r.header.Fields().end());
      log_.Verbose(fmt::format("Request headers: #{} {}", info->ID, logmask::Headers(headers)));
    }
    // Inner handlers can reach this object through the request. Afterwards the request's slot is
    // emptied, so that the request no longer keeps it alive, and the AtEnd callback carries its
    // own reference.
    auto end = std::make_shared<RequestEnd>();
    r.SetValue(end);
    next(r, w);
    r.SetValue(std::shared_ptr<RequestEnd>());
    // The entry closes once the answer is over, which for a long body is after the handler. The
    // callback runs once, so it hands its texts on.
    w.AtEnd([this, end = std::move(end), info, url = std::move(url), status = w.Status(), peer = r.remoteAddr,
             method = r.method](std::size_t written) mutable {
      end->done = [this, info = std::move(info), url = std::move(url), status, peer = std::move(peer),
                   method = std::move(method), written] {
        inFlight_.fetch_sub(1);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - info->Start)
                      .count();
        std::vector<base::Attr> attrs;
        // Read at the end, so that a principal set on info while the request was handled is still
        // logged.
        if (auto [user, role] = info->Principal(); !user.empty() || !role.empty()) {
          attrs.emplace_back("user", user);
          attrs.emplace_back("role", role);
        }
        // A status still 0 when the handler returned is logged as 200.
        log_.Log(
            base::level::Debug,
            fmt::format(FMT_COMPILE("Completed: [{}] {} {} {} #{} {}ms {} bytes{}"), peer, status == 0 ? 200 : status,
                        method, url, info->ID, ms, written, status == 101 ? " (connection closed)" : ""),
            std::move(attrs));
      };
    });
  };
}

listener::Handler Server::recoverer(listener::Handler next) {
  return [this, next = std::move(next)](listener::Request& r, listener::ResponseWriter& w) {
    try {
      next(r, w);
    } catch (...) {
      std::string stack = std::string(base::TruncateUTF8(base::CurrentStack(), MaxStackBytes));
      ReqLog(r).Error("panic recovered",
                      {{"panic", currentExceptionText()}, {"method", r.method}, {"path", r.path}, {"block", stack}});
      // With a status already set the answer has begun, and on an upgrade the peer may no longer
      // expect plain HTTP; in both cases the log line is all that is left.
      if (w.Status() == 0 && r.header.Get("Connection") != "Upgrade")
        writeProblem(w, problem::New(500, "internal", "Internal error"));
    }
  };
}

listener::Handler Server::cors(listener::Handler next) {
  return [this, next = std::move(next)](listener::Request& r, listener::ResponseWriter& w) {
    std::string_view origin = r.header.Get("Origin");
    bool allowed = r.header.Has("Origin") && std::find(origins_.begin(), origins_.end(), origin) != origins_.end();
    // Another origin is still served, but without these headers a browser keeps the answer from
    // the page's script.
    if (!allowed) return next(r, w);
    w.Header().Set("Access-Control-Allow-Origin", origin);
    // The answer now depends on the Origin header, so a shared cache must not hand it to a page of
    // another origin.
    w.Header().Set("Vary", "Origin");
    // The preflight ends here and never reaches next. The browser may reuse its result for 600
    // seconds, ten minutes.
    if (r.method == "OPTIONS") {
      w.Header().Set("Access-Control-Allow-Methods", "GET, HEAD, POST, PUT, PATCH, DELETE");
      w.Header().Set("Access-Control-Allow-Headers", "Authorization, Content-Type");
      w.Header().Set("Access-Control-Max-Age", "600");
      if (r.header.Get("Access-Control-Request-Private-Network") == "true")
        w.Header().Set("Access-Control-Allow-Private-Network", "true");
      w.WriteHeader(204);
      return;
    }
    // Unless they are named here, a browser hides headers such as Content-Range from scripts,
    // which then could not tell which part of a file they received.
    w.Header().Set("Access-Control-Expose-Headers", "Content-Range, Accept-Ranges, Content-Length");
    next(r, w);
  };
}

}  // namespace orvo::api
