#include "bus/consumer/cursor.h"

#include "base/base64.h"
#include "base/decimal.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text_quote.h"

namespace zav::bus {
namespace {

// An optional "+" then one or more ASCII digits; false on overflow past `max`.
template <class U>
bool parse_unsigned(std::string_view s, U max, U& out) {
  auto v = base::parse_decimal<U>(s, max);
  if (v) out = *v;
  return v.has_value();
}

}  // namespace

std::optional<std::pair<uint64_t, uint64_t>> split_redis_id(std::string_view id) {
  size_t dash = id.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  uint64_t ms = 0, seq = 0;
  if (!parse_unsigned<uint64_t>(id.substr(0, dash), UINT64_MAX, ms)) return std::nullopt;
  if (!parse_unsigned<uint64_t>(id.substr(dash + 1), UINT64_MAX, seq)) return std::nullopt;
  return std::pair{ms, seq};
}

std::optional<unsigned __int128> parse_integer_id(std::string_view id) {
  unsigned __int128 v = 0;
  if (!parse_unsigned<unsigned __int128>(id, ~static_cast<unsigned __int128>(0), v)) return std::nullopt;
  return v;
}

IdForm id_form(std::string_view id) {
  if (split_redis_id(id)) return IdForm::Stream;
  if (parse_integer_id(id)) return IdForm::Integer;
  return IdForm::Other;
}

std::strong_ordering compare_stream_ids(std::string_view a, std::string_view b) {
  // Forms first (stream ids, then integers, then other texts), so that no
  // chain of comparisons across forms can go round in a circle; within a
  // form by its numbers; texts the numbers do not tell apart ("007" and "7")
  // by their bytes, so that only equal texts compare equal.
  auto sa = split_redis_id(a);
  auto sb = split_redis_id(b);
  if (sa || sb) {
    if (!sa || !sb) return sa ? std::strong_ordering::less : std::strong_ordering::greater;
    if (auto c = *sa <=> *sb; c != 0) return c;
    return a.compare(b) <=> 0;
  }
  auto ia = parse_integer_id(a);
  auto ib = parse_integer_id(b);
  if (ia || ib) {
    if (!ia || !ib) return ia ? std::strong_ordering::less : std::strong_ordering::greater;
    if (auto c = *ia <=> *ib; c != 0) return c;
  }
  return a.compare(b) <=> 0;
}

bool operator==(const CompositeCursor& a, const CompositeCursor& b) {
  if (a.positions_.size() != b.positions_.size()) return false;
  for (const auto& [shard, pos] : a.positions_) {
    auto it = b.positions_.find(shard);
    if (it == b.positions_.end() || *it->second != *pos) return false;
  }
  return true;
}

bool CompositeCursor::set_checked(uint16_t shard_id, std::shared_ptr<const std::string> id) {
  auto it = positions_.find(shard_id);
  if (it == positions_.end()) {
    positions_.emplace(shard_id, std::move(id));
    return true;
  }
  if (id_form(*it->second) != id_form(*id)) return false;
  it->second = std::move(id);
  return true;
}

base::Result<std::string, ConsumerError> CompositeCursor::encode() const {
  std::string json;
  json.push_back('{');
  bool first = true;
  for (const auto& [shard, pos] : positions_) {
    if (!first) json.push_back(',');
    first = false;
    json.push_back('"');
    json += std::to_string(shard);
    json += "\":";
    base::json::append_string(json, *pos);
  }
  json.push_back('}');
  return base::base64::encode(json);
}

base::Result<CompositeCursor, ConsumerError> CompositeCursor::decode(std::string_view text) {
  auto bytes = base::base64::decode(text);
  if (!bytes) return base::fail(ConsumerError::invalid_cursor(bytes.error().to_string()));
  std::string_view json(reinterpret_cast<const char*>(bytes->data()), bytes->size());

  namespace j = base::json;
  j::Reader r(json);
  std::map<std::string, std::string> entries;  // later keys win
  auto bad = [](const base::JsonError& e) { return base::fail(ConsumerError::invalid_cursor(e.to_string())); };
  if (auto ok = r.begin_object("a map"); !ok) return bad(ok.error());
  std::string key, value;
  for (;;) {
    auto more = r.next_key(key);
    if (!more) return bad(more.error());
    if (!*more) break;
    if (auto ok = r.colon(); !ok) return bad(ok.error());
    if (auto ok = r.read_string(value); !ok) return bad(ok.error());
    entries.insert_or_assign(key, value);
  }
  if (auto ok = r.finish(); !ok) return bad(ok.error());

  CompositeCursor c;
  for (auto& [k, pos] : entries) {
    uint32_t n = 0;
    if (!parse_unsigned<uint32_t>(k, 65535, n))
      return base::fail(ConsumerError::invalid_cursor("shard key " + base::quoted_form(k) + " is not a valid u16"));
    if (std::to_string(n) != k)
      return base::fail(ConsumerError::invalid_cursor("non-canonical shard key " + base::quoted_form(k) +
                                                      " (parses to " + std::to_string(n) +
                                                      ", canonical form is " + std::to_string(n) + ")"));
    c.positions_.emplace(static_cast<uint16_t>(n), std::make_shared<const std::string>(std::move(pos)));
  }
  return c;
}

}  // namespace zav::bus
