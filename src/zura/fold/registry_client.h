// RegistryClient: the client side of the "aggregator.registry" service,
// through which aggregator nodes list, spawn and unregister their groups of
// aggregator replicas. Keeps no state between calls beyond its deadline.
//
// Safe for concurrent use: calls are independent and hold no lock across the
// round trip; the deadline is read when a call starts.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/compact_reader.h"
#include "base/duration.h"
#include "base/error.h"
#include "rt/asio.h"
#include "zura/fold/unary_caller.h"

namespace zav::zura {

inline constexpr std::string_view kRegistryService = "aggregator.registry";

struct SeedFingerprint {
  std::array<uint8_t, 8> bytes{};
  // 16 lower-case hex digits in byte order.
  [[nodiscard]] std::string to_hex() const;
  friend bool operator==(const SeedFingerprint&, const SeedFingerprint&) = default;
};

struct RegistryReplicaSummary {
  uint64_t generation = 0;
  bool healthy = false;
  std::optional<std::string> diagnostic;
  std::optional<uint64_t> placement_node_id;
  friend bool operator==(const RegistryReplicaSummary&, const RegistryReplicaSummary&) = default;
};

struct RegistryGroupSummary {
  std::string name;
  SeedFingerprint group_seed_fingerprint;
  uint32_t source_subnet = 0;  // the mesh subnet id
  std::vector<uint16_t> fold_kinds;
  std::vector<RegistryReplicaSummary> replicas;
  friend bool operator==(const RegistryGroupSummary&, const RegistryGroupSummary&) = default;
};

// The service's refusal; `text` is its long-form explanation, empty for the
// kinds that carry none.
struct RegistryRpcError {
  enum class Kind : uint8_t {
    DecodeFailed = 0,
    UnknownTemplate = 1,
    DuplicateGroupName = 2,
    SpawnRejected = 3,
    SpawnNotSupported = 4,
    UnknownGroup = 5,
    ScaleRejected = 6,
    ScaleNotSupported = 7,
    Unauthorized = 8,
  };
  Kind kind{};
  std::string text;

  [[nodiscard]] static bool carries_text(Kind kind);
  // The variant name, then the quoted text in parentheses where it has one.
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const RegistryRpcError&, const RegistryRpcError&) = default;
};

namespace registry {
struct List {};
struct Spawn {
  std::string template_name;
  std::string group_name;
  uint8_t replica_count = 0;
};
struct Unregister {
  std::string group_name;
};
// Laid out like Spawn; this client never sends it.
struct Scale {
  std::string template_name;
  std::string group_name;
  uint8_t replica_count = 0;
};

struct Groups {
  std::vector<RegistryGroupSummary> groups;
};
struct Spawned {
  RegistryGroupSummary group;
};
struct Unregistered {
  bool existed = false;
};
struct Scaled {
  RegistryGroupSummary group;
};
struct Error {
  RegistryRpcError error;
};
}  // namespace registry

using RegistryRequest = std::variant<registry::List, registry::Spawn, registry::Unregister, registry::Scale>;
using RegistryResponse =
    std::variant<registry::Groups, registry::Spawned, registry::Unregistered, registry::Scaled, registry::Error>;

[[nodiscard]] std::vector<uint8_t> encode_registry_request(const RegistryRequest& request);
// Bytes after a complete response are ignored.
[[nodiscard]] base::Result<RegistryResponse, base::CompactError> decode_registry_response(
    std::span<const uint8_t> body);
// The structural debug form, as in "Unregistered { existed: true }".
[[nodiscard]] std::string debug_string(const RegistryResponse& response);

enum class RegistryClientErrorKind : uint8_t { Transport, Codec, Remote };

struct RegistryClientError {
  RegistryClientErrorKind kind{};
  RpcError transport;       // Transport
  std::string codec;        // Codec: the decoder's text or "unexpected response for ..."
  RegistryRpcError remote;  // Remote

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const RegistryClientError&, const RegistryClientError&) = default;
};

class RegistryClient {
 public:
  template <class T>
  using Outcome = base::Result<T, RegistryClientError>;

  static constexpr base::Duration kDefaultDeadline = base::Duration::from_secs(3);

  explicit RegistryClient(std::shared_ptr<UnaryCaller> mesh);

  // Each is one round trip, never retried; the task holds what it needs, so
  // the client may go away before it completes.
  [[nodiscard]] rt::Task<Outcome<std::vector<RegistryGroupSummary>>> list(uint64_t target) const;
  [[nodiscard]] rt::Task<Outcome<RegistryGroupSummary>> spawn(uint64_t target, std::string template_name,
                                                              std::string group_name,
                                                              uint8_t replica_count) const;
  // Whether the group was registered.
  [[nodiscard]] rt::Task<Outcome<bool>> unregister(uint64_t target, std::string group_name) const;

  void set_deadline(base::Duration d) { deadline_ns_.store(d.as_nanos_saturating(), std::memory_order_relaxed); }
  [[nodiscard]] base::Duration deadline() const {
    return base::Duration::from_nanos(deadline_ns_.load(std::memory_order_relaxed));
  }

 private:
  std::shared_ptr<UnaryCaller> mesh_;
  std::atomic<uint64_t> deadline_ns_;
};

}  // namespace zav::zura
