// A small HTTP/1.1 server on 127.0.0.1 for the client tests: keep-alive, one thread per
// connection, answers from a handler.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvo::httplog::testing {

struct SeenRequest {
  std::string method;
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // before the head is sent
  bool declareLength = true;           // else the body ends with the connection
};

class TestServer {
 public:
  explicit TestServer(std::function<Reply(const SeenRequest&)> handler);
  ~TestServer();
  int port() const { return port_; }
  std::string url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port_) + target; }
  int connections() const { return connections_.load(); }
  std::vector<SeenRequest> requests() const;

 private:
  void acceptLoop();
  void serve(int fd);

  std::function<Reply(const SeenRequest&)> handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace orvo::httplog::testing
