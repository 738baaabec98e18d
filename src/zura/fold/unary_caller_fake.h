// FakeUnaryCaller: a scripted UnaryCaller for tests. Each call takes the
// next scripted reply in order; a reply may first move an injected clock, and
// a reply that would arrive after the call's deadline yields `Timeout`
// instead, as the mesh node's deadline would. Records every call.
//
// Safe for concurrent use.
#pragma once

#include <deque>
#include <mutex>
#include <optional>

#include "zura/fold/unary_caller.h"

namespace zav::zura {

class FakeUnaryCaller final : public UnaryCaller {
 public:
  struct Call {
    uint64_t target = 0;
    std::string service;
    std::vector<uint8_t> body;
    base::MonoTime deadline{};
  };
  struct Reply {
    base::Result<std::vector<uint8_t>, RpcError> result;
    base::Duration delay{};  // moves the clock before replying
  };

  // `clock` (optional) is advanced by each reply's delay; it must outlive
  // the fake.
  explicit FakeUnaryCaller(base::ManualClock* clock = nullptr) : clock_(clock) {}

  void push_body(std::vector<uint8_t> body, base::Duration delay = {}) {
    std::lock_guard lock(mu_);
    replies_.push_back({std::move(body), delay});
  }
  void push_error(RpcError e) {
    std::lock_guard lock(mu_);
    replies_.push_back({base::fail(std::move(e)), {}});
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::size_t call_count() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }

  rt::Task<base::Result<std::vector<uint8_t>, RpcError>> call(uint64_t target, std::string service,
                                                              std::vector<uint8_t> body,
                                                              base::MonoTime deadline) override {
    const base::MonoTime start = base::mono_now();
    std::optional<Reply> reply;
    {
      std::lock_guard lock(mu_);
      calls_.push_back({target, std::move(service), std::move(body), deadline});
      if (!replies_.empty()) {
        reply = std::move(replies_.front());
        replies_.pop_front();
      }
    }
    if (!reply) co_return base::fail(RpcError::no_route(target, "no scripted reply"));
    if (clock_) clock_->advance(reply->delay);
    if (const base::MonoTime now = base::mono_now(); now > deadline) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
      co_return base::fail(RpcError::timeout(static_cast<uint64_t>(ms)));
    }
    co_return std::move(reply->result);
  }

 private:
  base::ManualClock* clock_;
  mutable std::mutex mu_;
  std::deque<Reply> replies_;
  std::vector<Call> calls_;
};

}  // namespace zav::zura
