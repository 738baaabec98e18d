#include "compute/migration_error.h"

#include <fmt/format.h>

#include "base/text_quote.h"

namespace zav::compute {

std::string_view phase_debug_name(MigrationPhase p) noexcept {
  switch (p) {
    case MigrationPhase::Snapshot: return "Snapshot";
    case MigrationPhase::Transfer: return "Transfer";
    case MigrationPhase::Restore: return "Restore";
    case MigrationPhase::Replay: return "Replay";
    case MigrationPhase::Cutover: return "Cutover";
    case MigrationPhase::Complete: return "Complete";
  }
  return "?";
}

std::string_view phase_name(MigrationPhase p) noexcept {
  switch (p) {
    case MigrationPhase::Snapshot: return "snapshot";
    case MigrationPhase::Transfer: return "transfer";
    case MigrationPhase::Restore: return "restore";
    case MigrationPhase::Replay: return "replay";
    case MigrationPhase::Cutover: return "cutover";
    case MigrationPhase::Complete: return "complete";
  }
  return "?";
}

std::string MigrationError::to_string() const {
  switch (kind) {
    case MigrationErrorKind::DaemonNotFound: return fmt::format("daemon {:#x} not found", a);
    case MigrationErrorKind::TargetUnavailable: return fmt::format("target node {:#x} unavailable", a);
    case MigrationErrorKind::NoTargetAvailable:
      return "no candidate node satisfies the daemon's capability requirements";
    case MigrationErrorKind::StateFailed: return "state operation failed: " + text;
    case MigrationErrorKind::AlreadyMigrating: return fmt::format("daemon {:#x} already migrating", a);
    case MigrationErrorKind::WrongPhase:
      return fmt::format("wrong migration phase: expected {}, got {}", phase_debug_name(expected),
                         phase_debug_name(got));
    case MigrationErrorKind::SnapshotTooLarge: return fmt::format("snapshot too large: {} bytes exceeds max {} bytes", a, b);
    case MigrationErrorKind::BufferFull: return fmt::format("migration buffer full: {} events / {} bytes", a, b);
    case MigrationErrorKind::WrongPeer:
      return fmt::format("migration {:#x}: peer {:#x} not the recorded principal {:#x}", a, b, c);
  }
  return {};
}

std::string MigrationError::debug_string() const {
  switch (kind) {
    case MigrationErrorKind::DaemonNotFound: return fmt::format("DaemonNotFound({})", a);
    case MigrationErrorKind::TargetUnavailable: return fmt::format("TargetUnavailable({})", a);
    case MigrationErrorKind::NoTargetAvailable: return "NoTargetAvailable";
    case MigrationErrorKind::StateFailed: return "StateFailed(" + base::quoted_form(text) + ")";
    case MigrationErrorKind::AlreadyMigrating: return fmt::format("AlreadyMigrating({})", a);
    case MigrationErrorKind::WrongPhase:
      return fmt::format("WrongPhase {{ expected: {}, got: {} }}", phase_debug_name(expected), phase_debug_name(got));
    case MigrationErrorKind::SnapshotTooLarge: return fmt::format("SnapshotTooLarge {{ size: {}, max: {} }}", a, b);
    case MigrationErrorKind::BufferFull: return fmt::format("BufferFull {{ events: {}, bytes: {} }}", a, b);
    case MigrationErrorKind::WrongPeer:
      return fmt::format("WrongPeer {{ daemon_origin: {}, from: {}, expected: {} }}", a, b, c);
  }
  return {};
}

std::string MigrationFailureReason::to_string() const {
  struct V {
    std::string operator()(const NotReady&) const { return "target runtime not ready yet"; }
    std::string operator()(const FactoryNotFound&) const { return "no factory registered on target for this daemon"; }
    std::string operator()(const ComputeNotSupported&) const { return "target does not run a compute runtime"; }
    std::string operator()(const StateFailed& s) const { return "state failed: " + s.text; }
    std::string operator()(const AlreadyMigrating&) const { return "daemon is already migrating"; }
    std::string operator()(const IdentityTransportFailed& s) const {
      return "identity envelope transport failed: " + s.text;
    }
    std::string operator()(const NotReadyTimeout& t) const {
      return fmt::format("source gave up after {} NotReady retries", t.attempts);
    }
  };
  return std::visit(V{}, value);
}

std::string MigrationFailureReason::debug_string() const {
  struct V {
    std::string operator()(const NotReady&) const { return "NotReady"; }
    std::string operator()(const FactoryNotFound&) const { return "FactoryNotFound"; }
    std::string operator()(const ComputeNotSupported&) const { return "ComputeNotSupported"; }
    std::string operator()(const StateFailed& s) const { return "StateFailed(" + base::quoted_form(s.text) + ")"; }
    std::string operator()(const AlreadyMigrating&) const { return "AlreadyMigrating"; }
    std::string operator()(const IdentityTransportFailed& s) const {
      return "IdentityTransportFailed(" + base::quoted_form(s.text) + ")";
    }
    std::string operator()(const NotReadyTimeout& t) const {
      return fmt::format("NotReadyTimeout {{ attempts: {} }}", t.attempts);
    }
  };
  return std::visit(V{}, value);
}

}  // namespace zav::compute
