// A UDP proxy between two loopback nodes with scripted loss. It has one
// socket per direction, so each node sees the other at one fixed address
// and the source checks of the receive path hold: what node A sends to
// `a_side()` leaves from `b_side()` towards B, and the reverse.
//
// A script decides per datagram and direction: deliver, drop, deliver
// twice, or hold it back until the next datagram of that direction has
// gone (a reorder). The proxy thread polls with a 10 ms timeout and ends
// when the proxy is destroyed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/socket_addr.h"

namespace zav::zura::testing {

enum class ProxyAction { Deliver, Drop, Duplicate, Hold };
enum class ProxyDir { AtoB, BtoA };

class LossyProxy {
 public:
  using Script = std::function<ProxyAction(ProxyDir, uint64_t index)>;

  LossyProxy(base::SocketAddr a, base::SocketAddr b, Script script) : a_(a), b_(b), script_(std::move(script)) {
    fd_a_ = bind_loopback();
    fd_b_ = bind_loopback();
    thread_ = std::thread([this] { run(); });
  }
  ~LossyProxy() {
    stop_.store(true);
    thread_.join();
    ::close(fd_a_);
    ::close(fd_b_);
  }
  LossyProxy(const LossyProxy&) = delete;
  LossyProxy& operator=(const LossyProxy&) = delete;

  // Where A sends to reach B, and where B sends to reach A.
  [[nodiscard]] base::SocketAddr a_side() const { return local(fd_a_); }
  [[nodiscard]] base::SocketAddr b_side() const { return local(fd_b_); }
  void set_script(Script s) {
    std::lock_guard lk(mu_);
    script_ = std::move(s);
  }
  [[nodiscard]] uint64_t dropped() const { return dropped_.load(); }

 private:
  static int bind_loopback() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = 0;
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    int buf = 8 << 20;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    return fd;
  }
  static base::SocketAddr local(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return base::SocketAddr::v4({127, 0, 0, 1}, ntohs(sa.sin_port));
  }
  static void send_to(int fd, const std::vector<uint8_t>& d, const base::SocketAddr& to) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    const auto bytes = to.to_string();
    const auto colon = bytes.rfind(':');
    ::inet_pton(AF_INET, bytes.substr(0, colon).c_str(), &sa.sin_addr);
    sa.sin_port = htons(to.port);
    (void)::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }

  void forward(ProxyDir dir, std::vector<uint8_t> d) {
    const int out = dir == ProxyDir::AtoB ? fd_b_ : fd_a_;
    const base::SocketAddr to = dir == ProxyDir::AtoB ? b_ : a_;
    auto& held = held_[static_cast<int>(dir)];
    ProxyAction act;
    {
      std::lock_guard lk(mu_);
      act = script_(dir, count_[static_cast<int>(dir)]++);
    }
    switch (act) {
      case ProxyAction::Drop: dropped_.fetch_add(1); return;
      case ProxyAction::Hold:
        if (!held) {
          held = std::move(d);
          return;
        }
        break;
      case ProxyAction::Duplicate: send_to(out, d, to); break;
      case ProxyAction::Deliver: break;
    }
    send_to(out, d, to);
    if (held) {
      send_to(out, *held, to);
      held.reset();
    }
  }

  void run() {
    std::vector<uint8_t> buf(65536);
    while (!stop_.load()) {
      pollfd fds[2] = {{fd_a_, POLLIN, 0}, {fd_b_, POLLIN, 0}};
      if (::poll(fds, 2, 10) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        const ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n <= 0) continue;
        forward(i == 0 ? ProxyDir::AtoB : ProxyDir::BtoA, std::vector<uint8_t>(buf.begin(), buf.begin() + n));
      }
    }
  }

  base::SocketAddr a_, b_;
  std::mutex mu_;
  Script script_;
  uint64_t count_[2] = {0, 0};
  std::optional<std::vector<uint8_t>> held_[2];
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> stop_{false};
  int fd_a_ = -1, fd_b_ = -1;
  std::thread thread_;
};

}  // namespace zav::zura::testing
