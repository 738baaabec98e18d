// `_zav._testing`: hooks for the module's own tests of the awaitable bridge
// and of argument conversion. Not listed in __all__ and not for users.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "bridge.h"
#include "convert.h"
#include "exceptions.h"
#include "groups.h"
#include "registry.h"
#include "rt/detail/asio.h"

namespace zav::python {
namespace {

// What a core task reports about itself. Safe for concurrent use.
struct ProbeState {
  std::atomic<bool> started{false};
  std::atomic<bool> completed{false};
  std::atomic<bool> stopped{false};  // its frame is gone: finished or aborted
};

struct Probe {
  std::shared_ptr<ProbeState> state = std::make_shared<ProbeState>();
};

struct FrameGuard {
  std::shared_ptr<ProbeState> probe;
  ~FrameGuard() {
    if (probe) probe->stopped = true;
  }
};

rt::Task<void> sleep_for(uint64_t ms) {
  rt::SteadyTimer timer(co_await rt::this_task::executor);
  // A day is forever for a test, and keeps the clock arithmetic in range.
  timer.expires_after(std::chrono::milliseconds(std::min<uint64_t>(ms, 86'400'000)));
  co_await timer.async_wait(rt::use_task);
}

rt::Task<std::string> sleep_then_task(uint32_t ms, std::string value, std::shared_ptr<ProbeState> probe) {
  FrameGuard guard{probe};
  if (probe) probe->started = true;
  co_await sleep_for(ms);
  if (probe) probe->completed = true;
  co_return value;
}

struct Failure {
  std::string message;
};

rt::Task<Failure> fail_after_task(uint64_t ms, std::string message) {
  co_await sleep_for(ms);
  co_return Failure{std::move(message)};
}

rt::Task<int> panic_after_task(uint64_t ms, std::string message) {
  co_await sleep_for(ms);
  throw std::runtime_error(message);
}

std::shared_ptr<ProbeState> optional_probe(const py::object& probe) {
  if (probe.is_none()) return nullptr;
  return to_instance<Probe>(probe, "Probe", "probe").state;
}

}  // namespace

void add_testing_module(py::module_& parent) {
  auto m = py::reinterpret_steal<py::module_>(PyModule_New("zav._zav._testing"));
  if (!m) throw py::error_already_set();

  add_class_to<Probe>(m, "Probe", [](auto& c) {
    c.doc() = "Probe()\n--\n\nWhat a core task started by this module's test hooks reports about itself.";
    c.def(py::init<>());
    c.def_property_readonly("started", [](const Probe& p) { return p.state->started.load(); });
    c.def_property_readonly("completed", [](const Probe& p) { return p.state->completed.load(); });
    c.def_property_readonly("stopped", [](const Probe& p) { return p.state->stopped.load(); });
  });

  m.def(
      "sleep_then",
      [](py::object ms, py::object value, py::object probe) {
        auto delay = to_int<uint32_t>(ms, "ms");
        std::string data(to_bytes(value, "value"));
        auto state = optional_probe(probe);
        return awaitable(sleep_then_task(delay, std::move(data), std::move(state)),
                         [](std::string v) -> py::object { return py::bytes(v); });
      },
      py::arg("ms"), py::arg("value"), py::arg("probe") = py::none(),
      "sleep_then(ms, value, probe=None)\n--\n\n"
      "An awaitable that sleeps `ms` milliseconds on the shared runtime, then yields `value`.");

  m.def(
      "fail_after",
      [](py::object ms, py::object message) {
        uint64_t delay = to_u64(ms, "ms");
        std::string text(to_str(message, "message"));
        return awaitable(fail_after_task(delay, std::move(text)), [](Failure f) -> py::object {
          raise(PyExc_RuntimeError, f.message, {{"kind", py::str("test")}});
        });
      },
      py::arg("ms"), py::arg("message"),
      "fail_after(ms, message)\n--\n\n"
      "An awaitable that sleeps `ms` milliseconds, then raises RuntimeError(message) with kind 'test'.");

  m.def(
      "panic_after",
      [](py::object ms, py::object message) {
        uint64_t delay = to_u64(ms, "ms");
        std::string text(to_str(message, "message"));
        return awaitable(panic_after_task(delay, std::move(text)), [](int) -> py::object { return py::none(); });
      },
      py::arg("ms"), py::arg("message"),
      "panic_after(ms, message)\n--\n\n"
      "An awaitable whose core task fails with an unexpected C++ exception carrying `message`.");

  parent.attr("_testing") = m;
}

}  // namespace zav::python
