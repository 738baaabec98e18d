// The durable log: managers, files, their configuration and tails.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/json_record.h"
#include "ffi/codes.h"
#include "ffi/guard.h"
#include "ffi/handle.h"
#include "ffi/out.h"
#include "ffi/runtime.h"
#include "ffi/state.h"
#include "ffi/stream.h"
#include "ffi/text.h"
#include "pelox/config.h"
#include "pelox/manager.h"
#include "zav/zav.h"

namespace zav::ffi {
namespace {

namespace json = base::json;

struct FilePayload {
  pelox::PeloxFile file;
};
using FileHandle = Guarded<FilePayload>;

constexpr int32_t kLogFailed = code(StateCode::LogFailed);

// ---- configuration records ----

struct ReplicationJson {
  std::optional<uint8_t> factor;
  std::optional<uint64_t> heartbeat_ms;
  std::optional<std::string> placement;
  std::optional<std::vector<uint64_t>> pinned_nodes;
  std::optional<uint64_t> leader_pinned;
  std::optional<std::string> on_under_capacity;
  std::optional<float> replication_budget_fraction;
  static constexpr auto json_record() {
    return json::record<ReplicationJson>(
        "struct PeloxReplicationConfigJson", json::opt("factor", &ReplicationJson::factor),
        json::opt("heartbeat_ms", &ReplicationJson::heartbeat_ms),
        json::opt("placement", &ReplicationJson::placement),
        json::opt("pinned_nodes", &ReplicationJson::pinned_nodes),
        json::opt("leader_pinned", &ReplicationJson::leader_pinned),
        json::opt("on_under_capacity", &ReplicationJson::on_under_capacity),
        json::opt("replication_budget_fraction", &ReplicationJson::replication_budget_fraction));
  }
};

struct FileConfigJson {
  std::optional<bool> persistent;
  std::optional<uint64_t> fsync_every_n;
  std::optional<uint64_t> fsync_interval_ms;
  std::optional<uint64_t> retention_max_events;
  std::optional<uint64_t> retention_max_bytes;
  std::optional<uint64_t> retention_max_age_ms;
  std::optional<ReplicationJson> replication;
  static constexpr auto json_record() {
    return json::record<FileConfigJson>(
        "struct PeloxFileConfigJson", json::opt_not_null("persistent", &FileConfigJson::persistent),
        json::opt("fsync_every_n", &FileConfigJson::fsync_every_n),
        json::opt("fsync_interval_ms", &FileConfigJson::fsync_interval_ms),
        json::opt("retention_max_events", &FileConfigJson::retention_max_events),
        json::opt("retention_max_bytes", &FileConfigJson::retention_max_bytes),
        json::opt("retention_max_age_ms", &FileConfigJson::retention_max_age_ms),
        json::opt("replication", &FileConfigJson::replication));
  }
};

std::optional<pelox::ReplicationConfig> replication_from(const ReplicationJson& j) {
  pelox::ReplicationConfig c;
  if (j.factor) c.factor = *j.factor;
  if (j.heartbeat_ms) c.heartbeat_ms = *j.heartbeat_ms;
  const std::string placement = j.placement.value_or("standard");
  if (placement == "standard") {
    c.placement = pelox::PlacementStrategy::standard();
  } else if (placement == "colocation_strict" || placement == "colocation-strict") {
    c.placement = pelox::PlacementStrategy::colocation_strict();
  } else if (placement == "pinned") {
    if (!j.pinned_nodes || j.pinned_nodes->empty()) return std::nullopt;
    c.placement = pelox::PlacementStrategy::pinned_to(*j.pinned_nodes);
  } else {
    return std::nullopt;
  }
  c.leader_pinned = j.leader_pinned;
  const std::string policy = j.on_under_capacity.value_or("withdraw");
  if (policy == "withdraw") {
    c.on_under_capacity = pelox::UnderCapacityPolicy::Withdraw;
  } else if (policy == "evict_oldest" || policy == "evict-oldest") {
    c.on_under_capacity = pelox::UnderCapacityPolicy::EvictOldest;
  } else {
    return std::nullopt;
  }
  if (j.replication_budget_fraction) c.replication_budget_fraction = *j.replication_budget_fraction;
  c.background_fraction = 0.3f;
  if (!c.validate()) return std::nullopt;
  return c;
}

// The file configuration of `config_json` (null: every key omitted), or the
// code refusing it.
base::Result<pelox::PeloxFileConfig, int32_t> file_config_from(const char* config_json) {
  FileConfigJson j;
  if (config_json != nullptr) {
    auto text = c_text(config_json);
    if (!text) return base::fail(code(StateCode::NotUtf8));
    auto parsed = json::decode<FileConfigJson>(*text);
    if (!parsed) return base::fail(code(StateCode::Invalid));
    j = std::move(*parsed);
  }
  pelox::PeloxFileConfig c;
  c.persistent = j.persistent.value_or(false);
  if (j.fsync_every_n && j.fsync_interval_ms) return base::fail(kLogFailed);
  if (j.fsync_every_n) {
    if (*j.fsync_every_n == 0) return base::fail(kLogFailed);
    c.fsync_policy = pelox::FsyncPolicy::every_n(*j.fsync_every_n);
  }
  if (j.fsync_interval_ms) {
    if (*j.fsync_interval_ms == 0) return base::fail(kLogFailed);
    // Whole seconds plus the remainder: a period near 2^64 ms stays a (very
    // long) period instead of wrapping into a short one.
    c.fsync_policy = pelox::FsyncPolicy::every(base::Duration::from_millis(*j.fsync_interval_ms));
  }
  for (const auto& limit : {j.retention_max_events, j.retention_max_bytes, j.retention_max_age_ms})
    if (limit && *limit == 0) return base::fail(kLogFailed);
  c.retention_max_events = j.retention_max_events;
  c.retention_max_bytes = j.retention_max_bytes;
  if (j.retention_max_age_ms) c.retention_max_age = pelox::retention_age_from_millis(*j.retention_max_age_ms);
  if (j.replication) {
    auto r = replication_from(*j.replication);
    if (!r) return base::fail(kLogFailed);
    c.replication = std::move(*r);
  }
  return c;
}

// ---- events ----

std::string event_json(const pelox::PeloxEvent& e) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64 + e.payload.size() * 2);
  out += "{\"seq\":";
  out += std::to_string(e.seq());
  out += ",\"payload_hex\":\"";
  for (uint8_t b : std::span<const uint8_t>(e.payload.data(), e.payload.size())) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  out += "\",\"checksum\":";
  out += std::to_string(e.checksum());
  out += ",\"is_inline\":";
  out += e.is_inline() ? "true" : "false";
  out += '}';
  return out;
}

class TailSource final : public StreamSource {
 public:
  explicit TailSource(pelox::TailReceiver rx) : rx_(std::move(rx)) {}
  rt::Task<StreamStep> next() override {
    auto item = co_await rx_.recv();
    if (!item) co_return StreamStep::ended();
    if (!*item) {
      if (item->error().kind == pelox::PeloxErrorKind::Closed) co_return StreamStep::ended();
      co_return StreamStep::failed(kLogFailed);
    }
    co_return StreamStep::item([e = std::move(**item)] { return event_json(e); });
  }

 private:
  pelox::TailReceiver rx_;
};

template <class R, class F>
R on_file(ZavPeloxFile* h, Fail<R> fail, F&& body) {
  return with_handle(guarded<FileHandle>(h), fail, [&](FilePayload& f) -> R { return body(f.file); });
}

template <class F>
int32_t on_file(ZavPeloxFile* h, F&& body) {
  return on_file(h, fail_of<int32_t>(HandleKind::PeloxFile), std::forward<F>(body));
}

// Runs a log task on the state runtime; a task that did not complete is a
// log failure.
int32_t run_log_task(rt::Task<base::Result<void, pelox::PeloxError>> task) {
  auto r = state_block_on(std::move(task));
  return r && *r ? code(StateCode::Ok) : kLogFailed;
}

}  // namespace

}  // namespace zav::ffi

using namespace zav::ffi;
using zav::pelox::Pelox;
using zav::pelox::PeloxFile;

extern "C" {

ZAV_EXPORT ZavPelox* zav_pelox_new(const char* persistent_dir) {
  return catch_all_fatal("zav_pelox_new", [&] {
    zav::pelox::PeloxOptions options;
    if (auto dir = c_text(persistent_dir)) options.persistent_dir = std::string(*dir);
    auto payload = std::make_unique<ManagerPayload>(ManagerPayload{Pelox::create(std::move(options))});
    return opaque<ZavPelox>(ManagerHandle::make(std::move(payload)));
  });
}

ZAV_EXPORT void zav_pelox_free(ZavPelox* manager) {
  if (manager != nullptr) (void)guarded<ManagerHandle>(manager)->release();
}

ZAV_EXPORT int32_t zav_pelox_open_file(ZavPelox* manager, const char* name, const char* config_json,
                                       ZavPeloxFile** out_file) {
  return catch_all_fatal("zav_pelox_open_file", [&]() -> int32_t {
    if (manager == nullptr || name == nullptr || out_file == nullptr) return code(StateCode::NullArgument);
    *out_file = nullptr;
    return on_manager(manager, [&](const std::shared_ptr<Pelox>& core) -> int32_t {
      auto text = c_text(name);
      if (!text) return code(StateCode::NotUtf8);
      auto channel = zav::zura::ChannelName::create(*text);
      if (!channel) return kLogFailed;
      auto config = file_config_from(config_json);
      if (!config) return config.error();
      auto opened = state_block_on(core->open_file(std::move(*channel), std::move(*config)));
      if (!opened || !*opened) return kLogFailed;
      auto payload = std::make_unique<FilePayload>(FilePayload{std::move(**opened)});
      *out_file = opaque<ZavPeloxFile>(FileHandle::make(std::move(payload)));
      return code(StateCode::Ok);
    });
  });
}

ZAV_EXPORT int32_t zav_pelox_file_append(ZavPeloxFile* file, const uint8_t* payload, size_t len,
                                         uint64_t* out_seq) {
  return catch_all_fatal("zav_pelox_file_append", [&]() -> int32_t {
    if (file == nullptr || payload == nullptr || out_seq == nullptr) return code(StateCode::NullArgument);
    return on_file(file, [&](const PeloxFile& f) -> int32_t {
      if (!fits_signed(len)) return code(StateCode::Invalid);
      auto seq = f.append(std::span<const uint8_t>(payload, len));
      if (!seq) return kLogFailed;
      *out_seq = *seq;
      return code(StateCode::Ok);
    });
  });
}

ZAV_EXPORT uint64_t zav_pelox_file_len(ZavPeloxFile* file) {
  return catch_all_fatal("zav_pelox_file_len", [&] {
    return on_file(file, Fail<uint64_t>{0, 0}, [](const PeloxFile& f) { return uint64_t{f.len()}; });
  });
}

ZAV_EXPORT int32_t zav_pelox_file_sync(ZavPeloxFile* file) {
  return catch_all_fatal("zav_pelox_file_sync",
                         [&] { return on_file(file, [](const PeloxFile& f) { return run_log_task(f.sync()); }); });
}

ZAV_EXPORT int32_t zav_pelox_file_close(ZavPeloxFile* file) {
  return catch_all_fatal("zav_pelox_file_close",
                         [&] { return on_file(file, [](const PeloxFile& f) { return run_log_task(f.close()); }); });
}

ZAV_EXPORT void zav_pelox_file_free(ZavPeloxFile* file) {
  if (file != nullptr) (void)guarded<FileHandle>(file)->release();
}

ZAV_EXPORT int32_t zav_pelox_file_read_range(ZavPeloxFile* file, uint64_t start, uint64_t end, char** out_json,
                                             size_t* out_len) {
  return catch_all_fatal("zav_pelox_file_read_range", [&]() -> int32_t {
    if (file == nullptr || out_json == nullptr || out_len == nullptr) return code(StateCode::NullArgument);
    return on_file(file, [&](const PeloxFile& f) -> int32_t {
      std::string out = "[";
      for (const auto& e : f.read_range(start, end)) {
        if (out.size() > 1) out += ',';
        out += event_json(e);
      }
      out += ']';
      return write_string_out(out, out_json, out_len);
    });
  });
}

ZAV_EXPORT int32_t zav_pelox_file_tail(ZavPeloxFile* file, uint64_t from_seq, ZavPeloxTail** out_tail) {
  return catch_all_fatal("zav_pelox_file_tail", [&]() -> int32_t {
    if (file == nullptr || out_tail == nullptr) return code(StateCode::NullArgument);
    *out_tail = nullptr;
    return on_file(file, [&](const PeloxFile& f) -> int32_t {
      auto stream = std::make_unique<Stream>(std::make_unique<TailSource>(f.tail(from_seq)));
      *out_tail = opaque<ZavPeloxTail>(StreamHandle::make(std::move(stream)));
      return code(StateCode::Ok);
    });
  });
}

ZAV_EXPORT int32_t zav_pelox_tail_next(ZavPeloxTail* tail, uint32_t timeout_ms, char** out_json, size_t* out_len) {
  return catch_all_fatal("zav_pelox_tail_next", [&] {
    return stream_next(guarded<StreamHandle>(tail), timeout_ms, out_json, out_len);
  });
}

ZAV_EXPORT void zav_pelox_tail_free(ZavPeloxTail* tail) { stream_free(guarded<StreamHandle>(tail)); }

}  // extern "C"
