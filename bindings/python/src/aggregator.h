// The aggregator and fold-query clients group of the module.
#pragma once

#include "registry.h"

namespace zav::python {

void register_aggregator_clients(Registrar& r);

}  // namespace zav::python
