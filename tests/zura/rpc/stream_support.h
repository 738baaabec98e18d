// Helpers for the streaming server tests: a publisher that records (and
// can hold back) what the folds publish, a gate a handler can wait on, and
// frame builders for the frames a caller sends.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "base/byte_io.h"
#include "base/bytes.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "zura/rpc/cancellation_token.h"
#include "zura/rpc/inbound_event.h"
#include "zura/rpc/rpc_frame.h"
#include "zura/rpc/rpc_handler.h"
#include "zura/rpc/rpc_wire.h"

namespace zav::zura::streamtest {

using base::Bytes;

inline constexpr uint64_t kRoute = 0x7777;
inline constexpr uint64_t kSender = 41;
inline constexpr uint64_t kOrigin = 0xC0FFEE;

struct Answer {
  RpcCallKey key;
  RpcResponsePayload response;
};

inline std::string text(const RpcResponsePayload& r) { return std::string(r.body.as_string_view()); }
inline std::string text(const Bytes& b) { return std::string(b.as_string_view()); }

// ("zrpc-streaming", value) as the only header?
inline bool only_stream_marker(const RpcResponsePayload& r, std::string_view value) {
  return r.headers.size() == 1 && r.headers[0].name == "zrpc-streaming" && r.headers[0].value.as_string_view() == value;
}

// Records every response published. While held, a publish waits until it
// is released (the wait is an async one, on the publishing task).
class RecordingPublisher final : public RpcResponsePublisher {
 public:
  rt::Task<void> publish(RpcCallKey call, RpcResponsePayload response) override {
    RpcCancellationToken gate;
    {
      std::lock_guard lock(mu_);
      gate = gate_;
      ++waiting_;
      cv_.notify_all();
    }
    co_await gate.cancelled();
    std::lock_guard lock(mu_);
    --waiting_;
    answers_.push_back({call, std::move(response)});
    cv_.notify_all();
  }

  // The chunk publication number `n` (0-based, counting only
  // `publish_chunk`) and every later one fail: nothing is recorded.
  rt::Task<bool> publish_chunk(RpcCallKey call, RpcResponsePayload response) override {
    {
      std::lock_guard lock(mu_);
      if (fail_chunks_from_ >= 0 && chunk_publishes_++ >= fail_chunks_from_) co_return false;
    }
    co_await publish(call, std::move(response));
    co_return true;
  }
  void fail_chunks_from(int n) {
    std::lock_guard lock(mu_);
    fail_chunks_from_ = n;
  }

  // Publishes from now on wait until `release`.
  void hold() {
    std::lock_guard lock(mu_);
    gate_ = RpcCancellationToken();
  }
  void release() {
    std::lock_guard lock(mu_);
    gate_.cancel();
  }
  // Blocks until `n` publishes are waiting at the gate (at most 20 s).
  void wait_held(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_ >= n; });
    EXPECT_GE(waiting_, n) << "timed out waiting for held publishes";
  }
  // Blocks until `n` answers were published (at most 20 s).
  std::vector<Answer> wait(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return answers_.size() >= n; });
    EXPECT_GE(answers_.size(), n) << "timed out waiting for answers";
    return answers_;
  }
  std::vector<Answer> all() {
    std::lock_guard lock(mu_);
    return answers_;
  }
  std::vector<RpcResponsePayload> for_key(const RpcCallKey& key) {
    std::lock_guard lock(mu_);
    std::vector<RpcResponsePayload> out;
    for (const auto& a : answers_)
      if (a.key == key) out.push_back(a.response);
    return out;
  }
  // Blocks until the call's terminal response was published (at most
  // 20 s); all of the call's responses.
  std::vector<RpcResponsePayload> wait_terminal(const RpcCallKey& key) {
    std::unique_lock lock(mu_);
    auto done = [&] {
      for (const auto& a : answers_)
        if (a.key == key && !(a.response.status.is_ok() && only_stream_marker(a.response, "continue"))) return true;
      return false;
    };
    cv_.wait_for(lock, std::chrono::seconds(20), done);
    EXPECT_TRUE(done()) << "no terminal response for call " << key.call_id;
    std::vector<RpcResponsePayload> out;
    for (const auto& a : answers_)
      if (a.key == key) out.push_back(a.response);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  RpcCancellationToken gate_ = [] {
    RpcCancellationToken open;
    open.cancel();
    return open;
  }();
  size_t waiting_ = 0;
  int fail_chunks_from_ = -1;
  int chunk_publishes_ = 0;
  std::vector<Answer> answers_;
};

// Numbered gates a handler waits on and the test opens, also before the
// handler reaches them.
class Gates {
 public:
  RpcCancellationToken get(size_t n) {
    std::lock_guard lock(mu_);
    if (gates_.size() <= n) gates_.resize(n + 1);
    return gates_[n];
  }
  void open(size_t n) { get(n).cancel(); }

 private:
  std::mutex mu_;
  std::vector<RpcCancellationToken> gates_;
};

// Polls `cond` every 5 ms for at most 20 s.
inline bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 4000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// Keeps a runtime's reactor threads busy (one task per thread) until
// released, so that tasks spawned meanwhile cannot run yet.
class ReactorHold {
 public:
  explicit ReactorHold(const std::shared_ptr<rt::Runtime>& runtime, unsigned threads = 1) {
    for (unsigned i = 0; i < threads; ++i)
      tasks_.push_back(rt::spawn(runtime, [](std::shared_ptr<std::binary_semaphore> gate) -> rt::Task<void> {
        gate->acquire();
        co_return;
      }(gate_)));
  }
  ~ReactorHold() { release(); }
  void release() {
    if (released_) return;
    released_ = true;
    for (size_t i = 0; i < tasks_.size(); ++i) gate_->release();
    for (auto& t : tasks_) (void)t.wait();
  }

 private:
  std::shared_ptr<std::binary_semaphore> gate_ = std::make_shared<std::binary_semaphore>(0);
  std::vector<rt::TaskHandle<void>> tasks_;
  bool released_ = false;
};

inline RpcRequestPayload request(std::string_view body, uint16_t flags = 0, RpcHeaders headers = {},
                                 uint64_t deadline_ns = 0) {
  RpcRequestPayload r;
  r.service = "svc";
  r.body = Bytes::copy_from(body);
  r.flags = flags;
  r.headers = std::move(headers);
  r.deadline_ns = deadline_ns;
  return r;
}

inline RpcInboundEvent event(Bytes frame, uint64_t origin = kOrigin, uint64_t sender = kSender) {
  return RpcInboundEvent{std::move(frame), kRoute, origin, sender};
}
inline RpcInboundEvent request_event(const RpcRequestPayload& r, uint64_t call_id, uint64_t origin = kOrigin,
                                     uint64_t sender = kSender) {
  return event(*build_request_frame(origin, call_id, kRoute, r), origin, sender);
}
inline RpcInboundEvent chunk_event(uint64_t call_id, std::string_view body, uint16_t flags = 0,
                                   uint64_t payload_call_id = 0, uint64_t origin = kOrigin) {
  RpcRequestChunkPayload c;
  c.call_id = payload_call_id ? payload_call_id : call_id;
  c.flags = flags;
  c.body = Bytes::copy_from(body);
  return event(*build_request_chunk_frame(origin, call_id, kRoute, c), origin);
}
inline RpcInboundEvent cancel_event(uint64_t call_id, uint64_t origin = kOrigin) {
  return event(build_cancel_frame(origin, call_id, kRoute), origin);
}
inline RpcInboundEvent stream_grant_event(uint64_t call_id, uint32_t credits, uint64_t origin = kOrigin) {
  return event(build_stream_grant_frame(origin, call_id, kRoute, credits), origin);
}
inline RpcInboundEvent raw_event(std::vector<uint8_t> bytes) { return event(Bytes(std::move(bytes))); }

inline RpcCallKey key(uint64_t call_id, uint64_t origin = kOrigin, uint64_t sender = kSender) {
  return {sender, origin, call_id};
}

}  // namespace zav::zura::streamtest
