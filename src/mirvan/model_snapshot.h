// ModelSnapshot: what a model's `snapshot()` returns and its open from a
// snapshot takes back. `state_bytes` is the per-origin counter (varint),
// then the encoded model state as a length-prefixed byte string; `last_seq`
// the adapter's applied_through when the state was encoded, absent when
// nothing had been applied. Entries of the model's hash tables follow their
// iteration order, so equal states need not give equal bytes.
//
// Plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace zav::mirvan {

struct ModelSnapshot {
  std::vector<uint8_t> state_bytes;
  std::optional<uint64_t> last_seq;

  friend bool operator==(const ModelSnapshot&, const ModelSnapshot&) = default;
};

}  // namespace zav::mirvan
