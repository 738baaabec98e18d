#include "zura/capability/placement.h"

namespace zav::zura {

IntentRegistry IntentRegistry::defaults() {
  using P = Predicate;
  const TagKey cpu_cores{TaxonomyAxis::Hardware, "cpu_cores"};
  const TagKey vram{TaxonomyAxis::Hardware, "gpu.vram_gb"};
  const Tag gpu = Tag::axis(TaxonomyAxis::Hardware, "gpu");
  IntentRegistry r;
  r.intents["cpu-bound"] = {RequiredCapability{P(P::NumericAtLeast{cpu_cores, 4.0})}};
  r.intents["inference"] = {RequiredCapability{gpu},
                            RequiredCapability{TagKey{TaxonomyAxis::Software, "model"}}};
  r.intents["ml-training"] = {RequiredCapability{gpu},
                              RequiredCapability{P(P::NumericAtLeast{vram, 24.0})}};
  r.intents["sensor-telemetry"] = {RequiredCapability{TaxonomyAxis::Devices}};
  return r;
}

}  // namespace zav::zura
