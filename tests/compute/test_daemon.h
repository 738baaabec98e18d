// A daemon for the tests: it records every payload it processes, answers
// with the outputs it was told to, fails on the payload "fail", and its
// snapshot is the record itself (payloads joined by ',').
#pragma once

#include <atomic>
#include <chrono>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "compute/daemon.h"
#include "compute/daemon_host.h"
#include "zura/identity/entity_keypair.h"

namespace zav::compute::testing {

class RecordingDaemon : public ZuraDaemon {
 public:
  explicit RecordingDaemon(std::string name = "recorder", std::vector<std::string> outputs = {},
                           bool stateless = false)
      : name_(std::move(name)), outputs_(std::move(outputs)), stateless_(stateless) {}

  std::string_view name() const override { return name_; }
  base::Result<std::vector<base::Bytes>, DaemonError> process(const CausalEvent& e) override {
    if (in_process) in_process->store(true);
    // Bounded so a broken test fails instead of hanging.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (hold && hold->load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    if (e.payload.as_string_view() == "fail") return base::fail(DaemonError::process_failed("told to fail"));
    if (!record_.empty()) record_ += ',';
    record_ += e.payload.as_string_view();
    std::vector<base::Bytes> out;
    for (const auto& o : outputs_) out.push_back(base::Bytes::copy_from(o));
    return out;
  }
  std::optional<base::Bytes> snapshot() const override {
    if (stateless_) return std::nullopt;
    return base::Bytes::copy_from(record_);
  }
  base::Result<void, DaemonError> restore(base::Bytes state) override {
    ++*restores;
    if (state.as_string_view() == "refuse") return base::fail(DaemonError::restore_failed("refused"));
    record_ = std::string(state.as_string_view());
    return {};
  }

  const std::string& record() const { return record_; }
  // Shared, so a test can read it after a failed construction dropped the daemon.
  std::shared_ptr<int> restores = std::make_shared<int>(0);
  // Set by tests that need to hold a call inside `process`.
  std::shared_ptr<std::atomic<bool>> hold;
  std::shared_ptr<std::atomic<bool>> in_process;

 private:
  std::string name_;
  std::vector<std::string> outputs_;
  bool stateless_;
  std::string record_;
};

inline zura::EntityKeypair seeded_keypair(uint8_t fill) {
  std::array<uint8_t, 32> seed;
  seed.fill(fill);
  return zura::EntityKeypair::from_bytes(seed);
}

inline CausalEvent event_from(uint64_t origin, uint64_t seq, std::string_view payload) {
  return CausalEvent{CausalLink{origin, 0, seq, 0}, base::Bytes::copy_from(payload), 0};
}

}  // namespace zav::compute::testing
