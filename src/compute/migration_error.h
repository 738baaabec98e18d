// The vocabulary every migration component speaks: the phase of a
// migration, the error of every migration operation and the reason a
// MigrationFailed message carries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace zav::compute {

enum class MigrationPhase : uint8_t { Snapshot = 0, Transfer = 1, Restore = 2, Replay = 3, Cutover = 4, Complete = 5 };

// "Snapshot" .. "Complete".
[[nodiscard]] std::string_view phase_debug_name(MigrationPhase p) noexcept;
// "snapshot" .. "complete", as applications see them.
[[nodiscard]] std::string_view phase_name(MigrationPhase p) noexcept;

enum class MigrationErrorKind : uint8_t {
  DaemonNotFound,     // "daemon {:#x} not found"
  TargetUnavailable,  // "target node {:#x} unavailable"
  NoTargetAvailable,  // "no candidate node satisfies the daemon's capability requirements"
  StateFailed,        // "state operation failed: {}"
  AlreadyMigrating,   // "daemon {:#x} already migrating"
  WrongPhase,         // "wrong migration phase: expected {:?}, got {:?}"
  SnapshotTooLarge,   // "snapshot too large: {} bytes exceeds max {} bytes"
  BufferFull,         // "migration buffer full: {} events / {} bytes"
  WrongPeer,          // "migration {:#x}: peer {:#x} not the recorded principal {:#x}"
};

// Plain value type; the fields a kind does not use stay zero.
struct MigrationError {
  MigrationErrorKind kind{};
  uint64_t a = 0;  // origin, node, size, events, daemon_origin
  uint64_t b = 0;  // max, bytes, from
  uint64_t c = 0;  // expected (WrongPeer)
  MigrationPhase expected{};
  MigrationPhase got{};
  std::string text;

  [[nodiscard]] static MigrationError make(MigrationErrorKind k, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0) {
    MigrationError e;
    e.kind = k;
    e.a = a;
    e.b = b;
    e.c = c;
    return e;
  }
  [[nodiscard]] static MigrationError daemon_not_found(uint64_t origin) { return make(MigrationErrorKind::DaemonNotFound, origin); }
  [[nodiscard]] static MigrationError state_failed(std::string t) {
    MigrationError e = make(MigrationErrorKind::StateFailed);
    e.text = std::move(t);
    return e;
  }
  [[nodiscard]] static MigrationError already_migrating(uint64_t origin) {
    return make(MigrationErrorKind::AlreadyMigrating, origin);
  }
  [[nodiscard]] static MigrationError wrong_phase(MigrationPhase expected, MigrationPhase got) {
    MigrationError e = make(MigrationErrorKind::WrongPhase);
    e.expected = expected;
    e.got = got;
    return e;
  }
  [[nodiscard]] static MigrationError snapshot_too_large(uint64_t size, uint64_t max) {
    return make(MigrationErrorKind::SnapshotTooLarge, size, max);
  }
  [[nodiscard]] static MigrationError buffer_full(uint64_t events, uint64_t bytes) {
    return make(MigrationErrorKind::BufferFull, events, bytes);
  }
  [[nodiscard]] static MigrationError wrong_peer(uint64_t origin, uint64_t from, uint64_t expected) {
    return make(MigrationErrorKind::WrongPeer, origin, from, expected);
  }

  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] std::string debug_string() const;
  friend bool operator==(const MigrationError&, const MigrationError&) = default;
};

// Wire codes are the variant indexes.
struct MigrationFailureReason {
  struct NotReady {};
  struct FactoryNotFound {};
  struct ComputeNotSupported {};
  struct StateFailed {
    std::string text;
  };
  struct AlreadyMigrating {};
  struct IdentityTransportFailed {
    std::string text;
  };
  struct NotReadyTimeout {
    uint8_t attempts = 0;
  };
  using Value = std::variant<NotReady, FactoryNotFound, ComputeNotSupported, StateFailed, AlreadyMigrating,
                             IdentityTransportFailed, NotReadyTimeout>;
  Value value;

  [[nodiscard]] uint16_t code() const noexcept { return static_cast<uint16_t>(value.index()); }
  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] std::string debug_string() const;
  friend bool operator==(const MigrationFailureReason& x, const MigrationFailureReason& y) {
    return x.to_string() == y.to_string() && x.code() == y.code();
  }
};

}  // namespace zav::compute
