// A small HTTP server in the test process: each request on its own
// connection, a fixed reply per path, and a record of what was asked.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"

namespace qm {

// A socket listening on 127.0.0.1 at a free port, or -1 (and a test
// failure) when there is none.
inline int listenOnLoopback(int backlog, int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "test server could not listen";
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// Answers each request on its own connection with a fixed reply per path and
// remembers what was asked.
class TestHttpServer {
 public:
  struct Reply {
    std::string status = "200 OK";
    std::string body;
    std::string headers;  // extra "Name: value\r\n" lines
  };
  struct Request {
    std::string path;
    std::string head;  // request line and headers
  };

  TestHttpServer() {
    fd_ = listenOnLoopback(16, &port_);
    if (fd_ < 0) return;
    thread_ = std::thread([this] { serve(); });
  }

  ~TestHttpServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);  // wakes accept()
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void route(const std::string& path, Reply reply) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(reply);
  }

  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  void reset() {
    std::lock_guard lock(mu_);
    routes_.clear();
    requests_.clear();
  }

 private:
  void serve() {
    while (!stopping_) {
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        if (stopping_) return;
        continue;
      }
      handle(conn);
      ::close(conn);
    }
  }

  void handle(int conn) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    std::vector<std::string> requestLine = fields(head.substr(0, head.find("\r\n")));
    std::string path = requestLine.size() > 1 ? requestLine[1] : "";
    Reply reply{"404 Not Found", "no route\n"};
    {
      std::lock_guard lock(mu_);
      requests_.push_back({path, head.substr(0, head.find("\r\n\r\n"))});
      if (auto it = routes_.find(path); it != routes_.end()) reply = it->second;
    }
    std::string out = "HTTP/1.1 " + reply.status + "\r\n" + reply.headers +
                      "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
                      reply.body;
    std::string_view rest(out);
    while (!rest.empty()) {
      // The client hangs up early when it stops at its size limit.
      ssize_t n = ::send(conn, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, Reply> routes_;
  std::vector<Request> requests_;
};

}  // namespace qm
