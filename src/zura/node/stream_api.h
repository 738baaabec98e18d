// The value types of the node's outbound streams: how a stream is opened,
// the handle a caller sends with, and why a send did not go out.
//
// A handle is a plain value; it does not keep the stream alive. It stays
// valid while the peer's session holds a stream of the same id and epoch.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "zura/node/config.h"
#include "zura/transport/stream_state.h"

namespace zav::zura {

inline constexpr uint32_t DEFAULT_STREAM_WINDOW_BYTES = 65536;

// The reliability of a stream, and of a channel's publication streams.
enum class Reliability : uint8_t { FireAndForget = 0, Reliable = 1 };

[[nodiscard]] constexpr std::string_view reliability_text(Reliability r) noexcept {
  return r == Reliability::Reliable ? "reliable" : "fire_and_forget";
}

struct StreamConfig {
  uint32_t window_bytes = DEFAULT_STREAM_WINDOW_BYTES;  // 0: no credit accounting
  uint8_t fairness_weight = 1;                          // 0 counts as 1
  Reliability reliability = Reliability::FireAndForget;
  bool fair_scheduled = false;
  friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

struct StreamHandle {
  uint64_t peer_node_id = 0;
  uint64_t stream_id = 0;
  uint64_t epoch = 0;
  StreamConfig config{};  // as passed to this open; the first open's is in force
  friend bool operator==(const StreamHandle&, const StreamHandle&) = default;
};

struct StreamError {
  enum class Kind : uint8_t {
    Backpressure,  // nothing of the call was sent
    NotConnected,  // no peer entry, no stream, or another epoch
    Transport,     // below the stream layer, or credit never came back
    TooLarge,      // an event no packet or no window of the stream can carry; nothing was sent
  };
  Kind kind = Kind::Transport;
  std::string text;  // Transport and TooLarge only

  [[nodiscard]] static StreamError backpressure() { return {Kind::Backpressure, {}}; }
  [[nodiscard]] static StreamError not_connected() { return {Kind::NotConnected, {}}; }
  [[nodiscard]] static StreamError transport(std::string t) { return {Kind::Transport, std::move(t)}; }
  [[nodiscard]] static StreamError too_large(std::string t) { return {Kind::TooLarge, std::move(t)}; }
  [[nodiscard]] std::string display() const;
  friend bool operator==(const StreamError&, const StreamError&) = default;
};

}  // namespace zav::zura
