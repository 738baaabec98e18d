// The publish peer: a nats-server child on a free loopback port, one
// publishing client and one client per subscriber, each with a synchronous
// subscription the benchmark thread polls, as it polls the mesh nodes.
#pragma once

#if ZAV_BENCH_NATS
#include <nats/nats.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "peers/child_process.h"

namespace zav::bench {

// One server for the whole run: started on first use, stopped at exit.
inline ChildProcess* nats_server(uint16_t& port) {
  static uint16_t p = free_loopback_port();
  static ChildProcess server({ZAV_NATS_SERVER, "-a", "127.0.0.1", "-p", std::to_string(p)}, p);
  port = p;
  return server.ready() ? &server : nullptr;
}

class NatsFanout {
 public:
  // `subscribers` clients on `subject`; `send_asap` makes the publisher
  // write each message at once instead of letting its flusher batch them.
  NatsFanout(size_t subscribers, const std::string& subject, bool send_asap, std::string& error)
      : subject_(subject) {
    uint16_t port = 0;
    if (!nats_server(port)) {
      error = "nats-server did not start";
      return;
    }
    const std::string url = "nats://127.0.0.1:" + std::to_string(port);
    pub_ = connect(url, send_asap);
    if (!pub_) {
      error = "cannot connect to nats-server";
      return;
    }
    for (size_t i = 0; i < subscribers; ++i) {
      natsConnection* c = connect(url, false);
      natsSubscription* s = nullptr;
      if (!c || natsConnection_SubscribeSync(&s, c, subject_.c_str()) != NATS_OK) {
        error = "nats subscribe failed";
        if (c) natsConnection_Destroy(c);
        return;
      }
      natsSubscription_SetPendingLimits(s, -1, -1);
      natsConnection_Flush(c);  // the server knows the interest before we publish
      subs_.push_back({c, s});
    }
    ok_ = true;
  }
  ~NatsFanout() {
    for (auto& [c, s] : subs_) {
      natsSubscription_Destroy(s);
      natsConnection_Destroy(c);
    }
    if (pub_) natsConnection_Destroy(pub_);
  }
  NatsFanout(const NatsFanout&) = delete;
  NatsFanout& operator=(const NatsFanout&) = delete;

  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] size_t subscribers() const { return subs_.size(); }

  bool publish(const void* data, int len) {
    return natsConnection_Publish(pub_, subject_.c_str(), data, len) == NATS_OK;
  }
  // Takes what subscriber `i` has queued; calls `on(data, len)` for each.
  template <class F>
  size_t take(size_t i, F&& on) {
    uint64_t queued = 0;
    natsSubscription_QueuedMsgs(subs_[i].second, &queued);
    size_t n = 0;
    for (uint64_t k = 0; k < queued; ++k) {
      natsMsg* m = nullptr;
      if (natsSubscription_NextMsg(&m, subs_[i].second, 1000) != NATS_OK) break;
      on(reinterpret_cast<const uint8_t*>(natsMsg_GetData(m)), static_cast<size_t>(natsMsg_GetDataLength(m)));
      natsMsg_Destroy(m);
      ++n;
    }
    return n;
  }

 private:
  static natsConnection* connect(const std::string& url, bool send_asap) {
    natsOptions* o = nullptr;
    if (natsOptions_Create(&o) != NATS_OK) return nullptr;
    natsOptions_SetURL(o, url.c_str());
    natsOptions_SetSendAsap(o, send_asap);
    natsOptions_SetAllowReconnect(o, false);
    natsConnection* c = nullptr;
    const natsStatus s = natsConnection_Connect(&c, o);
    natsOptions_Destroy(o);
    return s == NATS_OK ? c : nullptr;
  }

  std::string subject_;
  natsConnection* pub_ = nullptr;
  std::vector<std::pair<natsConnection*, natsSubscription*>> subs_;
  bool ok_ = false;
};

}  // namespace zav::bench
#endif
