// IntentRegistry: placement intents (kinds of work) by name, each with the
// clauses a node must satisfy to host such work.
//
// A value type; not thread-safe.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "zura/capability/required_capability.h"

namespace zav::zura {

struct IntentRegistry {
  std::map<std::string, std::vector<RequiredCapability>, std::less<>> intents;

  // "cpu-bound", "inference", "ml-training" and "sensor-telemetry".
  [[nodiscard]] static IntentRegistry defaults();
};

}  // namespace zav::zura
