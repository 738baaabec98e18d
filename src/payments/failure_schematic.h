// FailureSchematic: the structured record of a refused priced tool call:
// where it was stopped, why, who acts next and whether money moved. Written
// as one compact JSON object, keys in declared order, absent optionals left
// out, then the extra members in key order. Read back leniently: unknown
// top-level keys go to `extra`, unknown keys inside "recovery" are dropped;
// enumerated texts are not checked. Plain value type.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_error.h"
#include "base/json_record.h"
#include "base/json_value.h"

namespace zav::payments {

inline constexpr std::string_view kFailureTag = "zav.payment.failure@1";

struct Recovery {
  std::string class_;  // JSON "class"
  std::string actor;
  bool safe_to_retry = false;
  bool safe_to_requote = false;
  std::optional<std::string> next_action;

  static constexpr auto json_record() {
    namespace j = base::json;
    using D = Recovery;
    return j::record<D>("struct Recovery", j::field("class", &D::class_), j::field("actor", &D::actor),
                        j::field("safe_to_retry", &D::safe_to_retry),
                        j::field("safe_to_requote", &D::safe_to_requote),
                        j::opt("next_action", &D::next_action))
        .objects_only();
  }
  friend bool operator==(const Recovery&, const Recovery&) = default;
};

struct FailureSchematic {
  std::string object;
  std::string code;
  std::string stage;
  std::string reason;
  std::string message;
  bool retryable = false;
  Recovery recovery;
  bool handler_executed = false;
  std::string funds_moved;
  std::string prior_payment;
  std::optional<std::string> quote_id;
  std::optional<std::string> tool_id;
  base::json::Object extra;  // further top-level members, in key order

  // A priced tool served without a payment gate (fail-closed).
  [[nodiscard]] static FailureSchematic gate_missing(std::string tool_id);
  // A priced tool called without the quote header.
  [[nodiscard]] static FailureSchematic missing_quote(std::string tool_id);

  [[nodiscard]] std::string to_json() const;
  [[nodiscard]] static base::Result<FailureSchematic, base::JsonError> from_json(std::string_view bytes);

  static constexpr auto json_record() {
    namespace j = base::json;
    using D = FailureSchematic;
    return j::record<D>("struct FailureSchematic", j::field("object", &D::object),
                        j::field("code", &D::code), j::field("stage", &D::stage),
                        j::field("reason", &D::reason), j::field("message", &D::message),
                        j::field("retryable", &D::retryable), j::field("recovery", &D::recovery),
                        j::field("handler_executed", &D::handler_executed),
                        j::field("funds_moved", &D::funds_moved),
                        j::field("prior_payment", &D::prior_payment), j::opt("quote_id", &D::quote_id),
                        j::opt("tool_id", &D::tool_id))
        .keep_unknown(&D::extra)
        .objects_only();
  }
  friend bool operator==(const FailureSchematic&, const FailureSchematic&) = default;
};

// The longest beginning of `text` of at most `max_bytes` bytes that ends
// on a UTF-8 character boundary.
[[nodiscard]] std::string cut_at_char_boundary(std::string_view text, size_t max_bytes);

}  // namespace zav::payments
