// The compact binary form of a plan, the input of the result cache's
// fingerprint. Front to back, fields in declaration order:
//
//   node       operator index (one byte), the operator's fields with every
//              child node encoded in place, target_nodes (count, ids),
//              cost.bandwidth_bytes, cost.latency_ms
//   plan       root node, cost.bandwidth_bytes, cost.latency_ms
//   key mode   index; Field adds its path text
//   predicate  node count; per node its kind name as text, then its fields
//              (a tag key as axis index then key text, floats as 8 bytes
//              little-endian, child indices as u32); root index (u32)
//   lineage    origin, direction index, entry count, per entry origin,
//              depth (u32), tip_seq as an optional
//   reduction  kind index; Percentile adds the 8 bytes of p
//   window     TumblingSeq index 0, size
//   join       left, right, key mode, kind, strategy, watermark seconds
//              and nanoseconds
//
// `ExecutionPlan { root: AtRead { origin: 5, seq: 300 } }` is 00 05 AC 02 00
// 00 00 00 00. Nothing in the engine reads plans back; the decoder exists to
// check the encoding and refuses what the encoder would never write.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/compact_reader.h"
#include "base/compact_writer.h"
#include "ulbrin/plan.h"

namespace zav::ulbrin {

// The deepest operator nesting a decoded plan may have (the root is level 1).
inline constexpr uint32_t kMaxDecodedPlanDepth = 256;

[[nodiscard]] std::vector<uint8_t> encode_plan(const ExecutionPlan& plan);
void encode_plan(base::compact::Writer& w, const ExecutionPlan& plan);
void encode_node(base::compact::Writer& w, const OperatorNode& node);
void encode_predicate_wire(base::compact::Writer& w, const zura::PredicateWire& wire);

// A whole plan; bytes after it are refused.
[[nodiscard]] base::Result<ExecutionPlan, base::CompactError> decode_plan(
    std::span<const uint8_t> bytes);

}  // namespace zav::ulbrin
