// The configuration an event bus is built from, its builder with the
// defaults, and the validation rules with their texts (first failure wins).
// The backend's own settings belong to the backend (bus/backends/ gathers
// them for the fronts).
//
// Plain value types; the builder is not thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/duration.h"
#include "base/error.h"

namespace zav::bus {

// Display text "invalid configuration: <detail>".
struct ConfigError {
  std::string detail;
  [[nodiscard]] std::string to_string() const { return "invalid configuration: " + detail; }
  friend bool operator==(const ConfigError&, const ConfigError&) = default;
};

// What a full ring does with a new event.
struct BackpressureMode {
  enum class Kind : uint8_t { DropNewest = 0, DropOldest = 1, FailProducer = 2, Sample = 3 };
  Kind kind = Kind::DropOldest;
  uint32_t rate = 0;  // Sample only

  static constexpr BackpressureMode drop_newest() { return {Kind::DropNewest, 0}; }
  static constexpr BackpressureMode drop_oldest() { return {Kind::DropOldest, 0}; }
  static constexpr BackpressureMode fail_producer() { return {Kind::FailProducer, 0}; }
  static constexpr BackpressureMode sample(uint32_t rate) { return {Kind::Sample, rate}; }
  friend bool operator==(const BackpressureMode&, const BackpressureMode&) = default;
};

struct BatchConfig {
  uint64_t min_size = 1000;
  uint64_t max_size = 10000;
  base::Duration max_delay = base::Duration::from_millis(10);
  bool adaptive = true;
  base::Duration velocity_window = base::Duration::from_millis(100);
};

inline constexpr uint64_t kMaxBatchSize = 1'000'000;

struct ScalingPolicy {
  base::Duration cooldown = base::Duration::from_secs(1);
  base::Duration scale_down_delay = base::Duration::from_secs(10);
  base::Duration metrics_window = base::Duration::from_millis(100);
  double fill_ratio_threshold = 0.7;
  double underutilized_threshold = 0.1;
  uint16_t min_shards = 1;
  uint16_t max_shards = 1;

  // The default policy for a bus of `num_shards` shards.
  static ScalingPolicy defaults(uint16_t num_shards) {
    ScalingPolicy p;
    p.max_shards = num_shards;
    return p;
  }
  [[nodiscard]] base::Result<void, ConfigError> validate() const;
};

struct EventBusConfig {
  uint16_t num_shards = 1;
  uint64_t ring_buffer_capacity = 1 << 20;
  BackpressureMode backpressure_mode = BackpressureMode::drop_oldest();
  BatchConfig batch;
  base::Duration adapter_timeout = base::Duration::from_secs(30);
  // How long a flush waits for delivery, and how long shutdown keeps
  // offering what is left to the adapter; the adapter time-out when absent.
  std::optional<base::Duration> delivery_timeout;
  uint32_t dispatch_retries = 0;
  std::optional<ScalingPolicy> scaling;
  std::optional<std::filesystem::path> producer_nonce_path;

  [[nodiscard]] base::Result<void, ConfigError> validate() const;
};

// The processors the system reports online, at most 65535; 1 when unknown.
[[nodiscard]] uint16_t default_num_shards();

class EventBusConfigBuilder {
 public:
  EventBusConfigBuilder& num_shards(uint16_t n) { num_shards_ = n; return *this; }
  EventBusConfigBuilder& ring_buffer_capacity(uint64_t n) { ring_buffer_capacity_ = n; return *this; }
  EventBusConfigBuilder& backpressure_mode(BackpressureMode m) { backpressure_mode_ = m; return *this; }
  EventBusConfigBuilder& batch(BatchConfig b) { batch_ = b; return *this; }
  EventBusConfigBuilder& adapter_timeout(base::Duration d) { adapter_timeout_ = d; return *this; }
  EventBusConfigBuilder& delivery_timeout(base::Duration d) { delivery_timeout_ = d; return *this; }
  EventBusConfigBuilder& dispatch_retries(uint32_t n) { dispatch_retries_ = n; return *this; }
  // The scaling setting: the default policy, none at all, or a given one.
  EventBusConfigBuilder& default_scaling() { scaling_ = Scaling::Default; return *this; }
  EventBusConfigBuilder& no_scaling() { scaling_ = Scaling::Disabled; return *this; }
  EventBusConfigBuilder& scaling(ScalingPolicy p) {
    scaling_ = Scaling::Given;
    policy_ = p;
    return *this;
  }
  EventBusConfigBuilder& producer_nonce_path(std::filesystem::path p) {
    producer_nonce_path_ = std::move(p);
    return *this;
  }

  // Consumes the settings: the builder is left empty.
  [[nodiscard]] base::Result<EventBusConfig, ConfigError> build();

 private:
  enum class Scaling : uint8_t { Unset, Default, Disabled, Given };

  std::optional<uint16_t> num_shards_;
  std::optional<uint64_t> ring_buffer_capacity_;
  std::optional<BackpressureMode> backpressure_mode_;
  std::optional<BatchConfig> batch_;
  std::optional<base::Duration> adapter_timeout_;
  std::optional<base::Duration> delivery_timeout_;
  std::optional<uint32_t> dispatch_retries_;
  Scaling scaling_ = Scaling::Unset;
  ScalingPolicy policy_;
  std::optional<std::filesystem::path> producer_nonce_path_;
};

}  // namespace zav::bus
