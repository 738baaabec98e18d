// Reading the memory model: MemoriesFilterSpec (every field optional; all
// given conditions must hold; tags compare whole, byte for byte; bounds
// inclusive), its evaluation, and MemoriesQuery, the one-off query built on
// an adapter's state.
//
// Results are lists of references to the state's immutable records: no
// record is copied, and none in a returned list ever changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "mirvan/adapter.h"
#include "mirvan/memories/memory.h"
#include "mirvan/needle.h"
#include "mirvan/order_by.h"

namespace zav::mirvan {

using MemoryList = std::vector<MemoryRef>;

struct MemoriesFilterSpec {
  // An empty set lets nothing pass.
  std::optional<absl::flat_hash_set<uint64_t>> ids;
  std::optional<std::string> source;
  std::optional<AsciiInsensitiveNeedle> content_contains;
  std::optional<std::string> tag;
  // An empty list sets no condition.
  std::optional<std::vector<std::string>> any_tag;
  std::optional<std::vector<std::string>> all_tags;
  std::optional<bool> pinned;
  std::optional<uint64_t> created_after_ns;
  std::optional<uint64_t> created_before_ns;
  std::optional<uint64_t> updated_after_ns;
  std::optional<uint64_t> updated_before_ns;
  // Unordered when absent (map order).
  std::optional<MemoriesOrderBy> order_by;
  // At most this many results, after ordering.
  std::optional<size_t> limit;

  // Tests in the order of the fields above, the text needle last.
  [[nodiscard]] bool matches(const Memory& memory) const;
  // Filter, then a stable sort by `order_by`, then `limit`.
  [[nodiscard]] MemoryList execute(const MemoriesState& state) const;
};

// Result lists are equal when they have the same length and equal memories
// (the same record, or all seven fields equal) at each position.
[[nodiscard]] bool same_memories(const MemoryList& a, const MemoryList& b);

// The setters of a filter, shared by queries and watchers.
template <class Derived>
class MemoriesFilterBuilder {
 public:
  Derived& ids(absl::flat_hash_set<uint64_t> v) { return set(spec_.ids, std::move(v)); }
  Derived& source(std::string v) { return set(spec_.source, std::move(v)); }
  // Lower-cased in full now; replaces an earlier needle.
  Derived& content_contains(std::string_view text) {
    return set(spec_.content_contains, AsciiInsensitiveNeedle::from(text));
  }
  Derived& tag(std::string v) { return set(spec_.tag, std::move(v)); }
  Derived& any_tag(std::vector<std::string> v) { return set(spec_.any_tag, std::move(v)); }
  Derived& all_tags(std::vector<std::string> v) { return set(spec_.all_tags, std::move(v)); }
  Derived& pinned(bool v) { return set(spec_.pinned, v); }
  Derived& created_after_ns(uint64_t v) { return set(spec_.created_after_ns, v); }
  Derived& created_before_ns(uint64_t v) { return set(spec_.created_before_ns, v); }
  Derived& updated_after_ns(uint64_t v) { return set(spec_.updated_after_ns, v); }
  Derived& updated_before_ns(uint64_t v) { return set(spec_.updated_before_ns, v); }
  Derived& order_by(MemoriesOrderBy v) { return set(spec_.order_by, v); }
  Derived& limit(size_t v) { return set(spec_.limit, v); }

  [[nodiscard]] const MemoriesFilterSpec& spec() const noexcept { return spec_; }

 protected:
  MemoriesFilterSpec spec_;

 private:
  template <class T, class V>
  Derived& set(std::optional<T>& field, V&& v) {
    field = std::forward<V>(v);
    return static_cast<Derived&>(*this);
  }
};

// A one-off query over an adapter's state; `execute` reads it under the
// state's shared lock. Not thread-safe as an object.
class MemoriesQuery : public MemoriesFilterBuilder<MemoriesQuery> {
 public:
  explicit MemoriesQuery(std::shared_ptr<const LockedState<MemoriesState>> state) : state_(std::move(state)) {}

  [[nodiscard]] MemoryList execute() const;

 private:
  std::shared_ptr<const LockedState<MemoriesState>> state_;
};

}  // namespace zav::mirvan
