// The error of every daemon-host and registry operation.
#pragma once

#include <cstdint>
#include <string>

namespace zav::compute {

enum class DaemonErrorKind : uint8_t {
  ProcessFailed,   // "daemon process failed: {}"
  SnapshotFailed,  // "snapshot failed: {}"
  RestoreFailed,   // "restore failed: {}"
  NotFound,        // "daemon not found: {:#x}"
  Stale,           // "daemon {:#x} was swapped or unregistered concurrently; mutation did not land"
  // While the daemon is leaving this node, an event delivered here would be
  // applied to a state that is already on its way: the producer retries on
  // the target instead.
  Migrating,  // "daemon {:#x} is migrating; event not applied"
};

// Plain value type.
struct DaemonError {
  DaemonErrorKind kind{};
  std::string text;     // the payload of the three text variants
  uint64_t origin = 0;  // the payload of NotFound, Stale and Migrating

  [[nodiscard]] static DaemonError process_failed(std::string text);
  [[nodiscard]] static DaemonError snapshot_failed(std::string text);
  [[nodiscard]] static DaemonError restore_failed(std::string text);
  [[nodiscard]] static DaemonError not_found(uint64_t origin);
  [[nodiscard]] static DaemonError stale(uint64_t origin);
  [[nodiscard]] static DaemonError migrating(uint64_t origin);

  [[nodiscard]] std::string to_string() const;
  // The variant name with its payload in parentheses: `NotFound(42)`,
  // `ProcessFailed("x")`.
  [[nodiscard]] std::string debug_string() const;
  friend bool operator==(const DaemonError&, const DaemonError&) = default;
};

}  // namespace zav::compute
