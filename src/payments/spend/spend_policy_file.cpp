#include "payments/spend/spend_policy_file.h"

#include <fmt/format.h>

namespace zav::payments {

std::string counter_key(uint64_t day, std::string_view network, std::string_view asset) {
  return fmt::format("{}|{}|{}", day, network, asset);
}

std::optional<uint64_t> counter_day(std::string_view key) {
  std::string_view digits = key.substr(0, key.find('|'));
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace zav::payments
