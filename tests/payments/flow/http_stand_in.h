// A scripted HTTP/1.1 server on a loopback address for the payment HTTP
// tests: it counts the connections it accepts, keeps every request's raw
// bytes and answers each with the next scripted response (the last one
// repeats). One request per connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zav::payments::testing {

class HttpStandIn {
 public:
  explicit HttpStandIn(std::vector<std::string> responses, const char* address = "127.0.0.1")
      : responses_(std::move(responses)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 16);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpStandIn() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  HttpStandIn(const HttpStandIn&) = delete;
  HttpStandIn& operator=(const HttpStandIn&) = delete;

  [[nodiscard]] uint16_t port() const { return port_; }
  [[nodiscard]] int accepts() const { return accepts_.load(); }
  [[nodiscard]] std::vector<std::string> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

  // A response with `body` and an exact length.
  static std::string reply(int status, std::string_view reason, std::string_view body,
                           std::string_view extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
           std::string(extra_headers) + "\r\n" + std::string(body);
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      const int n = accepts_.fetch_add(1);
      std::string req = read_request(c);
      {
        std::lock_guard lk(mu_);
        requests_.push_back(req);
      }
      const std::string& out = responses_[std::min(static_cast<size_t>(n), responses_.size() - 1)];
      size_t sent = 0;
      while (sent < out.size()) {
        ssize_t w = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (w <= 0) break;
        sent += static_cast<size_t>(w);
      }
      ::shutdown(c, SHUT_WR);
      char sink[256];
      pollfd q{c, POLLIN, 0};
      for (int i = 0; i < 40 && ::poll(&q, 1, 50) > 0 && ::recv(c, sink, sizeof sink, 0) > 0; ++i) {
      }
      ::close(c);
    }
  }

  // The head, then as many body bytes as it declares; bounded by 5 s of
  // silence.
  static std::string read_request(int c) {
    std::string buf;
    size_t want = std::string::npos;
    char chunk[4096];
    for (int idle = 0; idle < 100;) {
      if (want != std::string::npos && buf.size() >= want) break;
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) {
        ++idle;
        continue;
      }
      ssize_t r = ::recv(c, chunk, sizeof chunk, 0);
      if (r <= 0) break;
      buf.append(chunk, static_cast<size_t>(r));
      const size_t end = buf.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        size_t body = 0;
        std::string lower = buf.substr(0, end);
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (size_t cl = lower.find("content-length:"); cl != std::string::npos)
          body = std::stoul(lower.substr(cl + 15));
        want = end + 4 + body;
      }
    }
    return buf;
  }

  std::vector<std::string> responses_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepts_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace zav::payments::testing
