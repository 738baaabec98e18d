// The registry's table, its lifecycle events and its stale check, with
// real threads racing on one origin.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "compute/daemon_registry.h"
#include "compute/lifecycle_handle.h"
#include "rt/runtime.h"
#include "test_daemon.h"

namespace zav::compute {
namespace {

using testing::RecordingDaemon;
using testing::event_from;
using testing::seeded_keypair;

struct Recorder : DaemonLifecycleObserver {
  std::mutex mu;
  std::vector<std::pair<DaemonLifecycleEvent::Kind, std::string>> seen;
  void observe(DaemonLifecycleEvent e) override {
    std::lock_guard lk(mu);
    seen.emplace_back(e.kind, e.name);
  }
};

DaemonHost named_host(std::string name, uint8_t seed = 7) {
  return DaemonHost::create(std::make_unique<RecordingDaemon>(std::move(name)), seeded_keypair(seed));
}

bool wait_for(const std::atomic<bool>& flag) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!flag.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  return flag.load();
}

using Kind = DaemonLifecycleEvent::Kind;

TEST(DaemonRegistry, RegisterReplaceUnregisterFireInOrder) {
  DaemonRegistry reg;
  auto rec = std::make_shared<Recorder>();
  reg.set_lifecycle_observer(rec);
  const uint64_t origin = seeded_keypair(7).origin_hash();
  ASSERT_TRUE(reg.register_daemon(named_host("one")));
  auto twice = reg.register_daemon(named_host("two"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().to_string(), fmt::format("daemon process failed: daemon {:#x} already registered", origin));
  reg.replace(named_host("three"));
  reg.replace(named_host("elsewhere", 9));  // an empty slot: Registered only
  ASSERT_TRUE(reg.unregister(origin));
  EXPECT_EQ(reg.unregister(origin).error(), DaemonError::not_found(origin));
  using P = std::pair<Kind, std::string>;
  EXPECT_EQ(rec->seen, (std::vector<P>{{Kind::Registered, "one"},
                                       {Kind::Unregistered, "one"},
                                       {Kind::Registered, "three"},
                                       {Kind::Registered, "elsewhere"},
                                       {Kind::Unregistered, "three"}}));
  EXPECT_EQ(reg.deliver(origin, event_from(1, 1, "x")).error(), DaemonError::not_found(origin));

  // Without an observer everything still works.
  reg.set_lifecycle_observer(nullptr);
  ASSERT_TRUE(reg.register_daemon(named_host("again")));
  EXPECT_EQ(rec->seen.size(), 5u);
  EXPECT_EQ(reg.list().size(), 2u);
}

TEST(DaemonRegistry, SnapshotKeypairAndHead) {
  DaemonRegistry reg;
  const uint64_t origin = seeded_keypair(7).origin_hash();
  ASSERT_TRUE(reg.register_daemon(DaemonHost::create(std::make_unique<RecordingDaemon>("r", std::vector<std::string>{"o"}),
                                                     seeded_keypair(7))));
  ASSERT_TRUE(reg.deliver(origin, event_from(2, 1, "a")));
  auto snap = reg.snapshot(origin);
  ASSERT_TRUE(snap && *snap);
  EXPECT_EQ((*snap)->state.as_string_view(), "a");
  EXPECT_EQ((*snap)->through_seq, 1u);
  EXPECT_EQ(reg.head_link(origin)->sequence, 1u);
  auto kp = reg.daemon_keypair(origin);
  ASSERT_TRUE(kp);
  EXPECT_FALSE(kp->is_read_only());
  EXPECT_FALSE(reg.daemon_keypair(1));

  ASSERT_TRUE(reg.register_daemon(DaemonHost::create(std::make_unique<RecordingDaemon>("s", std::vector<std::string>{}, true),
                                                     seeded_keypair(8))));
  auto none = reg.snapshot(seeded_keypair(8).origin_hash());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(DaemonRegistry, MigratingOriginRefusesDeliveries) {
  DaemonRegistry reg;
  const uint64_t origin = seeded_keypair(7).origin_hash();
  ASSERT_TRUE(reg.register_daemon(named_host("m")));
  ASSERT_TRUE(reg.mark_migrating(origin));
  EXPECT_FALSE(reg.mark_migrating(origin));
  auto r = reg.deliver(origin, event_from(1, 1, "x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), fmt::format("daemon {:#x} is migrating; event not applied", origin));
  reg.clear_migrating(origin);
  EXPECT_TRUE(reg.deliver(origin, event_from(1, 1, "x")));
}

// A call inside the daemon's `process` while the registry changes under it.
struct HeldCall {
  std::shared_ptr<std::atomic<bool>> hold = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> inside = std::make_shared<std::atomic<bool>>(false);
  RecordingDaemon* raw = nullptr;
  DaemonHost host() {
    auto d = std::make_unique<RecordingDaemon>("held");
    raw = d.get();
    d->hold = hold;
    d->in_process = inside;
    return DaemonHost::create(std::move(d), seeded_keypair(7));
  }
};

TEST(DaemonRegistry, UnregisterDuringProcessNamesNobodyAndDoesNotWait) {
  DaemonRegistry reg;
  auto rec = std::make_shared<Recorder>();
  reg.set_lifecycle_observer(rec);
  const uint64_t origin = seeded_keypair(7).origin_hash();
  HeldCall held;
  ASSERT_TRUE(reg.register_daemon(held.host()));
  base::Result<std::vector<CausalEvent>, DaemonError> in_flight = base::fail(DaemonError::not_found(0));
  std::thread t([&] { in_flight = reg.deliver(origin, event_from(1, 1, "x")); });
  ASSERT_TRUE(wait_for(*held.inside));
  ASSERT_TRUE(reg.unregister(origin));  // returns while the call is held
  held.hold->store(false);
  t.join();
  EXPECT_TRUE(in_flight);
  EXPECT_EQ(rec->seen.back(), std::make_pair(Kind::Unregistered, std::string()));
  EXPECT_EQ(reg.deliver(origin, event_from(1, 2, "y")).error(), DaemonError::not_found(origin));
}

TEST(DaemonRegistry, DeliveryThatWaitedThroughAReplaceIsStale) {
  DaemonRegistry reg;
  const uint64_t origin = seeded_keypair(7).origin_hash();
  HeldCall held;
  ASSERT_TRUE(reg.register_daemon(held.host()));
  std::thread first([&] { (void)reg.deliver(origin, event_from(1, 1, "first")); });
  ASSERT_TRUE(wait_for(*held.inside));
  // The second delivery waits for the held host's mutex; the replace lands
  // meanwhile.
  std::atomic<bool> second_started{false};
  base::Result<std::vector<CausalEvent>, DaemonError> second = {};
  std::thread t([&] {
    second_started = true;
    second = reg.deliver(origin, event_from(1, 2, "second"));
  });
  ASSERT_TRUE(wait_for(second_started));
  // Wait until the second call is blocked on the host: the only observable
  // sign is that it has not returned; give the scheduler a bounded chance.
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  auto keep_old = reg.list();  // so the old daemon's record can be read after the replace
  auto fresh = std::make_unique<RecordingDaemon>("fresh");
  auto* fresh_raw = fresh.get();
  reg.replace(DaemonHost::create(std::move(fresh), seeded_keypair(7)));
  held.hold->store(false);
  first.join();
  t.join();
  // The second delivery lands exactly once: on the new host when its first
  // lookup came after the replace, otherwise it is refused as stale (it
  // waited for the old host's mutex). The old host never applies it.
  const bool on_fresh = fresh_raw->record() == "second";
  EXPECT_EQ(held.raw->record(), "first");
  if (second) {
    EXPECT_TRUE(on_fresh);
  } else {
    EXPECT_EQ(second.error(), DaemonError::stale(origin));
    EXPECT_EQ(fresh_raw->record(), "");
  }
}

TEST(DaemonRegistry, RacingChangesAndDeliveriesKeepTheTableWhole) {
  DaemonRegistry reg;
  const uint64_t origin = seeded_keypair(7).origin_hash();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> applied{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (uint64_t i = 0; i < 2000 && !stop; ++i) {
        auto r = reg.deliver(origin, event_from(w + 1, i, "e"));
        if (r) {
          ++applied;
        } else {
          EXPECT_TRUE(r.error().kind == DaemonErrorKind::NotFound || r.error().kind == DaemonErrorKind::Stale ||
                      r.error().kind == DaemonErrorKind::Migrating)
              << r.error().to_string();
        }
        (void)reg.snapshot(origin);
        (void)reg.daemon_keypair(origin);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 500; ++i) {
      switch (i % 4) {
        case 0: (void)reg.register_daemon(named_host("a")); break;
        case 1: reg.replace(named_host("b")); break;
        case 2: (void)reg.mark_migrating(origin), reg.clear_migrating(origin); break;
        case 3: (void)reg.unregister(origin); break;
      }
      (void)reg.list();
    }
    stop = true;
  });
  for (auto& t : threads) t.join();
  EXPECT_LE(reg.list().size(), 1u);
}

TEST(LifecycleHandle, HookRunsOnlyWithARuntime) {
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto hook = std::make_shared<LifecycleHandle::ShutdownHook>([runs]() -> rt::Task<void> {
    runs->fetch_add(1);
    co_return;
  });
  auto owner = std::make_shared<int>(1);
  {
    LifecycleHandle h(owner, hook);
  }
  EXPECT_EQ(runs->load(), 0);
  EXPECT_EQ(owner.use_count(), 1);

  auto runtime = rt::Runtime::create({.name = "lh-test", .threads = 1});
  rt::block_on(runtime, [](std::shared_ptr<int> o, std::shared_ptr<LifecycleHandle::ShutdownHook> hk) -> rt::Task<void> {
    LifecycleHandle h(std::move(o), std::move(hk));
    h.release();
    co_return;
  }(owner, hook));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (runs->load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(runs->load(), 1);
}

}  // namespace
}  // namespace zav::compute
