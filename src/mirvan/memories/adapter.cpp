#include "mirvan/memories/adapter.h"

#include "mirvan/detail/model.h"
#include "mirvan/memories/fold.h"

namespace zav::mirvan {

namespace {

// Room for the header and a short body.
constexpr size_t kCommandCapacity = 152;

void write_tags(base::compact::Writer& w, const std::vector<std::string>& tags) {
  w.seq(tags, [](base::compact::Writer& out, const std::string& t) { out.str(t); });
}

}  // namespace

rt::Task<base::Result<MemoriesAdapter, MirvanAdapterError>> MemoriesAdapter::open_with_config(
    std::shared_ptr<pelox::Pelox> pelox, uint64_t origin_hash, pelox::PeloxFileConfig file_config) {
  auto a = co_await detail::open_model<MemoriesState, MemoriesFold>(std::move(pelox), kMemoriesChannel, origin_hash,
                                                                    std::move(file_config));
  if (!a) co_return base::fail(std::move(a.error()));
  co_return MemoriesAdapter(std::move(*a));
}

rt::Task<base::Result<MemoriesAdapter, MirvanAdapterError>> MemoriesAdapter::open_from_snapshot_with_config(
    std::shared_ptr<pelox::Pelox> pelox, uint64_t origin_hash, std::vector<uint8_t> state_bytes,
    std::optional<uint64_t> last_seq, pelox::PeloxFileConfig file_config) {
  auto a = co_await detail::open_model_from_snapshot<MemoriesState, MemoriesFold>(
      std::move(pelox), kMemoriesChannel, "memories", &decode_memories_state, origin_hash, std::move(state_bytes),
      last_seq, std::move(file_config));
  if (!a) co_return base::fail(std::move(a.error()));
  co_return MemoriesAdapter(std::move(*a));
}

base::Result<uint64_t, MirvanAdapterError> MemoriesAdapter::store(uint64_t id, std::string content,
                                                                  std::vector<std::string> tags, std::string source,
                                                                  uint64_t now_ns) const {
  return adapter_.append_command(memories_code::kStore, kCommandCapacity, [&](base::compact::Writer& w) {
    w.u64(id);
    w.str(content);
    write_tags(w, tags);
    w.str(source);
    w.u64(now_ns);
  });
}

base::Result<uint64_t, MirvanAdapterError> MemoriesAdapter::retag(uint64_t id, std::vector<std::string> tags,
                                                                  uint64_t now_ns) const {
  return adapter_.append_command(memories_code::kRetag, kCommandCapacity, [&](base::compact::Writer& w) {
    w.u64(id);
    write_tags(w, tags);
    w.u64(now_ns);
  });
}

base::Result<uint64_t, MirvanAdapterError> MemoriesAdapter::ingest_typed(uint8_t code, uint64_t id,
                                                                         uint64_t now_ns) const {
  return adapter_.append_command(code, kCommandCapacity, [&](base::compact::Writer& w) {
    w.u64(id);
    w.u64(now_ns);
  });
}

base::Result<uint64_t, MirvanAdapterError> MemoriesAdapter::pin(uint64_t id, uint64_t now_ns) const {
  return ingest_typed(memories_code::kPin, id, now_ns);
}

base::Result<uint64_t, MirvanAdapterError> MemoriesAdapter::unpin(uint64_t id, uint64_t now_ns) const {
  return ingest_typed(memories_code::kUnpin, id, now_ns);
}

base::Result<uint64_t, MirvanAdapterError> MemoriesAdapter::delete_(uint64_t id) const {
  return adapter_.append_command(memories_code::kDelete, kCommandCapacity,
                                 [&](base::compact::Writer& w) { w.u64(id); });
}

size_t MemoriesAdapter::count() const {
  std::shared_lock lk(adapter_.state()->mu);
  return adapter_.state()->value.memories.size();
}

ModelSnapshot MemoriesAdapter::snapshot() const {
  return detail::take_snapshot(adapter_, &encode_memories_state);
}

MemoriesWatcher MemoriesAdapter::watch() const {
  return MemoriesWatcher(adapter_.state(), adapter_.changes(), adapter_.runtime(), adapter_.user());
}

std::pair<MemoryList, MemoriesStream> MemoriesAdapter::snapshot_and_watch(MemoriesWatcher watcher) const {
  MemoriesFilterSpec spec = watcher.spec();
  if (!spec.order_by) spec.order_by = MemoriesOrderBy::IdAsc;
  MemoryList now;
  {
    std::shared_lock lk(adapter_.state()->mu);
    now = spec.execute(adapter_.state()->value);
  }
  MemoriesStream stream = watcher.start(now);
  return {std::move(now), std::move(stream)};
}

}  // namespace zav::mirvan
