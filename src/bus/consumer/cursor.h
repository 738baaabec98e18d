// CompositeCursor: the position of every shard a poll has read, and its text
// form, the opaque cursor a caller hands back to resume: standard padded
// Base64 of a compact JSON object from shard id (decimal) to position text,
// for example e30= for no positions.
//
// Also the three forms of an event id and their order: the stream-id form
// "<u64>-<u64>", the integer form (an unsigned decimal below 2^128) and any
// other text.
//
// Plain value type; copies share the immutable position texts.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "bus/consumer/consumer_error.h"

namespace zav::bus {

class CompositeCursor {
 public:
  using Positions = std::map<uint16_t, std::shared_ptr<const std::string>>;

  // Fails only in theory: no position map makes it fail.
  [[nodiscard]] base::Result<std::string, ConsumerError> encode() const;
  // InvalidCursor with the Base64 decoder's, the JSON reader's or the shard
  // key check's text.
  [[nodiscard]] static base::Result<CompositeCursor, ConsumerError> decode(std::string_view text);

  // Stores the position unless the shard already has one of another id
  // form; true when the shard's position is now `id`.
  bool set_checked(uint16_t shard_id, std::shared_ptr<const std::string> id);
  bool set_checked(uint16_t shard_id, std::string_view id) {
    return set_checked(shard_id, std::make_shared<const std::string>(id));
  }
  void set(uint16_t shard_id, std::shared_ptr<const std::string> id) { positions_[shard_id] = std::move(id); }
  void erase(uint16_t shard_id) { positions_.erase(shard_id); }

  // The shard's position, or null.
  [[nodiscard]] const std::shared_ptr<const std::string>* find(uint16_t shard_id) const {
    auto it = positions_.find(shard_id);
    return it == positions_.end() ? nullptr : &it->second;
  }
  [[nodiscard]] const Positions& positions() const { return positions_; }
  [[nodiscard]] size_t size() const { return positions_.size(); }

  // Same shards with equal position texts.
  friend bool operator==(const CompositeCursor& a, const CompositeCursor& b);

 private:
  Positions positions_;
};

enum class IdForm : uint8_t { Stream, Integer, Other };

// The two numbers of "<ms>-<seq>" split at the first "-", each an optional
// "+" and ASCII digits fitting a u64.
[[nodiscard]] std::optional<std::pair<uint64_t, uint64_t>> split_redis_id(std::string_view id);
// An optional "+" and ASCII digits, below 2^128.
[[nodiscard]] std::optional<unsigned __int128> parse_integer_id(std::string_view id);
[[nodiscard]] IdForm id_form(std::string_view id);
// A total order: stream ids before integers before other texts; stream ids
// by their numbers, integers by value, other texts by bytes; equal numbers
// by bytes.
[[nodiscard]] std::strong_ordering compare_stream_ids(std::string_view a, std::string_view b);

}  // namespace zav::bus
