// Ordering of inbound event ids ("<number>:<index>") against a poll cursor.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace zav::bus::zav_detail {

// Both halves of "A:B" as unsigned 64-bit decimals (each may carry one
// leading "+"); nothing for any other text.
[[nodiscard]] std::optional<std::pair<uint64_t, uint64_t>> parse_id(std::string_view text);

// Whether `id` comes after `cursor`: numerically when both parse, byte-wise
// otherwise.
[[nodiscard]] bool event_id_gt(std::string_view id, std::string_view cursor);

}  // namespace zav::bus::zav_detail
