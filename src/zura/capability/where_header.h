// The "zav-where" request header: a predicate as the compact JSON of its
// wire form (always the post-order `to_wire` writes), at most 4096 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zura/capability/predicate_wire.h"

namespace zav::zura {

inline constexpr std::string_view kWhereHeaderName = "zav-where";
inline constexpr size_t kMaxWhereHeaderBytes = 4096;

struct WhereHeader {
  std::string_view name = kWhereHeaderName;
  std::vector<uint8_t> value;
};

enum class PredicateRpcEncodeErrorKind : uint8_t {
  Json,     // the JSON writer failed (a non-finite float)
  TooLong,  // the text is longer than kMaxWhereHeaderBytes
};

struct PredicateRpcEncodeError {
  PredicateRpcEncodeErrorKind kind = PredicateRpcEncodeErrorKind::Json;
  PredicateWireWriteError json;  // Json
  size_t len = 0;                // TooLong: the encoded length
  size_t limit = kMaxWhereHeaderBytes;

  // "predicate JSON encoding failed: <writer error>" /
  // "encoded predicate is 4097 bytes, over the limit of 4096"
  [[nodiscard]] std::string to_string() const;
};

}  // namespace zav::zura
