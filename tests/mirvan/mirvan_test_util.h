// Helpers for the state tests: a small runtime, bounded waits, a log
// manager over a temporary folder, adapters opened over it, and events
// built by hand.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/compact.h"
#include "base/hex.h"
#include "mirvan/event_meta.h"
#include "mirvan/memories/adapter.h"
#include "mirvan/tasks/adapter.h"
#include "mirvan/workflow/adapter.h"
#include "pelox/manager.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/time.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace zav::mirvan::testing {

inline constexpr uint64_t kLimitMs = 20'000;

inline std::shared_ptr<rt::Runtime> make_runtime(unsigned threads = 2) {
  return zav::testing::small_runtime("mirvan-test", threads);
}

// Runs `task` on `rt` within kLimitMs; a refusal or the limit fails the test.
template <class T>
T run(const std::shared_ptr<rt::Runtime>& rt, rt::Task<T> task) {
  return zav::testing::run_within(rt, base::Duration::from_millis(kLimitMs), std::move(task));
}

// Whether `task` finishes within `ms`: for waits that must not end yet.
template <class T>
bool finishes_within(const std::shared_ptr<rt::Runtime>& rt, rt::Task<T> task, uint64_t ms) {
  auto r = rt::block_on(rt, rt::timeout(base::Duration::from_millis(ms), std::move(task)));
  if (!r) throw std::runtime_error("block_on refused");
  return r->has_value();
}

// Polls `pred` until it holds, for at most kLimitMs.
inline bool eventually(const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// One event in the form every writer produces.
inline std::vector<uint8_t> make_event(uint8_t dispatch, uint64_t origin, uint64_t seq,
                                       const std::function<void(base::compact::Writer&)>& body = {}) {
  EventBuilder b(dispatch, origin, seq, 64);
  auto w = b.body();
  if (body) body(w);
  return std::move(b).finish();
}

// "ac 02 03" and the like.
inline std::vector<uint8_t> hex_bytes(std::string_view spaced) {
  std::string digits;
  for (char c : spaced) {
    if (c != ' ') digits.push_back(c);
  }
  auto b = base::hex::decode(digits);
  if (!b) throw std::runtime_error("bad hex in test");
  return *b;
}

class MirvanTest : public ::testing::Test {
 protected:
  static pelox::PeloxFileConfig memory(size_t tail_buffer = pelox::kDefaultTailBuffer) {
    pelox::PeloxFileConfig c;
    c.heap_initial_capacity = 0;
    c.tail_buffer = tail_buffer;
    return c;
  }
  static pelox::PeloxFileConfig disk() {
    pelox::PeloxFileConfig c;
    c.persistent = true;
    return c;
  }

  std::shared_ptr<pelox::Pelox> fresh_pelox() const { return pelox::Pelox::create({.persistent_dir = dir_.path()}); }

  template <class T>
  T run(rt::Task<T> task) {
    return testing::run(rt_, std::move(task));
  }

  template <class Adapter>
  Adapter must(base::Result<Adapter, MirvanAdapterError> r) {
    if (!r) {
      ADD_FAILURE() << r.error().to_string();
      throw std::runtime_error("open failed");
    }
    return std::move(*r);
  }

  TasksAdapter open_tasks(uint64_t origin = 1, pelox::PeloxFileConfig c = memory()) {
    return must(run(TasksAdapter::open_with_config(pelox_, origin, std::move(c))));
  }
  MemoriesAdapter open_memories(uint64_t origin = 1, pelox::PeloxFileConfig c = memory()) {
    return must(run(MemoriesAdapter::open_with_config(pelox_, origin, std::move(c))));
  }
  WorkflowAdapter open_workflow(uint64_t origin = 1, pelox::PeloxFileConfig c = memory()) {
    return must(run(WorkflowAdapter::open_with_config(pelox_, origin, std::move(c))));
  }

  // The raw file of a channel, for writing events by hand.
  pelox::PeloxFile raw_file(std::string_view channel, pelox::PeloxFileConfig c = memory()) {
    auto name = zura::ChannelName::create(channel);
    auto f = run(pelox_->open_file(*name, std::move(c)));
    if (!f) throw std::runtime_error("open_file: " + f.error().to_string());
    return *f;
  }

  // Waits until `adapter` has folded through `seq`.
  void fold_through(const AdapterHandle& adapter, uint64_t seq) {
    auto r = run(adapter.wait_for_seq(seq));
    ASSERT_TRUE(r) << "fold stopped";
  }

  static uint64_t seq_of(const base::Result<uint64_t, MirvanAdapterError>& r) {
    if (!r) throw std::runtime_error("command failed: " + r.error().to_string());
    return *r;
  }

  zav::testing::TempDir dir_;
  std::shared_ptr<pelox::Pelox> pelox_ = fresh_pelox();
  // Last, so that it stops first: fold and watch tasks end before the rest.
  std::shared_ptr<rt::Runtime> rt_ = make_runtime();
};

}  // namespace zav::mirvan::testing
