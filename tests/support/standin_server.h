// A stand-in service of tools/ (standin-NAME) as a child process on a free port of 127.0.0.1
// for one test, with plain HTTP calls to its admin routes. Stopped by its pid.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvo::testing {

struct AdminReply {
  int status = 0;
  std::string body;
};

class StandinServer {
 public:
  // Starts tools/<name> with "--port 0" and the extra arguments, and waits for its ready line.
  StandinServer(const std::string& name, const std::vector<std::string>& extra) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    std::string script = std::string(ORVO_SOURCE_DIR) + "/tools/" + name;
    // The system interpreter starts fastest; the stand-in needs nothing beyond the standard library.
    std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::vector<std::string> args = {python, script, "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a crashed test
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    const std::string ready = name + " listening on http://127.0.0.1:";
    std::string text;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, std::size_t(n));
    }
    ::close(out[0]);
    auto at = text.find(ready);
    if (at == std::string::npos) {
      stop();
      throw std::runtime_error("the stand-in did not start: " + text);
    }
    port_ = std::stoi(text.substr(at + ready.size()));
  }
  ~StandinServer() { stop(); }
  StandinServer(const StandinServer&) = delete;
  StandinServer& operator=(const StandinServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:P" followed by path.
  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  AdminReply get(const std::string& path) const { return call("GET", path, ""); }
  AdminReply post(const std::string& path, const std::string& json) const { return call("POST", path, json); }
  AdminReply del(const std::string& path) const { return call("DELETE", path, ""); }

  // One request on a connection of its own.
  AdminReply call(const std::string& method, const std::string& path, const std::string& body) const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      throw std::runtime_error("connect to the stand-in failed");
    }
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                      body;
    for (std::size_t sent = 0; sent < req.size();) {
      ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += std::size_t(n);
    }
    std::string resp;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) resp.append(buf, std::size_t(n));
    ::close(fd);
    AdminReply r;
    if (resp.size() > 12) r.status = std::stoi(resp.substr(9, 3));
    if (auto end = resp.find("\r\n\r\n"); end != std::string::npos) r.body = resp.substr(end + 4);
    return r;
  }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

// The stand-in metadata service with the built-in catalogue, or the catalogue file when one is
// given.
class StandinMetadata : public StandinServer {
 public:
  explicit StandinMetadata(const std::string& catalogue = "")
      : StandinServer("standin-metadata", catalogue.empty() ? std::vector<std::string>{}
                                                            : std::vector<std::string>{"--catalogue", catalogue}) {}
};

// The stand-in OpenSubtitles API with its built-in subtitles; its API base is url("/api/v1").
class StandinOpenSubtitles : public StandinServer {
 public:
  StandinOpenSubtitles() : StandinServer("standin-opensubtitles", {}) {}
};

}  // namespace orvo::testing
