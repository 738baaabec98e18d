// ConsumerError: the error of a poll.
//
// Immutable value type.
#pragma once

#include <cstdint>
#include <string>

#include "bus/adapter_error.h"

namespace zav::bus {

enum class ConsumerErrorKind : uint8_t {
  Adapter,        // "adapter error: <adapter error text>"
  InvalidCursor,  // "invalid cursor: <text>"
  InvalidFilter,  // "invalid filter: <text>"
};

struct ConsumerError {
  ConsumerErrorKind kind = ConsumerErrorKind::InvalidCursor;
  std::string text;        // InvalidCursor, InvalidFilter
  AdapterError adapter{};  // Adapter

  static ConsumerError invalid_cursor(std::string t) { return {ConsumerErrorKind::InvalidCursor, std::move(t), {}}; }
  static ConsumerError invalid_filter(std::string t) { return {ConsumerErrorKind::InvalidFilter, std::move(t), {}}; }
  static ConsumerError from_adapter(AdapterError e) { return {ConsumerErrorKind::Adapter, {}, std::move(e)}; }

  [[nodiscard]] std::string to_string() const {
    switch (kind) {
      case ConsumerErrorKind::Adapter:
        return "adapter error: " + adapter.to_string();
      case ConsumerErrorKind::InvalidCursor:
        return "invalid cursor: " + text;
      case ConsumerErrorKind::InvalidFilter:
        return "invalid filter: " + text;
    }
    return text;
  }
  friend bool operator==(const ConsumerError&, const ConsumerError&) = default;
};

}  // namespace zav::bus
