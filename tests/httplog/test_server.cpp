/*
 * Runs a loopback HTTP server on real sockets: an acceptor thread takes connections and starts a
 * thread for each, which parses requests one after another, records them, asks the handler for a
 * reply and writes it back. While those threads run, a mutex guards the recorded requests, the
 * descriptors and the thread list; the handler is called outside it, so calls for different
 * connections can overlap. Destruction stops the acceptor first, then wakes and joins the
 * connection threads.
 */
#include "test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvo::httplog::testing {

// Names match without regard to case and the first match wins. A missing header and an empty one
// both give "", so either counts as a zero Content-Length in serve.
std::string SeenRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (::strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

TestServer::TestServer(std::function<Reply(const SeenRequest&)> handler) : handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listenFd_, 16);
  // The port was left at 0 for the kernel to choose, so the bound address is read back to learn
  // it.
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TestServer::~TestServer() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listenFd_);
  {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  // The joins run after the lock is released, because serve takes the same mutex to record a
  // request. Descriptors are closed only after that, so no number can be reused while a thread
  // still reads from it.
  for (auto& t : threads_) t.join();
  for (int fd : open_) ::close(fd);
}

std::vector<SeenRequest> TestServer::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void TestServer::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) return;
    ++connections_;
    std::lock_guard lock(mu_);
    open_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void TestServer::serve(int fd) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    std::size_t end;
    // Bytes past the blank line stay in buf: they belong to the body or to the next request on the
    // connection.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return;
      buf.append(chunk, std::size_t(n));
    }
    SeenRequest req;
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    std::size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    req.method = first.substr(0, first.find(' '));
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so this takes 10 - 3 - 1 = 6
    // characters from index 4.
    req.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    while (lineEnd != std::string::npos) {
      std::size_t next = head.find("\r\n", lineEnd + 2);
      std::string line = head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
      if (auto colon = line.find(':'); colon != std::string::npos) {
        std::size_t v = line.find_first_not_of(' ', colon + 1);
        req.headers.emplace_back(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
      }
      lineEnd = next;
    }
    std::size_t want = req.header("Content-Length").empty() ? 0 : std::stoul(req.header("Content-Length"));
    while (buf.size() < want) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return;
      buf.append(chunk, std::size_t(n));
    }
    req.body = buf.substr(0, want);
    buf.erase(0, want);
    {
      std::lock_guard lock(mu_);
      seen_.push_back(req);
    }

    Reply reply = handler_(req);
    // The delay is slept in 10 ms steps so that destruction need not wait for a long one to pass.
    auto until = std::chrono::steady_clock::now() + reply.delay;
    while (!stopping_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    if (reply.declareLength) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    else out += "Connection: close\r\n";
    out += "\r\n" + reply.body;
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += std::size_t(n);
    }
    if (!reply.declareLength) {
      ::shutdown(fd, SHUT_WR);
      return;
    }
  }
}

}  // namespace orvo::httplog::testing
