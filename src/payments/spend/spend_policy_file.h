// The paying caller's spend policy file: the operator's limits, the per-day
// reserved totals, the reservation each allowed quote holds and the quotes
// waiting for (or granted) an operator's approval. One compact JSON
// document shared by every paying process of the machine; read and changed
// only through the locked JSON file store.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "payments/amount.h"

namespace zav::payments {

// Whole UTC days since the Unix epoch.
inline constexpr uint64_t kNanosPerDay = 86'400'000'000'000ULL;
[[nodiscard]] constexpr uint64_t day_number(uint64_t now_ns) { return now_ns / kNanosPerDay; }

struct SpendLimits {
  std::optional<AtomicAmount> max_per_call;
  std::optional<AtomicAmount> max_per_day;
  std::vector<std::string> allowed_networks;  // CAIP-2
  std::vector<std::string> allowed_assets;    // CAIP-19, as the registry spells them

  static constexpr auto json_record() {
    namespace j = base::json;
    using D = SpendLimits;
    return j::record<D>("struct SpendLimits", j::opt("max_per_call", &D::max_per_call),
                        j::opt("max_per_day", &D::max_per_day),
                        j::with_default("allowed_networks", &D::allowed_networks),
                        j::with_default("allowed_assets", &D::allowed_assets));
  }
  friend bool operator==(const SpendLimits&, const SpendLimits&) = default;
};

enum class ApprovalState : uint8_t { Pending, Approved };
inline constexpr std::array<std::string_view, 2> kApprovalStateNames{"pending", "approved"};

struct ApprovalRecord {
  ApprovalState state = ApprovalState::Pending;
  std::string capability;
  std::string quote_b64;  // standard Base64 of the quote's canonical JSON

  static constexpr auto json_record();
  friend bool operator==(const ApprovalRecord&, const ApprovalRecord&) = default;
};

struct Reservation {
  uint64_t day = 0;
  std::string network;
  std::string asset;  // the requirements' own asset text
  AtomicAmount amount;
  uint32_t holders = 1;

  static constexpr auto json_record() {
    namespace j = base::json;
    using D = Reservation;
    return j::record<D>("struct Reservation", j::field("day", &D::day), j::field("network", &D::network),
                        j::field("asset", &D::asset), j::field("amount", &D::amount),
                        j::with_default("holders", &D::holders));
  }
  friend bool operator==(const Reservation&, const Reservation&) = default;
};

struct SpendPolicyFile {
  SpendLimits defaults;
  std::map<std::string, SpendLimits> per_capability;
  // Values are not read as amounts here: a damaged counter loads and is
  // refused only where it is used.
  std::map<std::string, std::string> counters;
  std::map<std::string, ApprovalRecord> approvals;
  std::map<std::string, Reservation> reservations;

  static constexpr auto json_record() {
    namespace j = base::json;
    using D = SpendPolicyFile;
    return j::record<D>("struct SpendPolicyFile", j::with_default("defaults", &D::defaults),
                        j::with_default("per_capability", &D::per_capability),
                        j::with_default("counters", &D::counters),
                        j::with_default("approvals", &D::approvals),
                        j::with_default("reservations", &D::reservations));
  }
  friend bool operator==(const SpendPolicyFile&, const SpendPolicyFile&) = default;
};

// "{day}|{network}|{asset}", nothing escaped.
[[nodiscard]] std::string counter_key(uint64_t day, std::string_view network, std::string_view asset);
// The day before the first "|": an optional "+", then ASCII digits fitting
// 64 bits, and nothing else.
[[nodiscard]] std::optional<uint64_t> counter_day(std::string_view key);

}  // namespace zav::payments

namespace zav::base::json {
template <>
struct Codec<payments::ApprovalState>
    : UnitEnumCodec<payments::ApprovalState, payments::kApprovalStateNames> {};
}  // namespace zav::base::json

namespace zav::payments {
constexpr auto ApprovalRecord::json_record() {
  namespace j = base::json;
  using D = ApprovalRecord;
  return j::record<D>("struct ApprovalRecord", j::field("state", &D::state),
                      j::with_default("capability", &D::capability),
                      j::with_default("quote_b64", &D::quote_b64));
}
}  // namespace zav::payments
