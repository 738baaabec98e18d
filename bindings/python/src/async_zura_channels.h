// Channels of the asyncio mesh class: the awaitable membership requests and
// publish, with the arguments checked at the call exactly as the blocking
// twins check them.
#pragma once

#include <pybind11/pybind11.h>

#include "async_zura.h"

namespace zav::python {

namespace py = pybind11;

// Adds subscribe_channel, unsubscribe_channel and publish.
void add_async_channel_methods(py::class_<PyAsyncZavZura>& c);

}  // namespace zav::python
