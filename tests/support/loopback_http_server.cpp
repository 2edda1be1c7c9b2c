/*
 * Answers HTTP over blocking sockets: one thread accepts connections, and each connection gets a
 * thread that reads a request, records it, asks the handler for a reply and writes it, round after
 * round. mu_ guards the stop flag, the recorded requests, the open descriptors and the thread
 * list. The handler runs outside that lock, so several connections can call it at the same time.
 * Stopping sets the flag, shuts the sockets down and then joins the threads.
 */
#include "loopback_http_server.h"

#include <strings.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace orvo::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

std::string SeenRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (::strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

// Port 0 lets the system pick a free port. listenFd is kept apart so that stopping needs no call
// on the acceptor while another thread blocks in it.
struct LoopbackHttpServer::Io {
  asio::io_context context;
  tcp::acceptor acceptor{context, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  int listenFd = acceptor.native_handle();
};

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : handler_(std::move(handler)), io_(std::make_unique<Io>()) {
  port_ = io_->acceptor.local_endpoint().port();
  acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  // Shutting the descriptors down wakes the blocking accept and reads; the threads own their sockets.
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    ::shutdown(io_->listenFd, SHUT_RDWR);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  stopped_.notify_all();
  // The acceptor goes first: only it adds to threads_, so the loop below can walk the list without
  // the lock.
  acceptor_.join();
  for (auto& t : threads_) t.join();
}

std::vector<SeenRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void LoopbackHttpServer::acceptLoop() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = io_->acceptor.accept(ec);
    if (ec) return;
    std::lock_guard lock(mu_);
    // Read under the lock that also covers open_, so a connection is either listed in time to be
    // shut down or dropped here.
    if (stopping_) return;
    ++connections_;
    int fd = socket.release();
    open_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackHttpServer::serve(int fd) {
  asio::io_context context;
  tcp::socket socket(context, tcp::v4(), fd);
  // Off the stop list before the socket closes its descriptor, which may then be reused.
  struct Forget {
    LoopbackHttpServer& server;
    int fd;
    ~Forget() {
      std::lock_guard lock(server.mu_);
      std::erase(server.open_, fd);
    }
  } forget{*this, fd};
  // Outlives the single request, as a read may already take in the start of the next one.
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> in;
    boost::system::error_code ec;
    http::read(socket, buffer, in, ec);
    if (ec) return;
    SeenRequest req{std::string(in.method_string()), std::string(in.target()), {}, in.body()};
    for (const auto& field : in) req.headers.emplace_back(field.name_string(), field.value());
    record(req);

    HttpReply reply = handler_(req);
    if (!waitDelay(reply.delay)) return;
    http::response<http::string_body> out;
    out.version(11);
    out.result(unsigned(reply.status));
    for (const auto& [k, v] : reply.headers) out.insert(k, v);
    out.body() = reply.body;
    if (reply.declareLength) {
      out.content_length(reply.body.size());
    } else {
      out.keep_alive(false);  // neither a length nor chunks: the body runs to the end of the connection
    }
    http::write(socket, out, ec);
    // Without a declared length, this shutdown is what tells the client that the body is over.
    if (ec || !reply.declareLength) {
      socket.shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
  }
}

void LoopbackHttpServer::record(const SeenRequest& req) {
  std::lock_guard lock(mu_);
  seen_.push_back(req);
}

bool LoopbackHttpServer::waitDelay(std::chrono::milliseconds delay) {
  std::unique_lock lock(mu_);
  stopped_.wait_for(lock, delay, [&] { return stopping_; });
  return !stopping_;
}

}  // namespace orvo::testing
