// The backends a front can name, and the one place that builds the adapter
// a configuration names: the Python class and the C interface build their
// bus through `create_bus`, so the bus itself knows no backend.
//
// Plain value types and free functions; the configuration holds key
// material and credentials: never print it.
#pragma once

#include <memory>
#include <variant>

#include "base/error.h"
#include "bus/config.h"
#include "bus/event_bus.h"
#include "bus/noop_adapter.h"
#include "bus/redis/redis_config.h"
#include "bus/zav/zav_adapter_config.h"

namespace zav::bus {

// The one backend a bus writes to.
using AdapterConfig = std::variant<NoopAdapterConfig, RedisAdapterConfig, ZavAdapterConfig>;

struct BusConfig {
  EventBusConfig bus;
  AdapterConfig adapter = NoopAdapterConfig{};

  // The bus's rules first, then the backend's, whose error is nested:
  // "redis adapter: invalid configuration: ...".
  [[nodiscard]] base::Result<void, ConfigError> validate() const;
};

// Builds (without any input or output) the adapter `config` names; a refusal
// is the backend's own constructor error.
[[nodiscard]] base::Result<std::unique_ptr<Adapter>, AdapterError> make_adapter(const AdapterConfig& config);

// Builds the adapter, then checks the whole configuration (Fatal "invalid
// configuration: ..."), then continues as `EventBus::create_with_adapter`.
// Must run on a runtime thread.
Task<base::Result<std::shared_ptr<EventBus>, AdapterError>> create_bus(BusConfig config);

}  // namespace zav::bus
