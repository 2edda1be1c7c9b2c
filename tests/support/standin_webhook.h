// The webhook receiver stand-in (tools/standin-webhook) as a child process on a free loopback
// port, with its controls.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <string>

#include "eventually.h"
#include "httplog/curl_transport.h"

namespace orvo::testing {

class StandinWebhook {
 public:
  StandinWebhook() {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a test that dies must not leave it holding ctest's pipes
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      std::string script = std::string(ORVO_SOURCE_DIR) + "/tools/standin-webhook";
      ::execl("/usr/bin/python3", "python3", script.c_str(), "--port", "0", (char*)nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    char line[256] = {};
    bool ready = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    const std::string prefix = "standin-webhook listening on ";
    std::string text(line);
    if (!ready || !text.starts_with(prefix)) throw std::runtime_error("stand-in did not start: " + text);
    base_ = text.substr(prefix.size());
    while (!base_.empty() && (base_.back() == '\n' || base_.back() == '\r')) base_.pop_back();
  }
  ~StandinWebhook() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

  // "http://127.0.0.1:PORT"
  const std::string& base() const { return base_; }

  // Sets how deliveries are answered (see the stand-in's controls).
  void fault(boost::json::object f) { control("POST", "/__admin/faults", boost::json::serialize(f)); }
  void release() { control("POST", "/__admin/release", ""); }
  boost::json::array requests() { return boost::json::parse(control("GET", "/__admin/requests", "")).as_array(); }
  // Waits until at least n requests were recorded; false after a generous limit.
  bool waitRequests(std::size_t n) {
    return Eventually([&] { return requests().size() >= n; });
  }

 private:
  std::string control(const std::string& method, const std::string& path, const std::string& body) {
    httplog::Request req;
    req.method = method;
    req.url = base_ + path;
    req.body = body;
    auto resp = http_.RoundTrip(base::Context().WithTimeout(std::chrono::seconds(30)), req);
    if (!resp) throw std::runtime_error("stand-in control failed: " + resp.error().Message());
    return resp->body;
  }

  pid_t pid_ = -1;
  std::string base_;
  httplog::CurlTransport http_;
};

}  // namespace orvo::testing
