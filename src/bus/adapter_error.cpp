#include "bus/adapter_error.h"

namespace zav::bus {

std::string AdapterError::to_string() const {
  switch (kind) {
    case AdapterErrorKind::Transient:
      return "transient error: " + text;
    case AdapterErrorKind::Fatal:
      return "fatal error: " + text;
    case AdapterErrorKind::Backpressure:
      return "backend backpressure";
    case AdapterErrorKind::Connection:
      return "connection error: " + text;
    case AdapterErrorKind::Shutdown:
      return "adapter is shut down";
    case AdapterErrorKind::Serialization:
      return "serialization error: " + text;
  }
  return text;
}

}  // namespace zav::bus
