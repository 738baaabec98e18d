#include "bus/config.h"

#include <unistd.h>

#include <cmath>
#include <string>

namespace zav::bus {
namespace {

base::Result<void, ConfigError> refuse(std::string detail) {
  return base::fail(ConfigError{std::move(detail)});
}

bool positive(base::Duration d) { return !d.is_zero(); }

}  // namespace

uint16_t default_num_shards() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n <= 0) return 1;
  return n > 65535 ? 65535 : static_cast<uint16_t>(n);
}

base::Result<void, ConfigError> ScalingPolicy::validate() const {
  if (!std::isfinite(fill_ratio_threshold))
    return refuse("fill_ratio_threshold must be finite (NaN/\u00b1inf rejected)");
  if (!(fill_ratio_threshold > 0.0 && fill_ratio_threshold <= 1.0))
    return refuse("fill_ratio_threshold must be in (0.0, 1.0]");
  if (!std::isfinite(underutilized_threshold))
    return refuse("underutilized_threshold must be finite (NaN/\u00b1inf rejected)");
  if (!(underutilized_threshold >= 0.0 && underutilized_threshold <= 1.0))
    return refuse("underutilized_threshold must be in [0.0, 1.0]");
  if (min_shards == 0) return refuse("min_shards must be > 0");
  if (max_shards < min_shards) return refuse("max_shards must be >= min_shards");
  if (!positive(cooldown)) return refuse("cooldown must be > 0");
  if (!positive(metrics_window)) return refuse("metrics_window must be > 0");
  if (!positive(scale_down_delay)) return refuse("scale_down_delay must be > 0");
  return {};
}

base::Result<void, ConfigError> EventBusConfig::validate() const {
  if (num_shards == 0) return refuse("num_shards must be > 0");
  if (ring_buffer_capacity == 0 || (ring_buffer_capacity & (ring_buffer_capacity - 1)) != 0)
    return refuse("ring_buffer_capacity must be a power of 2");
  if (ring_buffer_capacity < 1024) return refuse("ring_buffer_capacity must be >= 1024");
  if (!positive(adapter_timeout)) return refuse("adapter_timeout must be > 0");
  if (delivery_timeout && !positive(*delivery_timeout)) return refuse("delivery_timeout must be > 0");
  if (backpressure_mode.kind == BackpressureMode::Kind::Sample && backpressure_mode.rate == 0)
    return refuse("BackpressureMode::Sample.rate must be > 0");
  if (batch.min_size == 0) return refuse("min_size must be > 0");
  if (batch.max_size < batch.min_size) return refuse("max_size must be >= min_size");
  if (batch.max_size > kMaxBatchSize)
    return refuse("max_size must be <= " + std::to_string(kMaxBatchSize) +
                  " (hostile-config guard against `current_batch_size * 3 + target` overflow "
                  "in adaptive batching)");
  if (!positive(batch.max_delay)) return refuse("max_delay must be > 0");
  if (batch.adaptive && !positive(batch.velocity_window))
    return refuse("velocity_window must be > 0 when adaptive batching is enabled");
  if (scaling) {
    if (auto r = scaling->validate(); !r) return refuse("scaling policy: " + r.error().to_string());
  }
  return {};
}

base::Result<EventBusConfig, ConfigError> EventBusConfigBuilder::build() {
  EventBusConfig c;
  c.num_shards = num_shards_ ? *num_shards_ : default_num_shards();
  switch (scaling_) {
    case Scaling::Unset:
    case Scaling::Default:
      c.scaling = ScalingPolicy::defaults(c.num_shards);
      break;
    case Scaling::Disabled:
      c.scaling.reset();
      break;
    case Scaling::Given:
      c.scaling = policy_;
      break;
  }
  if (ring_buffer_capacity_) c.ring_buffer_capacity = *ring_buffer_capacity_;
  if (backpressure_mode_) c.backpressure_mode = *backpressure_mode_;
  if (batch_) c.batch = *batch_;
  if (adapter_timeout_) c.adapter_timeout = *adapter_timeout_;
  if (delivery_timeout_) c.delivery_timeout = *delivery_timeout_;
  if (dispatch_retries_) c.dispatch_retries = *dispatch_retries_;
  c.producer_nonce_path = std::move(producer_nonce_path_);
  *this = EventBusConfigBuilder();
  if (auto r = c.validate(); !r) return base::fail(std::move(r.error()));
  return c;
}

}  // namespace zav::bus
