#include "bus/blocking.h"

namespace zav::bus::detail {

AdapterError blocking_error(const rt::BlockOnError& e) {
  switch (e.kind) {
    case rt::BlockOnErrorKind::in_runtime:
      return AdapterError::fatal(std::string(kBlockedOnRuntimeThread));
    case rt::BlockOnErrorKind::cancelled:
      return AdapterError::fatal("the event-bus operation was cancelled: its runtime stopped");
    case rt::BlockOnErrorKind::panic:
      return AdapterError::fatal("the event-bus operation failed: " + e.message);
  }
  return AdapterError::fatal(e.message);
}

}  // namespace zav::bus::detail
