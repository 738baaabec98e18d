// The database bundle: the tasks and memories models of one log manager,
// opened, snapshotted and restored together.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/json_record.h"
#include "ffi/codes.h"
#include "ffi/guard.h"
#include "ffi/out.h"
#include "ffi/store.h"
#include "ffi/text.h"
#include "mirvan/memories/adapter.h"
#include "mirvan/tasks/adapter.h"
#include "mirvan/zavdb/snapshot.h"
#include "zav/zav.h"

namespace zav::ffi {
namespace {

namespace json = base::json;
using mirvan::MemoriesAdapter;
using mirvan::ModelSnapshot;
using mirvan::TasksAdapter;

constexpr int32_t kBundleFailed = code(StateCode::BundleFailed);

struct ZavDbOpenConfigJson {
  uint64_t origin_hash = 0;
  bool persistent = false;
  bool with_tasks = false;
  bool with_memories = false;
  static constexpr auto json_record() {
    using C = ZavDbOpenConfigJson;
    return json::record<C>("struct ZavDbOpenConfigJson", json::field("origin_hash", &C::origin_hash),
                           json::with_default("persistent", &C::persistent),
                           json::with_default("with_tasks", &C::with_tasks),
                           json::with_default("with_memories", &C::with_memories))
        .min_array(1);
  }
};

// A model left out of the bundle has no adapter.
struct Bundle {
  std::optional<TasksAdapter> tasks;
  std::optional<MemoriesAdapter> memories;
  std::shared_ptr<pelox::Pelox> manager;
};
using BundleHandle = Guarded<Bundle>;

base::Result<ZavDbOpenConfigJson, int32_t> read_config(const char* config_json) {
  if (config_json == nullptr) return base::fail(code(StateCode::NullArgument));
  auto text = c_text(config_json);
  if (!text) return base::fail(code(StateCode::NotUtf8));
  auto c = json::decode<ZavDbOpenConfigJson>(*text);
  if (!c) return base::fail(code(StateCode::Invalid));
  return *c;
}

template <class Adapter>
rt::Task<base::Result<Adapter, mirvan::MirvanAdapterError>> open_model(std::shared_ptr<pelox::Pelox> manager,
                                                                      uint64_t origin, bool persistent,
                                                                      std::optional<ModelSnapshot> from) {
  pelox::PeloxFileConfig config;
  config.persistent = persistent;
  if (from) {
    co_return co_await Adapter::open_from_snapshot_with_config(std::move(manager), origin, std::move(from->state_bytes),
                                                               from->last_seq, std::move(config));
  }
  co_return co_await Adapter::open_with_config(std::move(manager), origin, std::move(config));
}

// Tasks first; a memories failure closes the tasks adapter it opened.
rt::Task<std::optional<Bundle>> open_bundle(std::shared_ptr<pelox::Pelox> manager, ZavDbOpenConfigJson c,
                                            mirvan::ZavDbSnapshot from) {
  Bundle b{std::nullopt, std::nullopt, manager};
  if (c.with_tasks) {
    auto t = co_await open_model<TasksAdapter>(manager, c.origin_hash, c.persistent, std::move(from.tasks));
    if (!t) co_return std::nullopt;
    b.tasks = std::move(*t);
  }
  if (c.with_memories) {
    auto m = co_await open_model<MemoriesAdapter>(manager, c.origin_hash, c.persistent, std::move(from.memories));
    if (!m) {
      if (b.tasks) b.tasks->close();
      co_return std::nullopt;
    }
    b.memories = std::move(*m);
  }
  co_return b;
}

int32_t open_into(ZavPelox* pelox, const ZavDbOpenConfigJson& c, mirvan::ZavDbSnapshot from, ZavZavDb** out) {
  return on_manager(pelox, [&](const std::shared_ptr<pelox::Pelox>& core) -> int32_t {
    auto opened = state_block_on(open_bundle(core, c, std::move(from)));
    if (!opened || !*opened) return kBundleFailed;
    *out = opaque<ZavZavDb>(BundleHandle::make(std::make_unique<Bundle>(std::move(**opened))));
    return code(StateCode::Ok);
  });
}

template <class F>
int32_t on_bundle(ZavZavDb* h, F&& body) {
  return with_handle(guarded<BundleHandle>(h), fail_of<int32_t>(HandleKind::Bundle),
                     [&](Bundle& b) -> int32_t { return body(b); });
}

template <class C, class Adapter>
int32_t hand_out(ZavZavDb* h, C** out, std::optional<Adapter> Bundle::*model) {
  if (h == nullptr || out == nullptr) return code(StateCode::NullArgument);
  *out = nullptr;
  return on_bundle(h, [&](Bundle& b) -> int32_t {
    if (!(b.*model)) return kBundleFailed;
    *out = AdapterExports<Adapter>::template wrap<C>(*(b.*model));
    return code(StateCode::Ok);
  });
}

}  // namespace
}  // namespace zav::ffi

using namespace zav::ffi;

extern "C" {

ZAV_EXPORT int32_t zav_zavdb_open(ZavPelox* pelox, const char* config_json, ZavZavDb** out) {
  return catch_all_fatal("zav_zavdb_open", [&]() -> int32_t {
    if (pelox == nullptr || out == nullptr) return code(StateCode::NullArgument);
    *out = nullptr;
    auto c = read_config(config_json);
    if (!c) return c.error();
    return open_into(pelox, *c, {}, out);
  });
}

ZAV_EXPORT int32_t zav_zavdb_open_from_snapshot(ZavPelox* pelox, const char* config_json, const uint8_t* bundle,
                                                size_t bundle_len, ZavZavDb** out) {
  return catch_all_fatal("zav_zavdb_open_from_snapshot", [&]() -> int32_t {
    if (pelox == nullptr || out == nullptr) return code(StateCode::NullArgument);
    *out = nullptr;
    if (bundle == nullptr && bundle_len > 0) return code(StateCode::NullArgument);
    auto c = read_config(config_json);
    if (!c) return c.error();
    zav::mirvan::ZavDbSnapshot from;
    if (bundle_len > 0) {
      if (!fits_signed(bundle_len)) return code(StateCode::Invalid);
      // Every declared length is checked against the bytes left before
      // anything is allocated for it.
      auto decoded = zav::mirvan::ZavDbSnapshot::decode(std::span<const uint8_t>(bundle, bundle_len));
      if (!decoded) return kBundleFailed;
      from = std::move(*decoded);
    }
    return open_into(pelox, *c, std::move(from), out);
  });
}

ZAV_EXPORT int32_t zav_zavdb_snapshot(ZavZavDb* db, uint8_t** out_bytes, size_t* out_len) {
  return catch_all_fatal("zav_zavdb_snapshot", [&]() -> int32_t {
    if (db == nullptr || out_bytes == nullptr || out_len == nullptr) return code(StateCode::NullArgument);
    *out_bytes = nullptr;
    *out_len = 0;
    return on_bundle(db, [&](Bundle& b) -> int32_t {
      zav::mirvan::ZavDbSnapshot s;
      if (b.tasks) s.tasks = b.tasks->snapshot();
      if (b.memories) s.memories = b.memories->snapshot();
      auto bytes = s.encode();
      // Exactly its length, from the C allocator that the release uses.
      auto* buf = static_cast<uint8_t*>(std::malloc(bytes.size()));
      if (buf == nullptr) throw std::bad_alloc();
      std::memcpy(buf, bytes.data(), bytes.size());
      *out_bytes = buf;
      *out_len = bytes.size();
      return code(StateCode::Ok);
    });
  });
}

ZAV_EXPORT void zav_zavdb_free_bundle(uint8_t* bytes, size_t len) {
  if (bytes != nullptr && len != 0) std::free(bytes);
}

ZAV_EXPORT int32_t zav_zavdb_tasks(ZavZavDb* db, ZavTasks** out) {
  return catch_all_fatal("zav_zavdb_tasks", [&] { return hand_out(db, out, &Bundle::tasks); });
}

ZAV_EXPORT int32_t zav_zavdb_memories(ZavZavDb* db, ZavMemories** out) {
  return catch_all_fatal("zav_zavdb_memories", [&] { return hand_out(db, out, &Bundle::memories); });
}

ZAV_EXPORT int32_t zav_zavdb_close(ZavZavDb* db) {
  return catch_all_fatal("zav_zavdb_close", [&] {
    return on_bundle(db, [](Bundle& b) {
      if (b.tasks) b.tasks->close();
      if (b.memories) b.memories->close();
      return code(StateCode::Ok);
    });
  });
}

ZAV_EXPORT void zav_zavdb_free(ZavZavDb* db) {
  if (db != nullptr) (void)guarded<BundleHandle>(db)->release();
}

}  // extern "C"
