#include "mirvan/memories/fold.h"

#include <utility>

#include "mirvan/event_meta.h"

namespace zav::mirvan {

namespace {

using base::CompactError;
using base::compact::Reader;
template <class T>
using R = base::Result<T, CompactError>;

pelox::PeloxError undecodable(const CompactError& e) { return pelox::PeloxError::decode(e.to_string()); }

// Reserves only what the input could hold, never what the count claims.
R<std::vector<std::string>> read_tags(Reader& r) { return r.seq(&Reader::str); }

struct Stored {
  uint64_t id;
  std::string content;
  std::vector<std::string> tags;
  std::string source;
  uint64_t now_ns;
};

R<Stored> read_stored(Reader& r) {
  auto id = r.u64();
  if (!id) return base::fail(id.error());
  auto content = r.str();
  if (!content) return base::fail(content.error());
  auto tags = read_tags(r);
  if (!tags) return base::fail(tags.error());
  auto source = r.str();
  if (!source) return base::fail(source.error());
  auto now = r.u64();
  if (!now) return base::fail(now.error());
  return Stored{*id, std::move(*content), std::move(*tags), std::move(*source), *now};
}

// Replaces the record under `id`, if there is one, by a changed copy:
// records others hold are never written to.
template <class Change>
void change(MemoriesState& state, uint64_t id, Change&& fn) {
  auto it = state.memories.find(id);
  if (it == state.memories.end()) return;
  auto fresh = std::make_shared<Memory>(*it->second);
  fn(*fresh);
  it->second = std::move(fresh);
}

}  // namespace

base::Result<void, pelox::PeloxError> MemoriesFold::apply(const pelox::PeloxEvent& event, MemoriesState& state) {
  auto meta = check_event("memories", event);
  if (!meta) return base::fail(std::move(meta.error()));
  Reader r(event.payload.span().subspan(kEventMetaSize));
  switch (meta->dispatch) {
    case memories_code::kStore: {
      auto b = read_stored(r);
      if (!b) return base::fail(undecodable(b.error()));
      auto fresh = std::make_shared<Memory>();
      fresh->id = b->id;
      fresh->content = std::move(b->content);
      fresh->tags = std::move(b->tags);
      fresh->source = std::move(b->source);
      fresh->updated_ns = b->now_ns;
      auto& slot = state.memories[b->id];
      fresh->created_ns = slot ? slot->created_ns : b->now_ns;
      fresh->pinned = slot && slot->pinned;
      slot = std::move(fresh);
      return {};
    }
    case memories_code::kRetag: {
      auto id = r.u64();
      if (!id) return base::fail(undecodable(id.error()));
      auto tags = read_tags(r);
      if (!tags) return base::fail(undecodable(tags.error()));
      auto now = r.u64();
      if (!now) return base::fail(undecodable(now.error()));
      change(state, *id, [&](Memory& m) {
        m.tags = std::move(*tags);
        m.updated_ns = *now;
      });
      return {};
    }
    case memories_code::kPin:
    case memories_code::kUnpin: {
      auto id = r.u64();
      if (!id) return base::fail(undecodable(id.error()));
      auto now = r.u64();
      if (!now) return base::fail(undecodable(now.error()));
      const bool pinned = meta->dispatch == memories_code::kPin;
      change(state, *id, [&](Memory& m) {
        m.pinned = pinned;
        m.updated_ns = *now;
      });
      return {};
    }
    case memories_code::kDelete: {
      auto id = r.u64();
      if (!id) return base::fail(undecodable(id.error()));
      state.memories.erase(*id);
      return {};
    }
    default:
      return {};
  }
}

void encode_memories_state(base::compact::Writer& w, const MemoriesState& state) {
  w.usize(state.memories.size());
  for (const auto& [key, m] : state.memories) {
    w.u64(key);
    w.u64(m->id);
    w.str(m->content);
    w.seq(m->tags, [](base::compact::Writer& out, const std::string& t) { out.str(t); });
    w.str(m->source);
    w.u64(m->created_ns);
    w.u64(m->updated_ns);
    w.boolean(m->pinned);
  }
}

base::Result<MemoriesState, CompactError> decode_memories_state(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  MemoriesState state;
  auto n = r.seq_each([&state](Reader& in, size_t) -> R<void> {
    auto key = in.u64();
    if (!key) return base::fail(key.error());
    auto m = std::make_shared<Memory>();
    auto id = in.u64();
    if (!id) return base::fail(id.error());
    m->id = *id;
    auto content = in.str();
    if (!content) return base::fail(content.error());
    m->content = std::move(*content);
    auto tags = read_tags(in);
    if (!tags) return base::fail(tags.error());
    m->tags = std::move(*tags);
    auto source = in.str();
    if (!source) return base::fail(source.error());
    m->source = std::move(*source);
    auto created = in.u64();
    if (!created) return base::fail(created.error());
    m->created_ns = *created;
    auto updated = in.u64();
    if (!updated) return base::fail(updated.error());
    m->updated_ns = *updated;
    auto pinned = in.boolean();
    if (!pinned) return base::fail(pinned.error());
    m->pinned = *pinned;
    state.memories.insert_or_assign(*key, std::move(m));
    return {};
  });
  if (!n) return base::fail(n.error());
  return state;
}

}  // namespace zav::mirvan
