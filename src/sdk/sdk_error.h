// SdkError: the error family of the SDK handle and the services built on
// it. Each kind renders a fixed text; kinds that carry text embed it.
//
// Immutable value type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bus/adapter_error.h"
#include "zura/channel/membership.h"

namespace zav::sdk {

enum class SdkErrorKind : uint8_t {
  Shutdown,         // "node has been shut down"
  Ingestion,        // "ingestion failed: {}"
  Sampled,          // "event dropped due to sampling"
  Unrouted,         // "event has no routable shard"
  Poll,             // "poll failed: {}"
  Adapter,          // "adapter error: {}"
  Serialization,    // "serialization error: {}"
  InvalidConfig,    // "invalid configuration: {}"
  ZuraUnavailable,  // "zura transport not available"
  Backpressure,     // "stream backpressure: queue full"
  NotConnected,     // "stream not connected"
  ChannelRejected,  // "channel membership rejected: None" / "...: Some(<reason>)"
};

struct SdkError {
  SdkErrorKind kind = SdkErrorKind::InvalidConfig;
  std::string text;                        // the kinds that carry text
  std::optional<zura::AckReason> reason;   // ChannelRejected

  [[nodiscard]] static SdkError invalid_config(std::string t) { return {SdkErrorKind::InvalidConfig, std::move(t), {}}; }
  [[nodiscard]] static SdkError serialization(std::string t) { return {SdkErrorKind::Serialization, std::move(t), {}}; }
  [[nodiscard]] static SdkError channel_rejected(std::optional<zura::AckReason> r) {
    return {SdkErrorKind::ChannelRejected, {}, r};
  }
  // The adapter error's own text, as "adapter error: <text>".
  [[nodiscard]] static SdkError from(const bus::AdapterError& e) { return {SdkErrorKind::Adapter, e.to_string(), {}}; }

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const SdkError&, const SdkError&) = default;
};

}  // namespace zav::sdk
