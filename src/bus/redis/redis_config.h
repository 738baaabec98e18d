// Settings of the Redis adapter (`RedisAdapter`, redis_adapter.h) and their
// validation rules with their texts.
//
// Plain value type. `url` may hold a password: never print it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "bus/config.h"

namespace zav::bus {

struct RedisAdapterConfig {
  std::string url;
  std::string prefix = "zav";
  uint64_t pipeline_size = 1000;
  std::optional<uint64_t> pool_size;
  base::Duration connect_timeout = base::Duration::from_secs(5);
  base::Duration command_timeout = base::Duration::from_secs(1);
  std::optional<uint64_t> max_stream_len;

  // The defaults above with the given URL.
  static RedisAdapterConfig from_url(std::string url) {
    RedisAdapterConfig c;
    c.url = std::move(url);
    return c;
  }
  [[nodiscard]] RedisAdapterConfig with_prefix(std::string_view prefix) && {
    this->prefix = std::string(prefix);
    return std::move(*this);
  }
  [[nodiscard]] base::Result<void, ConfigError> validate() const;
};

}  // namespace zav::bus
