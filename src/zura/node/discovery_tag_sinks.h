// ChainTagSink and HeatSink: how the replicated log tells the mesh which
// chains this node carries and how hot they are here. The node implements
// both by editing reserved tags of its baseline capability set and
// re-announcing it.
//
// Each operation yields success or the announcing error; nothing happens
// until the returned task is awaited. Implementations are safe for
// concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "bus/adapter_error.h"
#include "rt/task.h"

namespace zav::zura {

class ChainTagSink {
 public:
  virtual ~ChainTagSink() = default;
  virtual rt::Task<base::Result<void, bus::AdapterError>> announce_chain(uint64_t chain_id, uint64_t seq) = 0;
  virtual rt::Task<base::Result<void, bus::AdapterError>> withdraw_chain(uint64_t chain_id) = 0;
};

// One item of a heat batch: a ratio to publish, or none to withdraw.
struct HeatItem {
  uint64_t chain_id = 0;
  std::optional<double> ratio;
};

class HeatSink {
 public:
  virtual ~HeatSink() = default;
  virtual rt::Task<base::Result<void, bus::AdapterError>> announce_heat(uint64_t chain_id, double ratio) = 0;
  virtual rt::Task<base::Result<void, bus::AdapterError>> withdraw_heat(uint64_t chain_id) = 0;
  virtual rt::Task<base::Result<void, bus::AdapterError>> announce_heat_batch(std::vector<HeatItem> items) = 0;
};

}  // namespace zav::zura
