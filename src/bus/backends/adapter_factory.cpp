#include "bus/backends/adapter_factory.h"

#include "bus/redis/redis_adapter.h"
#include "bus/zav/zav_adapter.h"

namespace zav::bus {

base::Result<void, ConfigError> BusConfig::validate() const {
  if (auto r = bus.validate(); !r) return r;
  if (const auto* redis = std::get_if<RedisAdapterConfig>(&adapter)) {
    if (auto r = redis->validate(); !r) return base::fail(ConfigError{"redis adapter: " + r.error().to_string()});
  }
  return {};
}

base::Result<std::unique_ptr<Adapter>, AdapterError> make_adapter(const AdapterConfig& config) {
  if (std::holds_alternative<NoopAdapterConfig>(config)) return std::unique_ptr<Adapter>(new NoopAdapter());
  if (const auto* redis = std::get_if<RedisAdapterConfig>(&config)) {
    auto a = RedisAdapter::create(*redis);
    if (!a) return base::fail(std::move(a.error()));
    return std::unique_ptr<Adapter>(std::move(*a));
  }
  auto a = ZavAdapter::create(std::get<ZavAdapterConfig>(config));
  if (!a) return base::fail(std::move(a.error()));
  return std::unique_ptr<Adapter>(std::move(*a));
}

Task<base::Result<std::shared_ptr<EventBus>, AdapterError>> create_bus(BusConfig config) {
  auto adapter = make_adapter(config.adapter);
  if (!adapter) co_return base::fail(std::move(adapter.error()));
  // The backend's settings are checked once its adapter exists, after the
  // bus's own, so that the first failure is the one the bus rules name.
  if (auto v = config.validate(); !v) co_return base::fail(AdapterError::fatal(v.error().to_string()));
  co_return co_await EventBus::create_with_adapter(std::move(config.bus), std::move(*adapter));
}

}  // namespace zav::bus
