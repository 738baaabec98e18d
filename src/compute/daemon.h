// What a compute daemon implements: event processing, its own state
// snapshot and restore, and what it asks of the node that runs it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "compute/causal_event.h"
#include "compute/daemon_error.h"

namespace zav::zura {
struct CapabilityFilter;
struct CapabilitySet;
}  // namespace zav::zura

namespace zav::compute {

struct DaemonHealth {
  enum class Kind : uint8_t { Healthy, Degraded, Unhealthy };
  Kind kind = Kind::Healthy;
  std::string reason;  // Degraded only
};

struct DaemonControl {
  struct Shutdown {
    uint64_t grace_period_ms = 0;
  };
  struct DrainStart {
    uint64_t grace_period_ms = 0;
  };
  struct DrainFinish {};
  struct BackpressureOn {
    float level = 0;
  };
  struct BackpressureOff {};
  std::variant<Shutdown, DrainStart, DrainFinish, BackpressureOn, BackpressureOff> value;
};

// Not thread-safe: its host's registry serialises every call.
class ZuraDaemon {
 public:
  virtual ~ZuraDaemon() = default;
  [[nodiscard]] virtual std::string_view name() const = 0;
  // What a node must offer to run the daemon; empty by default.
  [[nodiscard]] virtual zura::CapabilityFilter requirements() const;
  [[nodiscard]] virtual zura::CapabilitySet required_capabilities() const;
  [[nodiscard]] virtual zura::CapabilitySet optional_capabilities() const;
  [[nodiscard]] virtual base::Result<std::vector<base::Bytes>, DaemonError> process(const CausalEvent& event) = 0;
  // The daemon's state; nothing for a daemon that keeps none.
  [[nodiscard]] virtual std::optional<base::Bytes> snapshot() const { return std::nullopt; }
  // Whether the daemon keeps its state outside its snapshot (no caller
  // relies on it yet).
  [[nodiscard]] virtual bool is_externally_persisted() const { return false; }
  [[nodiscard]] virtual base::Result<void, DaemonError> restore(base::Bytes state) = 0;
  [[nodiscard]] virtual DaemonHealth health() const { return {}; }
  [[nodiscard]] virtual float saturation() const { return 0.0f; }
  virtual void on_control(const DaemonControl& /*control*/) {}
};

struct DaemonHostConfig {
  uint64_t auto_snapshot_interval = 0;
  uint32_t max_log_entries = 10'000;
};

}  // namespace zav::compute
