// AdapterError: the error of every adapter operation, and the error the bus
// reports for its own construction, flush and shutdown failures.
//
// Immutable value type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zav::bus {

enum class AdapterErrorKind : uint8_t {
  Transient,      // "transient error: {}": repeating may succeed
  Fatal,          // "fatal error: {}": repeating will not cure it
  Backpressure,   // "backend backpressure"
  Connection,     // "connection error: {}"
  Shutdown,       // "adapter is shut down"
  Serialization,  // "serialization error: {}" with the JSON error's text
};

struct AdapterError {
  AdapterErrorKind kind = AdapterErrorKind::Fatal;
  // The carried text; empty for Backpressure and Shutdown.
  std::string text;

  static AdapterError transient(std::string t) { return {AdapterErrorKind::Transient, std::move(t)}; }
  static AdapterError fatal(std::string t) { return {AdapterErrorKind::Fatal, std::move(t)}; }
  static AdapterError backpressure() { return {AdapterErrorKind::Backpressure, {}}; }
  static AdapterError connection(std::string t) { return {AdapterErrorKind::Connection, std::move(t)}; }
  static AdapterError shutdown() { return {AdapterErrorKind::Shutdown, {}}; }
  static AdapterError serialization(std::string t) {
    return {AdapterErrorKind::Serialization, std::move(t)};
  }

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const AdapterError&, const AdapterError&) = default;
};

}  // namespace zav::bus
