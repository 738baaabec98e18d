// The return codes of each C family, one enum per family. Exports return
// them as int32_t through `code()`; zav.h lists the same values beside the
// functions.
#pragma once

#include <cstdint>
#include <type_traits>

namespace zav::ffi {

template <class E>
  requires std::is_enum_v<E>
[[nodiscard]] constexpr int32_t code(E e) noexcept {
  return static_cast<int32_t>(e);
}

// The bus handle, ingest, poll and statistics.
enum class BusCode : int32_t {
  Ok = 0,
  NullArgument = -1,
  NotUtf8 = -2,
  Invalid = -3,  // not the JSON required, or a length beyond a signed size
  Refused = -5,
  PollFailed = -6,
  BufferTooSmall = -7,
  Closed = -8,
  TooLarge = -9,  // a count or length beyond int32_t, or a poll limit too large
  CursorHasNul = -11,
  Failed = -99,
};

// The Redis dedup set; the shard group uses -1 alone.
enum class DedupCode : int32_t {
  Seen = 1,
  New = 0,
  NullOrReleased = -1,
  NotUtf8 = -2,
};

// Predicate evaluation, redaction and capability validation.
enum class PredicateCode : int32_t {
  Holds = 1,
  Ok = 0,
  NullArgument = -1,
  NotUtf8 = -2,
  Invalid = -3,
};

// The mesh and identity family.
enum class MeshCode : int32_t {
  Ok = 0,
  NullArgument = -1,
  NotUtf8 = -2,
  Invalid = -3,
  Closed = -8,
  ForeignStream = -10,  // a stream handle used with another node's handle
  BadScope = -12,       // a scope document naming no known kind, or lacking its tenant or region
  Unrepresentable = -99,
  BadNodeConfig = -110,
  ConnectFailed = -111,  // also a malformed peer address or key
  Backpressure = -112,
  NotConnected = -113,
  NodeFailed = -114,
  ChannelRefused = -115,
  Unauthorized = -116,
  BadIdentityInput = -120,
  BadToken = -121,
  BadSignature = -122,
  Expired = -123,
  NotYetValid = -124,
  DelegationExhausted = -125,
  DelegationNotAllowed = -126,
  NotAuthorized = -127,
  AnnounceFailed = -128,
  BadIsland = -140,  // island criteria or an island record that does not read
};

// zav_register_channel reports every failure alike.
inline constexpr int32_t kRegisterChannelFailed = 99;
// The state family: the log, the task, memory and workflow stores, the
// trigger engine and the database bundle.
enum class StateCode : int32_t {
  Ok = 0,
  TimedOut = 1,
  Ended = 2,
  NullArgument = -1,
  NotUtf8 = -2,
  Invalid = -3,  // not the JSON required, or a length beyond a signed size
  Released = -8,
  Unrepresentable = -99,
  AdapterFailed = -101,
  BundleFailed = -102,
  LogFailed = -103,
  WrongOrigin = -104,
  WaitQueueFull = -105,
  FoldStopped = -106,
};

}  // namespace zav::ffi
