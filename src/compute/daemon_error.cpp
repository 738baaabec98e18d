#include "compute/daemon_error.h"

#include <fmt/format.h>

#include "base/text_quote.h"

namespace zav::compute {

DaemonError DaemonError::process_failed(std::string text) { return {DaemonErrorKind::ProcessFailed, std::move(text), 0}; }
DaemonError DaemonError::snapshot_failed(std::string text) {
  return {DaemonErrorKind::SnapshotFailed, std::move(text), 0};
}
DaemonError DaemonError::restore_failed(std::string text) { return {DaemonErrorKind::RestoreFailed, std::move(text), 0}; }
DaemonError DaemonError::not_found(uint64_t origin) { return {DaemonErrorKind::NotFound, {}, origin}; }
DaemonError DaemonError::stale(uint64_t origin) { return {DaemonErrorKind::Stale, {}, origin}; }
DaemonError DaemonError::migrating(uint64_t origin) { return {DaemonErrorKind::Migrating, {}, origin}; }

std::string DaemonError::to_string() const {
  switch (kind) {
    case DaemonErrorKind::ProcessFailed: return "daemon process failed: " + text;
    case DaemonErrorKind::SnapshotFailed: return "snapshot failed: " + text;
    case DaemonErrorKind::RestoreFailed: return "restore failed: " + text;
    case DaemonErrorKind::NotFound: return fmt::format("daemon not found: {:#x}", origin);
    case DaemonErrorKind::Stale:
      return fmt::format("daemon {:#x} was swapped or unregistered concurrently; mutation did not land", origin);
    case DaemonErrorKind::Migrating: return fmt::format("daemon {:#x} is migrating; event not applied", origin);
  }
  return {};
}

std::string DaemonError::debug_string() const {
  switch (kind) {
    case DaemonErrorKind::ProcessFailed: return "ProcessFailed(" + base::quoted_form(text) + ")";
    case DaemonErrorKind::SnapshotFailed: return "SnapshotFailed(" + base::quoted_form(text) + ")";
    case DaemonErrorKind::RestoreFailed: return "RestoreFailed(" + base::quoted_form(text) + ")";
    case DaemonErrorKind::NotFound: return fmt::format("NotFound({})", origin);
    case DaemonErrorKind::Stale: return fmt::format("Stale({})", origin);
    case DaemonErrorKind::Migrating: return fmt::format("Migrating({})", origin);
  }
  return {};
}

}  // namespace zav::compute
