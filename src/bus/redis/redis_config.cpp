#include "bus/redis/redis_config.h"

namespace zav::bus {

base::Result<void, ConfigError> RedisAdapterConfig::validate() const {
  auto refuse = [](std::string detail) { return base::fail(ConfigError{std::move(detail)}); };
  if (url.empty()) return refuse("redis url must be non-empty");
  if (pipeline_size == 0) return refuse("redis pipeline_size must be > 0");
  if (connect_timeout.is_zero()) return refuse("redis connect_timeout must be > 0");
  if (command_timeout.is_zero()) return refuse("redis command_timeout must be > 0");
  return {};
}

}  // namespace zav::bus
