// Publishing on a channel: the call's options, its report, and the error of
// one subscriber's delivery.
//
// A publication pushes its payloads over this node's own sessions to each
// subscriber the roster holds and the channel still admits; nothing of a
// publication outlives the call except what its filter and sends changed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "bus/adapter_error.h"
#include "zura/channel/channel_id.h"
#include "zura/node/stream_api.h"

namespace zav::zura {

enum class OnFailure : uint8_t { BestEffort = 0, FailFast = 1, Collect = 2 };

// "fire_and_forget", "reliable".
[[nodiscard]] std::optional<Reliability> parse_reliability(std::string_view text) noexcept;
// "best_effort", "fail_fast", "collect".
[[nodiscard]] std::optional<OnFailure> parse_on_failure(std::string_view text) noexcept;

// The bindings fill every field; there are no defaults here on purpose.
struct PublishConfig {
  ChannelId channel;
  Reliability reliability;
  OnFailure on_failure;
  uint32_t max_inflight;  // 0 behaves as 1
};

struct PublishReport {
  uint64_t attempted = 0;  // recipients left after filtering
  uint64_t delivered = 0;
  std::vector<std::pair<uint64_t, bus::AdapterError>> errors;  // in recipient order
};

// The subscriber has no peer entry.
struct NoSession {};
struct TryPublishError {
  std::variant<NoSession, bus::AdapterError> cause;
  [[nodiscard]] bool no_session() const noexcept { return std::holds_alternative<NoSession>(cause); }
};

// What one delivery costs in stream credit: header and tag plus each
// payload with its length prefix, saturating at u32.
[[nodiscard]] uint32_t publish_credit(std::span<const base::Bytes> payloads) noexcept;

}  // namespace zav::zura
