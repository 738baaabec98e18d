// The typed RPC codec: request and reply bodies as JSON. Writing is compact
// or two-space pretty; reading accepts any valid JSON of the expected shape
// with only whitespace after it. A byte vector travels as an array of
// integers 0 to 255 ("[1,2,3]").
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "sdk/pretty_json.h"
#include "sdk/sdk_error.h"

namespace zav::sdk {

enum class Codec : uint8_t { Compact, Pretty };

namespace codec {

// InvalidConfig "rpc codec encode: <writer message>" on failure (the writer
// fails on nothing the SDK sends; the path is kept for its text).
template <class T>
[[nodiscard]] base::Result<std::vector<uint8_t>, SdkError> encode(Codec c, const T& value) {
  std::string text = base::json::encode(value);
  if (c == Codec::Pretty) text = pretty_json(text);
  return std::vector<uint8_t>(text.begin(), text.end());
}

// InvalidConfig "rpc codec decode: <reader message with line and column>".
template <class T>
[[nodiscard]] base::Result<T, SdkError> decode(std::span<const uint8_t> bytes) {
  auto v = base::json::decode<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!v) return base::fail(SdkError::invalid_config("rpc codec decode: " + v.error().to_string()));
  return std::move(*v);
}

}  // namespace codec
}  // namespace zav::sdk
