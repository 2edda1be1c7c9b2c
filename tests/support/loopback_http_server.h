// A small HTTP/1.1 server on a free port of 127.0.0.1 whose answers come from a handler in the
// test: keep-alive, one thread per connection, with the requests it saw. Beast stays in its
// source file.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvo::testing {

struct SeenRequest {
  std::string method;
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of a header (any case), else "".
  std::string header(const std::string& name) const;
};

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // before the head is sent; a stopping server cuts it short
  bool declareLength = true;           // else the body ends with the connection
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<HttpReply(const SeenRequest&)>;
  explicit LoopbackHttpServer(Handler handler);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:P" followed by target.
  std::string url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port_) + target; }
  int connections() const { return connections_.load(); }
  std::vector<SeenRequest> requests() const;

 private:
  struct Io;
  void acceptLoop();
  void serve(int fd);
  void record(const SeenRequest& req);
  // Waits out a reply's delay; false when the server stops first.
  bool waitDelay(std::chrono::milliseconds delay);

  Handler handler_;
  std::unique_ptr<Io> io_;
  int port_ = 0;
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::vector<SeenRequest> seen_;
  std::vector<int> open_;  // connections' descriptors, shut down on stop
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace orvo::testing
