// For tests: a small HTTP/1.1 server on an ephemeral loopback port, started per test. Each
// connection is served on its own thread by the test's handler, which sees the request line
// and head and returns the whole raw response. Also serves as a forward proxy: a proxied
// request arrives with the absolute URL as its target.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/shared/fd.h"

namespace parley::testing {

struct HttpRequest {
  std::string method;
  std::string target;  // the path and query, or the absolute URL at a proxy
  std::string head;    // the whole request head
};

// A response with Content-Length and Connection: close.
inline std::string http_response(
    int status, const std::string& body,
    const std::string& headers = "Content-Type: application/json\r\n") {
  return fmt::format("HTTP/1.1 {} X\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n{}", status,
                     headers, body.size(), body);
}

class TestHttpServer {
 public:
  using Handler = std::function<std::string(const HttpRequest&)>;

  explicit TestHttpServer(Handler handler) : handler_(std::move(handler)) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_.get(), 64);
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    accepter_ = std::thread([this] { accept_loop(); });
  }

  ~TestHttpServer() {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    accepter_.join();
    for (auto& t : connections_) t.join();
  }

  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/choose.json") const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }

  std::vector<HttpRequest> requests() const {
    std::lock_guard guard(lock_);
    return requests_;
  }

  // For handlers: waits `how_long`, or less when the server is stopping.
  void pause(std::chrono::milliseconds how_long) {
    std::unique_lock guard(lock_);
    wake_.wait_for(guard, how_long, [&] { return stopping_; });
  }

 private:
  bool stopping() const {
    std::lock_guard guard(lock_);
    return stopping_;
  }

  void accept_loop() {
    while (!stopping()) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections_.emplace_back([this, fd] { serve(UniqueFd(fd)); });
    }
  }

  void serve(UniqueFd fd) {
    std::string head;
    char block[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) {
        if (stopping()) return;
        continue;
      }
      ssize_t n = ::recv(fd.get(), block, sizeof block, 0);
      if (n <= 0) return;
      head.append(block, static_cast<size_t>(n));
    }
    HttpRequest request;
    request.head = head.substr(0, head.find("\r\n\r\n"));
    size_t space = head.find(' ');
    request.method = head.substr(0, space);
    request.target = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
    {
      std::lock_guard guard(lock_);
      requests_.push_back(request);
    }
    std::string response = handler_(request);
    for (size_t sent = 0; sent < response.size();) {
      ssize_t n = ::send(fd.get(), response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;  // the client gave up
      sent += static_cast<size_t>(n);
    }
  }

  Handler handler_;
  UniqueFd listener_;
  int port_ = 0;
  std::thread accepter_;
  std::vector<std::thread> connections_;  // only the accept thread adds, before joining

  mutable std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<HttpRequest> requests_;
};

}  // namespace parley::testing
