// The memories store: adapter, commands, queries, watches and waits.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_record.h"
#include "ffi/codes.h"
#include "ffi/guard.h"
#include "ffi/store.h"
#include "ffi/stream.h"
#include "ffi/text.h"
#include "mirvan/memories/adapter.h"
#include "mirvan/order_by.h"
#include "zav/zav.h"

namespace zav::ffi {
namespace {

namespace json = base::json;
using mirvan::MemoriesAdapter;

struct MemoryStoreInput {
  uint64_t id = 0;
  std::string content;
  std::vector<std::string> tags;
  std::string source;
  uint64_t now_ns = 0;
  static constexpr auto json_record() {
    return json::record<MemoryStoreInput>(
               "struct MemoryStoreInput", json::field("id", &MemoryStoreInput::id),
               json::field("content", &MemoryStoreInput::content), json::field("tags", &MemoryStoreInput::tags),
               json::field("source", &MemoryStoreInput::source), json::field("now_ns", &MemoryStoreInput::now_ns))
        .exact_array();
  }
};

struct MemoryRetagInput {
  uint64_t id = 0;
  std::vector<std::string> tags;
  uint64_t now_ns = 0;
  static constexpr auto json_record() {
    return json::record<MemoryRetagInput>("struct MemoryRetagInput", json::field("id", &MemoryRetagInput::id),
                                          json::field("tags", &MemoryRetagInput::tags),
                                          json::field("now_ns", &MemoryRetagInput::now_ns))
        .exact_array();
  }
};

struct MemoriesFilterJson {
  std::optional<std::string> source;
  std::optional<std::string> content_contains;
  std::optional<std::string> tag;
  std::optional<std::vector<std::string>> any_tag;
  std::optional<std::vector<std::string>> all_tags;
  std::optional<bool> pinned;
  std::optional<uint64_t> created_after_ns;
  std::optional<uint64_t> created_before_ns;
  std::optional<uint64_t> updated_after_ns;
  std::optional<uint64_t> updated_before_ns;
  std::optional<std::string> order_by;
  std::optional<uint32_t> limit;
  static constexpr auto json_record() {
    using F = MemoriesFilterJson;
    return json::record<F>("struct MemoriesFilterJson", json::opt("source", &F::source),
                           json::opt("content_contains", &F::content_contains), json::opt("tag", &F::tag),
                           json::opt("any_tag", &F::any_tag), json::opt("all_tags", &F::all_tags),
                           json::opt("pinned", &F::pinned), json::opt("created_after_ns", &F::created_after_ns),
                           json::opt("created_before_ns", &F::created_before_ns),
                           json::opt("updated_after_ns", &F::updated_after_ns),
                           json::opt("updated_before_ns", &F::updated_before_ns), json::opt("order_by", &F::order_by),
                           json::opt("limit", &F::limit))
        .exact_array();
  }
};

struct MemoryJson {
  uint64_t id = 0;
  std::string content;
  std::vector<std::string> tags;
  std::string source;
  uint64_t created_ns = 0;
  uint64_t updated_ns = 0;
  bool pinned = false;
  static constexpr auto json_record() {
    using M = MemoryJson;
    return json::record<M>("struct MemoryJson", json::field("id", &M::id), json::field("content", &M::content),
                           json::field("tags", &M::tags), json::field("source", &M::source),
                           json::field("created_ns", &M::created_ns), json::field("updated_ns", &M::updated_ns),
                           json::field("pinned", &M::pinned));
  }
};

struct MemoriesStore {
  using Adapter = MemoriesAdapter;
  using List = mirvan::MemoryList;

  template <class B>
  static int32_t filter(const char* filter_json, B& builder) {
    if (filter_json == nullptr) return code(StateCode::Ok);
    auto text = c_text(filter_json);
    if (!text) return code(StateCode::NotUtf8);
    auto f = json::decode<MemoriesFilterJson>(*text);
    if (!f) return code(StateCode::Invalid);
    std::optional<mirvan::MemoriesOrderBy> order;
    if (f->order_by) {
      order = mirvan::parse_result_order(*f->order_by);
      if (!order) return code(StateCode::Invalid);
    }
    if (f->source) builder.source(std::move(*f->source));
    if (f->content_contains) builder.content_contains(*f->content_contains);
    if (f->tag) builder.tag(std::move(*f->tag));
    if (f->any_tag) builder.any_tag(std::move(*f->any_tag));
    if (f->all_tags) builder.all_tags(std::move(*f->all_tags));
    if (f->pinned) builder.pinned(*f->pinned);
    if (f->created_after_ns) builder.created_after_ns(*f->created_after_ns);
    if (f->created_before_ns) builder.created_before_ns(*f->created_before_ns);
    if (f->updated_after_ns) builder.updated_after_ns(*f->updated_after_ns);
    if (f->updated_before_ns) builder.updated_before_ns(*f->updated_before_ns);
    if (order) builder.order_by(*order);
    if (f->limit) builder.limit(*f->limit);
    return code(StateCode::Ok);
  }

  static std::string render(const List& memories) {
    std::vector<MemoryJson> out;
    out.reserve(memories.size());
    for (const auto& m : memories)
      out.push_back({m->id, m->content, m->tags, m->source, m->created_ns, m->updated_ns, m->pinned});
    return json::encode(out);
  }
};
using Exports = StoreExports<MemoriesStore>;

// The document of `input_json`, or the code refusing it.
template <class T>
base::Result<T, int32_t> read_input(const char* input_json) {
  auto text = c_text(input_json);
  if (!text) return base::fail(code(StateCode::NotUtf8));
  auto doc = json::decode<T>(*text);
  if (!doc) return base::fail(code(StateCode::Invalid));
  return std::move(*doc);
}

template <class F>
int32_t on_memories(ZavMemories* h, uint64_t* out_seq, F&& body) {
  if (h == nullptr || out_seq == nullptr) return code(StateCode::NullArgument);
  return on_adapter<MemoriesAdapter>(h, std::forward<F>(body));
}

}  // namespace
}  // namespace zav::ffi

using namespace zav::ffi;

extern "C" {

ZAV_EXPORT int32_t zav_memories_adapter_open(ZavPelox* pelox, uint64_t origin_hash, int32_t persistent,
                                             ZavMemories** out_handle) {
  return catch_all_fatal("zav_memories_adapter_open",
                         [&] { return Exports::open(pelox, origin_hash, persistent, out_handle); });
}

ZAV_EXPORT int32_t zav_memories_store(ZavMemories* handle, const char* input_json, uint64_t* out_seq) {
  return catch_all_fatal("zav_memories_store", [&]() -> int32_t {
    if (input_json == nullptr) return code(StateCode::NullArgument);
    return on_memories(handle, out_seq, [&](const MemoriesAdapter& a) -> int32_t {
      auto in = read_input<MemoryStoreInput>(input_json);
      if (!in) return in.error();
      return command_out(a.store(in->id, std::move(in->content), std::move(in->tags), std::move(in->source), in->now_ns),
                         out_seq);
    });
  });
}

ZAV_EXPORT int32_t zav_memories_retag(ZavMemories* handle, const char* input_json, uint64_t* out_seq) {
  return catch_all_fatal("zav_memories_retag", [&]() -> int32_t {
    if (input_json == nullptr) return code(StateCode::NullArgument);
    return on_memories(handle, out_seq, [&](const MemoriesAdapter& a) -> int32_t {
      auto in = read_input<MemoryRetagInput>(input_json);
      if (!in) return in.error();
      return command_out(a.retag(in->id, std::move(in->tags), in->now_ns), out_seq);
    });
  });
}

ZAV_EXPORT int32_t zav_memories_pin(ZavMemories* handle, uint64_t id, uint64_t now_ns, uint64_t* out_seq) {
  return catch_all_fatal("zav_memories_pin", [&] {
    return on_memories(handle, out_seq,
                       [&](const MemoriesAdapter& a) { return command_out(a.pin(id, now_ns), out_seq); });
  });
}

ZAV_EXPORT int32_t zav_memories_unpin(ZavMemories* handle, uint64_t id, uint64_t now_ns, uint64_t* out_seq) {
  return catch_all_fatal("zav_memories_unpin", [&] {
    return on_memories(handle, out_seq,
                       [&](const MemoriesAdapter& a) { return command_out(a.unpin(id, now_ns), out_seq); });
  });
}

ZAV_EXPORT int32_t zav_memories_delete(ZavMemories* handle, uint64_t id, uint64_t* out_seq) {
  return catch_all_fatal("zav_memories_delete", [&] {
    return on_memories(handle, out_seq, [&](const MemoriesAdapter& a) { return command_out(a.delete_(id), out_seq); });
  });
}

ZAV_EXPORT int32_t zav_memories_adapter_close(ZavMemories* handle) {
  return catch_all_fatal("zav_memories_adapter_close", [&] { return Exports::close(handle); });
}

ZAV_EXPORT void zav_memories_adapter_free(ZavMemories* handle) { Exports::free(handle); }

ZAV_EXPORT int32_t zav_memories_list(ZavMemories* handle, const char* filter_json, char** out_json,
                                     size_t* out_len) {
  return catch_all_fatal("zav_memories_list", [&] { return Exports::list(handle, filter_json, out_json, out_len); });
}

ZAV_EXPORT int32_t zav_memories_snapshot_and_watch(ZavMemories* handle, const char* filter_json, char** out_json,
                                                   size_t* out_len, ZavMemoriesWatch** out_watch) {
  return catch_all_fatal("zav_memories_snapshot_and_watch", [&] {
    return Exports::snapshot_and_watch(handle, filter_json, out_json, out_len, out_watch);
  });
}

ZAV_EXPORT int32_t zav_memories_watch_next(ZavMemoriesWatch* watch, uint32_t timeout_ms, char** out_json,
                                           size_t* out_len) {
  return catch_all_fatal("zav_memories_watch_next", [&] {
    return stream_next(guarded<StreamHandle>(watch), timeout_ms, out_json, out_len);
  });
}

ZAV_EXPORT void zav_memories_watch_free(ZavMemoriesWatch* watch) { stream_free(guarded<StreamHandle>(watch)); }

ZAV_EXPORT int32_t zav_memories_wait_for_seq(ZavMemories* handle, uint64_t seq, uint32_t timeout_ms) {
  return catch_all_fatal("zav_memories_wait_for_seq", [&] { return Exports::wait_seq(handle, seq, timeout_ms); });
}

ZAV_EXPORT int32_t zav_memories_wait_for_token(ZavMemories* handle, uint64_t origin_hash, uint64_t seq,
                                               uint32_t timeout_ms) {
  return catch_all_fatal("zav_memories_wait_for_token",
                         [&] { return Exports::wait_token(handle, origin_hash, seq, timeout_ms); });
}

}  // extern "C"
