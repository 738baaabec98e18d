#include "compute/daemon.h"

#include "zura/capability/capability_filter.h"
#include "zura/capability/capability_set.h"

namespace zav::compute {

zura::CapabilityFilter ZuraDaemon::requirements() const { return {}; }
zura::CapabilitySet ZuraDaemon::required_capabilities() const { return {}; }
zura::CapabilitySet ZuraDaemon::optional_capabilities() const { return {}; }

}  // namespace zav::compute
