#include "bus/zav/event_id.h"

#include "base/decimal.h"

namespace zav::bus::zav_detail {
namespace {

std::optional<uint64_t> parse_u64(std::string_view s) { return base::parse_decimal<uint64_t>(s); }

}  // namespace

std::optional<std::pair<uint64_t, uint64_t>> parse_id(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto a = parse_u64(text.substr(0, colon));
  auto b = parse_u64(text.substr(colon + 1));
  if (!a || !b) return std::nullopt;
  return std::pair{*a, *b};
}

bool event_id_gt(std::string_view id, std::string_view cursor) {
  auto a = parse_id(id);
  auto b = parse_id(cursor);
  if (a && b) return *a > *b;
  return id > cursor;
}

}  // namespace zav::bus::zav_detail
