#include "pelox/manager.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/sharded_map.h"
#include "pelox/detail/file_inner.h"
#include "pelox/disk.h"
#include "pelox/disk_format.h"
#include "pelox/fsync_task.h"
#include "pelox/replication.h"
#include "zura/node/zura_node.h"
#include "rt/notify.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace zav::pelox {

// One channel name's place in the manager: pending while its file is being
// created, then holding the file for the manager's life. A creation that
// fails removes the slot and leaves it without a file, so that its waiters
// open afresh.
struct Pelox::OpenSlot {
  std::mutex mu;
  bool done = false;                // under mu
  std::optional<PeloxFile> file;    // under mu
  rt::Notify ready;                 // raised once, when done

  void finish(std::optional<PeloxFile> f) {
    {
      std::lock_guard lk(mu);
      done = true;
      file = std::move(f);
    }
    ready.notify_waiters();
  }
};

struct Pelox::Files {
  base::ShardedMap<zura::ChannelName, std::shared_ptr<OpenSlot>> map;
};

namespace {

std::shared_ptr<detail::PeloxFileInner> memory_file(const zura::ChannelName& name, const PeloxFileConfig& config) {
  const auto reserve = static_cast<size_t>(std::min(config.heap_initial_capacity, kMaxHeapPreallocation));
  return std::make_shared<detail::PeloxFileInner>(config, name, HeapSegment::with_capacity(reserve));
}

std::shared_ptr<detail::PeloxFileInner> recovered_file(const zura::ChannelName& name, const PeloxFileConfig& config,
                                                       DiskSegment::Opened opened) {
  RecoveredState& rec = opened.recovered;
  auto inner =
      std::make_shared<detail::PeloxFileInner>(config, name, HeapSegment(std::move(rec.payload), 0));
  detail::FileState& st = inner->state;
  const size_t n = rec.entries.size();
  st.index = std::move(rec.entries);
  if (rec.timestamps && rec.timestamps->size() == n) {
    st.timestamps = std::move(*rec.timestamps);
  } else {
    st.timestamps.assign(n, base::wall_now_ns());
  }
  inner->next_seq.store(st.index.empty() ? 0 : st.index.back().seq + 1, std::memory_order_relaxed);
  inner->disk = std::move(opened.segment);
  return inner;
}

}  // namespace

// The steps of an open that outlive the caller's wait: the creation of a
// persistent file runs on the blocking pool and completes its slot whatever
// happens to the task that started it.
struct PeloxOpen {
  using Slot = Pelox::OpenSlot;

  // Completes a slot its creation never reached (the job was dropped
  // unrun): removed from the map, so that the next open starts afresh.
  struct SlotGuard {
    std::shared_ptr<Pelox> pelox;
    zura::ChannelName name;
    std::shared_ptr<Slot> slot;
    SlotGuard(std::shared_ptr<Pelox> p, zura::ChannelName n, std::shared_ptr<Slot> s)
        : pelox(std::move(p)), name(std::move(n)), slot(std::move(s)) {}
    SlotGuard(SlotGuard&&) noexcept = default;
    SlotGuard& operator=(SlotGuard&&) = delete;
    ~SlotGuard() {
      if (slot) fail();
    }
    void fail() {
      pelox->files_->map.compute(name, [this](std::optional<std::shared_ptr<Slot>>& v) {
        if (v && *v == slot) v.reset();
      });
      slot->finish(std::nullopt);
      slot.reset();
    }
    void succeed(PeloxFile file) {
      slot->finish(std::move(file));
      slot.reset();
    }
  };

  static base::Result<PeloxFile, PeloxError> create_persistent(const std::shared_ptr<rt::Runtime>& runtime,
                                                               SlotGuard& guard, const PeloxFileConfig& config) {
    auto opened = DiskSegment::open(*guard.pelox->persistent_dir_, guard.name, config.fsync_policy.fsync_every_n(),
                                    config.fsync_policy.fsync_max_bytes());
    if (!opened) {
      guard.fail();
      return base::fail(std::move(opened.error()));
    }
    auto disk = opened->segment;
    auto inner = recovered_file(guard.name, config, std::move(*opened));
    inner->fsync_shutdown = start_fsync_task(runtime, config.fsync_policy, std::move(disk));
    PeloxFile file = detail::file_of(std::move(inner));
    guard.succeed(file);
    return file;
  }

  // Waits until the slot is done; its file, if the creation succeeded.
  static rt::Task<std::optional<PeloxFile>> await_slot(std::shared_ptr<Slot> slot) {
    for (;;) {
      auto wait = slot->ready.prepare();
      {
        std::lock_guard lk(slot->mu);
        if (slot->done) co_return slot->file;
      }
      co_await wait.wait();
    }
  }

  static rt::Task<base::Result<PeloxFile, PeloxError>> open(std::shared_ptr<Pelox> self, zura::ChannelName name,
                                                            PeloxFileConfig config) {
    using R = base::Result<PeloxFile, PeloxError>;
    if (self->auth_guard_ && !self->auth_guard_->is_authorized_full(self->principal_, name)) {
      co_return base::fail(PeloxError::unauthorized());
    }
    if (config.replication) {
      if (auto v = config.replication->validate(); !v) {
        co_return base::fail(PeloxError::channel("replication config invalid: " + v.error().to_string()));
      }
      std::shared_lock lk(self->wiring_mu_);
      if (!self->replication_wiring_) {
        co_return base::fail(
            PeloxError::channel("PeloxFileConfig::replication requires Pelox::enable_replication(mesh)"));
      }
    }
    if (config.tail_buffer > kMaxTailBuffer) {
      co_return base::fail(PeloxError::channel("tail_buffer " + std::to_string(config.tail_buffer) +
                                               " exceeds " + std::to_string(kMaxTailBuffer)));
    }
    auto& map = self->files_->map;
    for (;;) {
      std::shared_ptr<Slot> slot;
      if (auto found = map.get(name)) slot = std::move(*found);
      std::optional<R> refused;
      bool create_on_disk = false;
      bool created_in_memory = false;
      if (!slot) {
        map.compute(name, [&](std::optional<std::shared_ptr<Slot>>& v) {
          if (v) {
            slot = *v;
            return;
          }
          if (!config.persistent) {
            slot = std::make_shared<Slot>();
            slot->done = true;
            slot->file = detail::file_of(memory_file(name, config));
            v = slot;
            created_in_memory = true;
            return;
          }
          if (!self->persistent_dir_) {
            refused.emplace(base::fail(
                PeloxError::channel("config.persistent=true requires Pelox::with_persistent_dir(...)")));
            return;
          }
          slot = std::make_shared<Slot>();
          v = slot;
          create_on_disk = true;
        });
      }
      if (refused) co_return std::move(*refused);
      if (created_in_memory) {
        PeloxFile file = *slot->file;
        if (config.replication) {
          if (auto r = self->spawn_replication_for(file, *config.replication); !r) co_return base::fail(r.error());
        }
        co_return file;
      }
      if (create_on_disk) {
        auto runtime = rt::Runtime::current();
        SlotGuard guard(self, name, slot);
        if (!runtime) {
          guard.fail();
          co_return base::fail(PeloxError::channel("Pelox::open_file must be awaited on a runtime"));
        }
        auto job = rt::spawn_blocking(runtime, [runtime, guard = std::move(guard), config]() mutable {
          return create_persistent(runtime, guard, config);
        });
        auto created = co_await job.join();
        if (!created) co_return base::fail(PeloxError::io("open did not complete: " + created.error().to_string()));
        if (*created && config.replication) {
          if (auto r = self->spawn_replication_for(**created, *config.replication); !r) co_return base::fail(r.error());
        }
        co_return std::move(*created);
      }
      if (auto file = co_await await_slot(slot)) {
        if (auto r = self->ensure_reopen_replication_matches(name, config.replication); !r) {
          co_return base::fail(std::move(r.error()));
        }
        co_return std::move(*file);
      }
      // The creation this open waited for failed; try again on our own.
    }
  }

  static rt::Task<base::Result<std::optional<PeloxFile>, PeloxError>> open_existing(std::shared_ptr<Pelox> self,
                                                                                    zura::ChannelName name,
                                                                                    PeloxFileConfig config) {
    if (self->auth_guard_ && !self->auth_guard_->is_authorized_full(self->principal_, name)) {
      co_return base::fail(PeloxError::unauthorized());
    }
    if (auto found = self->files_->map.get(name)) {
      if (auto file = co_await await_slot(std::move(*found))) co_return std::optional<PeloxFile>(std::move(*file));
    }
    if (!config.persistent || !self->persistent_dir_) co_return std::optional<PeloxFile>();
    auto probe = rt::spawn_blocking([dir = channel_dir(*self->persistent_dir_, name)] {
      std::error_code ec;
      return std::filesystem::is_directory(dir, ec);
    });
    auto present = co_await probe.join();
    if (!present) co_return base::fail(PeloxError::io("open_existing: probe did not complete: " + present.error().to_string()));
    if (!*present) co_return std::optional<PeloxFile>();
    auto opened = co_await open(self, std::move(name), std::move(config));
    if (!opened) co_return base::fail(std::move(opened.error()));
    co_return std::optional<PeloxFile>(std::move(*opened));
  }
};

Pelox::Pelox(PeloxOptions options)
    : persistent_dir_(std::move(options.persistent_dir)),
      auth_guard_(std::move(options.auth_guard)),
      principal_(options.principal),
      files_(std::make_unique<Files>()) {}

Pelox::~Pelox() = default;

std::shared_ptr<Pelox> Pelox::create(PeloxOptions options) {
  return std::shared_ptr<Pelox>(new Pelox(std::move(options)));
}

rt::Task<base::Result<PeloxFile, PeloxError>> Pelox::open_file(zura::ChannelName name, PeloxFileConfig config) {
  return PeloxOpen::open(shared_from_this(), std::move(name), std::move(config));
}

rt::Task<base::Result<std::optional<PeloxFile>, PeloxError>> Pelox::open_existing(zura::ChannelName name,
                                                                                 PeloxFileConfig config) {
  return PeloxOpen::open_existing(shared_from_this(), std::move(name), std::move(config));
}

bool Pelox::release_file(const zura::ChannelName& name) {
  std::shared_ptr<OpenSlot> released;
  files_->map.compute(name, [&](std::optional<std::shared_ptr<OpenSlot>>& v) {
    if (!v) return;
    std::lock_guard lk((*v)->mu);
    const auto& file = (*v)->file;
    // Only the manager's own handle may remain: a new handle is taken
    // through this map only, so none can appear while the shard is held.
    if (!(*v)->done || !file || file->config().replication || detail::inner_of(*file).use_count() != 1) return;
    released = std::move(*v);
    v.reset();
  });
  // The file itself goes here, outside the shard lock.
  return released != nullptr;
}

size_t Pelox::file_count() const {
  size_t n = 0;
  files_->map.for_each([&n](const zura::ChannelName&, const std::shared_ptr<OpenSlot>& slot) {
    std::lock_guard lk(slot->mu);
    if (slot->file) ++n;
  });
  return n;
}

base::Result<void, PeloxError> Pelox::ensure_reopen_replication_matches(
    const zura::ChannelName& name, const std::optional<ReplicationConfig>& requested) const {
  // Whether the original open had replication is the router's to say:
  // without wiring no file of this manager has a runtime.
  const auto id = replication::ChannelId::from_name(name.to_string());
  std::shared_ptr<ReplicationWiring> wiring;
  {
    std::shared_lock lk(wiring_mu_);
    wiring = replication_wiring_;
  }
  if (auto running = wiring ? wiring->router()->get(id) : nullptr) {
    if (!requested) {
      return base::fail(PeloxError::channel("reopen of '" + name.to_string() +
                                            "' omitted the replication config; the original opened with replication"));
    }
    if (!(*requested == running->coordinator()->config())) {
      return base::fail(PeloxError::channel("reopen of '" + name.to_string() +
                                            "' supplied a replication config different from the original"));
    }
    return {};
  }
  if (requested) {
    return base::fail(PeloxError::channel("reopen of '" + name.to_string() +
                                          "' specified a replication config; the original opened without replication"));
  }
  return {};
}

void Pelox::enable_replication(std::shared_ptr<zura::ZuraNode> node) {
  if (!node) return;
  std::unique_lock lk(wiring_mu_);
  if (replication_wiring_) return;
  replication_wiring_ = std::make_shared<ReplicationWiring>(std::move(node));
}

size_t Pelox::replication_runtime_count() const {
  std::shared_ptr<ReplicationWiring> wiring;
  {
    std::shared_lock lk(wiring_mu_);
    wiring = replication_wiring_;
  }
  return wiring ? wiring->router()->size() : 0;
}

std::string Pelox::replication_prometheus_text() const {
  std::shared_ptr<ReplicationWiring> wiring;
  {
    std::shared_lock lk(wiring_mu_);
    wiring = replication_wiring_;
  }
  return wiring ? wiring->metrics()->prometheus_text() : std::string();
}

namespace {

// The runtime serving `name` in the wiring held by `slot`, if any.
std::shared_ptr<ReplicationRuntimeHandle> runtime_serving(std::shared_mutex& mu,
                                                          const std::shared_ptr<ReplicationWiring>& slot,
                                                          const zura::ChannelName& name) {
  std::shared_ptr<ReplicationWiring> wiring;
  {
    std::shared_lock lk(mu);
    wiring = slot;
  }
  return wiring ? wiring->router()->get(replication::ChannelId::from_name(name.to_string())) : nullptr;
}

}  // namespace

std::optional<uint8_t> Pelox::replication_role(const zura::ChannelName& name) const {
  auto h = runtime_serving(wiring_mu_, replication_wiring_, name);
  if (!h) return std::nullopt;
  return static_cast<uint8_t>(h->coordinator()->role());
}

std::optional<uint64_t> Pelox::replication_leader(const zura::ChannelName& name) const {
  auto h = runtime_serving(wiring_mu_, replication_wiring_, name);
  if (!h) return std::nullopt;
  std::lock_guard lk(h->state()->tracker_mu);
  return h->state()->tracker.leader_belief();
}

base::Result<void, PeloxError> Pelox::spawn_replication_for(const PeloxFile& file, const ReplicationConfig& config) {
  std::shared_ptr<ReplicationWiring> wiring;
  {
    std::shared_lock lk(wiring_mu_);
    wiring = replication_wiring_;
  }
  if (!wiring) return base::fail(PeloxError::channel("replication wiring removed between precheck and spawn"));
  auto runtime = rt::Runtime::current();
  if (!runtime) return base::fail(PeloxError::channel("Pelox::open_file must be awaited on a runtime"));
  const std::string name = file.name().to_string();
  const auto& node = wiring->node();
  RuntimeInputs in(file);
  if (config.placement.kind == PlacementStrategy::Kind::Pinned) in.peers = config.placement.pinned;
  in.wall_clock_ms = [] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms > 0 ? static_cast<uint64_t>(ms) : uint64_t{0};
  };
  in.local_next_seq = [file] { return file.next_seq(); };
  const uint64_t own = node->node_id;
  // The node exposes no per-peer latency here: peers tie and sort by id.
  in.peer_latency = [own](uint64_t peer) -> std::optional<base::Duration> {
    if (peer == own) return base::Duration{};
    return std::nullopt;
  };
  in.channel_id = replication::ChannelId::from_name(name);
  in.own_id = own;
  in.heartbeat_ms = config.heartbeat_ms;
  in.background_fraction = config.background_fraction;
  in.catchup_class = config.catchup_class;
  in.channel_name = name;
  in.chain_id = principal_.value;
  auto counters = wiring->metrics()->register_channel(name);
  const auto id = in.channel_id;
  auto handle = spawn_replication_runtime(runtime, std::move(in), config, node, std::move(counters), node);
  if (auto old = wiring->router()->insert(id, std::move(handle))) (void)old->try_dispatch(Inbound{0, InboundShutdown{}});
  return {};
}

}  // namespace zav::pelox
