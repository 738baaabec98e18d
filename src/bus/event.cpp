#include "bus/event.h"

#include <cmath>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text_utf8.h"
#include "base/xxh3.h"

namespace zav::bus {
namespace {

using base::JsonError;
using base::JsonErrorKind;
namespace json = base::json;

bool valid_utf8(std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  for (size_t i = 0; i < n;) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    size_t len = base::utf8_decode(p + i, n - i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

base::Result<void, JsonError> check(const json::Value& v, int depth) {
  auto refuse = [](std::string d) { return base::fail(JsonError{JsonErrorKind::Data, std::move(d)}); };
  if (const auto* s = v.as_string()) {
    if (!valid_utf8(*s)) return refuse("string is not valid UTF-8");
  } else if (const auto* f = v.as_f64()) {
    if (!std::isfinite(*f)) return refuse("float is not finite");
  } else if (const auto* a = v.as_array()) {
    if (depth == json::Reader::kMaxDepth) return refuse(std::string(json::kRecursionLimit));
    for (const auto& e : *a)
      if (auto r = check(e, depth + 1); !r) return r;
  } else if (const auto* o = v.as_object()) {
    if (depth == json::Reader::kMaxDepth) return refuse(std::string(json::kRecursionLimit));
    for (const auto& [k, e] : *o) {
      if (!valid_utf8(k)) return refuse("key is not valid UTF-8");
      if (auto r = check(e, depth + 1); !r) return r;
    }
  }
  return {};
}

}  // namespace

RawEvent RawEvent::from_bytes(base::Bytes bytes) {
  uint64_t h = base::xxh3_64(bytes.span());
  return RawEvent{std::move(bytes), h};
}

std::string IngestionError::to_string() const {
  switch (kind) {
    case IngestionErrorKind::Backpressure:
      return "backpressure: ring buffer full";
    case IngestionErrorKind::Sampled:
      return "event dropped due to sampling";
    case IngestionErrorKind::NoRoutableShard:
      return "event has no routable shard";
    case IngestionErrorKind::ShuttingDown:
      return "event bus is shutting down";
    case IngestionErrorKind::Serialization:
      return "serialization error: " + detail;
    case IngestionErrorKind::TooLarge:
      return "event too large: " + detail;
  }
  return detail;
}

base::Result<void, JsonError> write_event_json(const json::Value& value, std::string& out) {
  if (auto r = check(value, 0); !r) return r;
  json::write(value, out);
  return {};
}

}  // namespace zav::bus
