// The Python event-bus class `Zav`, the Redis stream dedup class and the
// keypair generator of the single-peer adapter: the module's event-bus group.
//
// `Zav` owns its bus in a slot behind a reader-writer lock and its own
// runtime. The blocking waits of construction, flush, shutdown and poll let
// go of the interpreter lock, so that the caller's other threads run while
// the backend is waited for (the bus tasks never touch Python); every other
// method keeps it for its whole run. Those waits run the interpreter's
// signal handlers as they go (blocking_wait.h): Ctrl-C
// cancels the core operation and raises KeyboardInterrupt. A blocking call
// made on a runtime thread fails instead of waiting.
#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/hex.h"
#include "base/random.h"
#include "base/secure.h"
#include "base/x25519.h"
#include "blocking_wait.h"
#include "bus/blocking.h"
#include "bus/event_bus.h"
#include "bus/redis/stream_dedup.h"
#include "bus_config.h"
#include "bus_values.h"
#include "cancel_guard.h"
#include "convert.h"
#include "groups.h"
#include "registry.h"

namespace zav::python {
namespace {

constexpr const char* kShutDown = "EventBus has been shut down";

// Leaving a `with` block because of Ctrl-C, shutdown goes on while the
// backend keeps taking events and stops once it has taken none for this long.
constexpr std::chrono::seconds kStallAfterInterrupt{1};

struct BusSlot {
  std::shared_mutex mu;
  std::shared_ptr<bus::EventBus> bus;  // empty once shut down
};

// The slots this thread holds in a blocking call, shared (flush, poll) or
// exclusive (shutdown). Signal handlers run inside those calls, and one that
// uses the same bus must not wait for a lock its own thread holds.
struct HeldSlot {
  const BusSlot* slot;
  bool exclusive;
};
thread_local std::vector<HeldSlot> slots_held;

// Lists a slot in slots_held for its own life.
class Holding {
 public:
  Holding(const BusSlot* slot, bool exclusive) { slots_held.push_back({slot, exclusive}); }
  ~Holding() { slots_held.pop_back(); }
  Holding(const Holding&) = delete;
  Holding& operator=(const Holding&) = delete;
};

// How this thread holds `slot` further up its stack, if at all.
std::optional<bool> held_exclusively(const BusSlot* slot) {
  for (const HeldSlot& h : slots_held)
    if (h.slot == slot) return h.exclusive;
  return std::nullopt;
}

// The slot's lock, taken without ever waiting for it while holding the
// interpreter lock: the blocking calls let go of the interpreter lock while
// they hold the slot's, and need it back to finish.
std::shared_lock<std::shared_mutex> lock_shared_slot(BusSlot& slot) {
  std::shared_lock lock(slot.mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    py::gil_scoped_release unlocked;
    lock.lock();
  }
  return lock;
}

std::unique_lock<std::shared_mutex> lock_slot(BusSlot& slot) {
  std::unique_lock lock(slot.mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    py::gil_scoped_release unlocked;
    lock.lock();
  }
  return lock;
}

// The outcome of core work waited for with the signal checks; an interrupted
// wait raises the handler's exception.
template <class T>
base::Result<T, bus::AdapterError> wait_for_bus(const std::shared_ptr<rt::Runtime>& runtime,
                                                rt::Task<base::Result<T, bus::AdapterError>> task) {
  auto w = wait_checking_signals(runtime, std::move(task), {}, Gil::release);
  if (w.end != WaitEnd::finished) throw py::error_already_set();
  if (!*w.outcome) return base::fail(bus::detail::blocking_error(w.outcome->error()));
  return std::move(**w.outcome);
}

PyStats stats_of(const bus::BusCounters& c, const bus::Adapter& adapter) {
  uint64_t dropped = c.events_dropped.load();
  uint64_t recovered = c.events_recovered->load();
  return PyStats{c.events_ingested.load(), dropped > recovered ? dropped - recovered : 0, c.batches_dispatched->load(),
                 adapter.receive_losses()};
}

class PyZav {
 public:
  PyZav(std::shared_ptr<GuardedRuntime> runtime, std::shared_ptr<bus::EventBus> bus)
      : runtime_(std::move(runtime)),
        slot_(std::make_shared<BusSlot>()),
        counters_(bus->counters()),
        adapter_(bus->adapter()) {
    slot_->bus = std::move(bus);
  }
  PyZav(const PyZav&) = delete;
  PyZav& operator=(const PyZav&) = delete;
  // Members go in reverse order: the bus first, then the runtime it runs on.
  ~PyZav() = default;

  // Shared side of the slot lock, held by the caller for the operation.
  struct Reading {
    std::shared_lock<std::shared_mutex> lock;
    const std::shared_ptr<bus::EventBus>& bus;
  };
  Reading read() const {
    // Inside this thread's own shutdown the slot is already empty.
    if (held_exclusively(slot_.get()) == true) throw std::runtime_error(kShutDown);
    auto lock = lock_shared_slot(*slot_);
    if (!slot_->bus) throw std::runtime_error(kShutDown);
    return Reading{std::move(lock), slot_->bus};
  }

  // For Holding, while a blocking call holds the shared side.
  [[nodiscard]] const BusSlot* slot() const { return slot_.get(); }

  bool active() const {
    if (held_exclusively(slot_.get()) == true) return false;
    auto lock = lock_shared_slot(*slot_);
    return slot_->bus != nullptr;
  }

  const std::shared_ptr<rt::Runtime>& runtime() const { return runtime_->get(); }

  // Readable for the object's whole life: the counters outlive the bus, and
  // what its release gives up still lands in them.
  PyStats stats() const { return stats_of(*counters_, *adapter_); }

  void shutdown() {
    auto r = shutdown_with({});
    if (!r.result) throw std::runtime_error(r.result.error().to_string());
  }

  // Leaving a `with` block on KeyboardInterrupt: shuts down without raising,
  // and notes on `exc` when the shutdown was cut short or failed.
  void shutdown_after_interrupt(py::handle exc) {
    uint64_t last = delivered();
    auto progress_at = std::chrono::steady_clock::now();
    auto progressing = [&] {
      uint64_t now_delivered = delivered();
      auto now = std::chrono::steady_clock::now();
      if (now_delivered != last) {
        last = now_delivered;
        progress_at = now;
      }
      return now - progress_at < kStallAfterInterrupt;
    };
    constexpr const char* kCutShort =
        "zav: shutdown after KeyboardInterrupt stopped waiting for the backend; events it had not taken are lost";
    std::string note;
    try {
      auto r = shutdown_with(progressing);
      if (r.cut_short) {
        note = kCutShort;
      } else if (!r.result) {
        note = "zav: shutdown after KeyboardInterrupt failed: " + r.result.error().to_string();
      }
    } catch (py::error_already_set&) {
      note = kCutShort;  // a second interrupt: the first exception is the one that goes on
    }
    if (!note.empty() && !exc.is_none()) {
      PyObject* r = PyObject_CallMethod(exc.ptr(), "add_note", "s", note.c_str());
      if (r == nullptr) {
        PyErr_Clear();  // the exception itself matters more than its note
      } else {
        Py_DECREF(r);
      }
    }
  }

 private:
  // Events the backend has taken; batches it refused do not count.
  uint64_t delivered() const { return counters_->events_dispatched->load(); }

  struct ShutdownOutcome {
    bool cut_short = false;  // `keep_waiting` ended the wait
    base::Result<void, bus::AdapterError> result;
  };

  // Empties the slot, then waits for the bus's shutdown with the signal
  // checks. An interrupted wait cancels the shutdown and raises; the bus is
  // released then, which counts what was still in its rings as dropped. A
  // wait that `keep_waiting` ends does the same without raising.
  ShutdownOutcome shutdown_with(const std::function<bool()>& keep_waiting) {
    if (auto held = held_exclusively(slot_.get())) {
      if (*held) return {};  // a handler inside this shutdown: the bus is already on its way out
      throw std::runtime_error("shutdown() called from a signal handler during flush() or poll() of the same bus");
    }
    auto lock = lock_slot(*slot_);
    std::shared_ptr<bus::EventBus> bus = std::exchange(slot_->bus, nullptr);
    if (!bus) return {};
    Holding holding(slot_.get(), true);
    auto w = wait_checking_signals(runtime(), bus::EventBus::shutdown(std::move(bus)), keep_waiting, Gil::release);
    if (w.end == WaitEnd::interrupted) throw py::error_already_set();
    if (w.end == WaitEnd::gave_up) return {true, {}};
    if (!*w.outcome) return {false, base::fail(bus::detail::blocking_error(w.outcome->error()))};
    return {false, std::move(**w.outcome)};
  }

  std::shared_ptr<GuardedRuntime> runtime_;
  std::shared_ptr<BusSlot> slot_;
  std::shared_ptr<const bus::BusCounters> counters_;
  std::shared_ptr<const bus::Adapter> adapter_;  // for its receive losses, also after shutdown
};

// Copies of single events' texts, carved from a block per thread that the
// events share: one allocation per block instead of one per event (events
// are released on the runtime's threads, so a per-event allocation never
// finds this thread's allocator cache warm). A block lives until the last of
// its events is released; long texts get a buffer of their own.
class TextCopies {
 public:
  static constexpr size_t kBlock = 16 * 1024;
  static constexpr size_t kOwnBuffer = kBlock / 16;

  base::Bytes copy(std::string_view text) {
    if (text.empty() || text.size() > kOwnBuffer) return base::Bytes::copy_from(text);
    if (!block_ || kBlock - used_ < text.size()) {
      block_ = std::make_shared_for_overwrite<uint8_t[]>(kBlock);
      used_ = 0;
    }
    uint8_t* at = block_.get() + used_;
    std::memcpy(at, text.data(), text.size());
    used_ += text.size();
    return base::Bytes::from_owner(block_, std::span<const uint8_t>(at, text.size()));
  }

 private:
  std::shared_ptr<uint8_t[]> block_;
  size_t used_ = 0;
};

thread_local TextCopies text_copies;

py::object ingest_text(const PyZav& self, std::string_view text) {
  auto reading = self.read();
  auto r = reading.bus->ingest_raw(bus::RawEvent::from_bytes(text_copies.copy(text)));
  if (!r) throw std::runtime_error(r.error().to_string());
  return make_ingest_result(r->shard_id, r->timestamp);
}

// One reactor thread per CPU the process may run on (the runtime's own
// default counts every CPU of the machine): a bus pinned to two cores gains
// nothing from sixteen threads but hand-overs between them, which an empty
// poll pays several times. ZAV_RT_THREADS still decides when set.
unsigned bus_threads() {
  if (std::getenv("ZAV_RT_THREADS") != nullptr) return 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 0;
}

std::unique_ptr<PyZav> make_zav(const py::args& args, const py::kwargs& kwargs) {
  ZavArgs bound = bind_zav_args(args, kwargs);
  // Conversion and the adapter's own checks run before the runtime exists,
  // so a refused argument costs no threads.
  ZavSetup setup = zav_setup_from_args(bound);
  auto runtime = std::make_shared<GuardedRuntime>(rt::Runtime::create(rt::RuntimeOptions{.name = "zav-bus", .threads = bus_threads()}));
  auto bus = wait_for_bus(runtime->get(),
                          bus::EventBus::create_with_adapter(std::move(setup.config), std::move(setup.adapter)));
  if (!bus) throw std::runtime_error(bus.error().to_string());
  return std::make_unique<PyZav>(std::move(runtime), std::move(*bus));
}

// The texts are copied once, into one buffer for the whole call that the
// events share, instead of one allocation per event.
std::vector<bus::RawEvent> batch_events(py::handle events) {
  if (PyUnicode_Check(events.ptr())) {
    PyErr_SetString(PyExc_TypeError, "Can't convert 'str' to a list of str");
    add_argument_note("events");
    throw py::error_already_set();
  }
  if (!PySequence_Check(events.ptr())) raise_not_instance(events, "Sequence", "events");
  auto seq = py::reinterpret_steal<py::object>(PySequence_Fast(events.ptr(), "events must be a sequence"));
  if (!seq) throw py::error_already_set();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
  std::vector<std::string_view> texts;
  texts.reserve(static_cast<size_t>(n));
  size_t total = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    texts.push_back(to_str(items[i], "events"));
    total += texts.back().size();
  }
  base::BytesMut buf = base::BytesMut::with_capacity(total);
  for (std::string_view t : texts) buf.append(t);
  base::Bytes all = std::move(buf).freeze();
  std::vector<bus::RawEvent> out;
  out.reserve(texts.size());
  size_t off = 0;
  for (std::string_view t : texts) {
    out.push_back(bus::RawEvent::from_bytes(t.empty() ? base::Bytes() : all.slice(off, t.size())));
    off += t.size();
  }
  return out;
}

// The bus behind `self`, which the method descriptor has already checked
// to be a Zav: its type's record is looked up once, not by type name on
// every call as a generic cast does. An instance made by Zav.__new__ alone
// holds no value (the generic cast would hand out an unset pointer).
const PyZav& zav_of(PyObject* self) {
  static const py::detail::type_info* const type = py::detail::get_type_info(typeid(PyZav));
  if (type == nullptr) return py::handle(self).cast<const PyZav&>();
  auto vh = reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder(type, false);
  if (!vh || !vh.holder_constructed() || vh.value_ptr() == nullptr) {
    throw py::type_error("Zav object is not initialized: its __init__() was never called");
  }
  return *static_cast<const PyZav*>(vh.value_ptr());
}

// The two hot calls are plain fast-call methods with their one argument
// taken by hand: pybind11's generic dispatch would cost more than the ingest.
template <class Body>
PyObject* one_argument_method(const char* method, const char* argument, PyObject* self, PyObject* const* args,
                              Py_ssize_t nargs, PyObject* kwnames, Body&& body) noexcept {
  try {
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    const bool by_name = nargs == 0 && nkw == 1 &&
                         PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), argument) == 0;
    if (!(nargs == 1 && nkw == 0) && !by_name) {
      PyErr_Format(PyExc_TypeError, "%s() takes exactly one argument (%s)", method, argument);
      return nullptr;
    }
    return body(zav_of(self), py::handle(args[0])).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

PyObject* ingest_raw_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return one_argument_method("ingest_raw", "json", self, args, nargs, kwnames, [](const PyZav& zav, py::handle json) {
    return ingest_text(zav, to_str(json, "json"));
  });
}

PyObject* ingest_raw_batch_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return one_argument_method("ingest_raw_batch", "events", self, args, nargs, kwnames,
                             [](const PyZav& zav, py::handle events) {
                               std::vector<bus::RawEvent> batch = batch_events(events);
                               auto reading = zav.read();
                               return py::reinterpret_steal<py::object>(
                                   PyLong_FromSize_t(reading.bus->ingest_raw_batch(std::move(batch))));
                             });
}

PyMethodDef ingest_raw_def{
    "ingest_raw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&ingest_raw_method)),
    METH_FASTCALL | METH_KEYWORDS,
    "ingest_raw($self, json)\n--\n\n"
    "Ingest a raw JSON string (fastest path).\n\n"
    "This is the recommended method for high-throughput ingestion.\n"
    "The JSON string is stored directly without parsing.\n\n"
    "Args:\n    json: JSON string to ingest\n\n"
    "Returns:\n    IngestResult with shard_id and timestamp"};

PyMethodDef ingest_raw_batch_def{
    "ingest_raw_batch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&ingest_raw_batch_method)),
    METH_FASTCALL | METH_KEYWORDS,
    "ingest_raw_batch($self, events)\n--\n\n"
    "Ingest multiple raw JSON strings in a batch.\n\n"
    "Args:\n    events: List of JSON strings to ingest\n\n"
    "Returns:\n    Number of successfully ingested events"};

void add_fast_method(py::handle cls, PyMethodDef& def) {
  PyObject* descr = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &def);
  if (descr == nullptr) throw py::error_already_set();
  py::setattr(cls, def.ml_name, py::reinterpret_steal<py::object>(descr));
}

PyPollResponse poll(const PyZav& self, py::handle limit_arg, py::handle cursor_arg, py::handle filter_arg,
                    py::handle ordering_arg) {
  uint64_t limit = to_u64(limit_arg, "limit");
  auto cursor = to_optional_str(cursor_arg, "cursor");
  auto filter_text = to_optional_str(filter_arg, "filter");
  auto ordering_text = to_optional_str(ordering_arg, "ordering");

  auto reading = self.read();
  bus::ConsumeRequest request;
  request.limit = static_cast<size_t>(limit);
  request.cursor = std::move(cursor);
  if (filter_text) {
    auto f = bus::Filter::deserialize(*filter_text);
    if (!f) throw py::value_error(f.error().to_string());
    request.filter = std::move(*f);
  }
  if (!ordering_text || *ordering_text == "none") {
    request.ordering = bus::PollOrdering::None;
  } else if (*ordering_text == "insertion_ts") {
    request.ordering = bus::PollOrdering::InsertionTs;
  } else {
    throw py::value_error(fmt::format("Invalid ordering: {}. Use 'none' or 'insertion_ts'", *ordering_text));
  }
  Holding holding(self.slot(), false);
  auto w = wait_checking_signals(self.runtime(), reading.bus->poll(std::move(request)), {}, Gil::release);
  if (w.end != WaitEnd::finished) throw py::error_already_set();
  if (!*w.outcome) throw std::runtime_error(bus::ConsumerError::from_adapter(
      bus::detail::blocking_error(w.outcome->error())).to_string());
  auto& r = *w.outcome;
  if (!*r) throw std::runtime_error(r->error().to_string());
  PyPollResponse out;
  out.events.reserve((*r)->events.size());
  for (const auto& e : (*r)->events) out.events.push_back(PyStoredEvent::from_core(e));
  out.next_id = std::move((*r)->next_id);
  out.has_more = (*r)->has_more;
  out.skipped_shards = std::move((*r)->skipped_shards);
  out.stalled_shards = std::move((*r)->stalled_shards);
  return out;
}

constexpr const char* kZavDoc =
    "Zav(num_shards=None, ring_buffer_capacity=None, backpressure_mode=None, redis_url=None, "
    "redis_prefix=None, redis_pipeline_size=None, redis_pool_size=None, redis_connect_timeout_ms=None, "
    "redis_command_timeout_ms=None, redis_max_stream_len=None, jetstream_url=None, jetstream_prefix=None, "
    "jetstream_connect_timeout_ms=None, jetstream_request_timeout_ms=None, jetstream_max_messages=None, "
    "jetstream_max_bytes=None, jetstream_max_age_ms=None, jetstream_replicas=None, zav_bind_addr=None, "
    "zav_peer_addr=None, zav_psk=None, zav_role=None, zav_peer_public_key=None, zav_secret_key=None, "
    "zav_public_key=None, zav_reliability=None, zav_heartbeat_interval_ms=None, zav_session_timeout_ms=None, "
    "zav_batched_io=None, zav_packet_pool_size=None)\n"
    "--\n"
    "\n"
    "High-performance event bus for Python.\n"
    "\n"
    "Example:\n"
    "    ```python\n"
    "    from zav import Zav\n"
    "\n"
    "    bus = Zav(num_shards=4)\n"
    "    bus.ingest_raw('{\"type\": \"click\", \"x\": 10}')\n"
    "    bus.ingest({\"type\": \"view\", \"page\": \"/home\"})\n"
    "    for event in bus.poll(limit=100).events:\n"
    "        print(event.raw)\n"
    "    bus.shutdown()\n"
    "    ```";

void add_zav_class(Registrar& r) {
  r.add_class<PyZav>("Zav", [](auto& c) {
    c.attr("__doc__") = kZavDoc;
    c.def(py::init(&make_zav));
    add_fast_method(c, ingest_raw_def);
    c.def(
        "ingest",
        [](const PyZav& self, py::handle event) {
          if (!PyDict_Check(event.ptr())) raise_not_instance(event, "dict", "event");
          // NaN and the infinities have no JSON form: refused, never stored.
          py::object text = py::module_::import("json").attr("dumps")(event, py::arg("allow_nan") = false);
          return ingest_text(self, to_str(text, "event"));
        },
        py::arg("event"),
        "ingest($self, event)\n--\n\n"
        "Ingest a Python dict (convenience method).\n\n"
        "The dict is serialized to JSON before ingestion.\n"
        "For maximum performance, use `ingest_raw` with pre-serialized JSON.\n\n"
        "Args:\n    event: Dict to ingest (will be JSON serialized)\n\n"
        "Returns:\n    IngestResult with shard_id and timestamp");
    add_fast_method(c, ingest_raw_batch_def);
    c.def("poll", &poll, py::arg("limit"), py::arg("cursor") = py::none(), py::arg("filter") = py::none(),
          py::arg("ordering") = py::none(),
          "poll($self, limit, cursor=None, filter=None, ordering=None)\n--\n\n"
          "Poll events from the bus.\n\n"
          "Args:\n"
          "    limit: Maximum number of events to return\n"
          "    cursor: Optional cursor to resume from\n"
          "    filter: Optional JSON filter expression\n"
          "    ordering: Event ordering - \"none\" (default, fastest) or \"insertion_ts\" (cross-shard ordering)\n\n"
          "Returns:\n    PollResponse with events and pagination cursor");
    c.def(
        "num_shards", [](const PyZav& self) { return self.read().bus->num_shards(); },
        "num_shards($self)\n--\n\nGet the number of active shards.");
    c.def(
        "stats",
        [](const PyZav& self) { return self.stats(); },
        "stats($self)\n--\n\nGet ingestion statistics.");
    c.def(
        "flush",
        [](const PyZav& self) {
          auto reading = self.read();
          Holding holding(self.slot(), false);
          auto r = wait_for_bus(self.runtime(), reading.bus->flush());
          if (!r) throw std::runtime_error("flush: " + r.error().to_string());
        },
        "flush($self)\n--\n\n"
        "Flush pending batches to the adapter.\n\n"
        "A reusable delivery barrier. It returns once every event ingested\n"
        "before the call has been handed to the adapter (or dropped), and the\n"
        "bus stays open for more. `shutdown()` is the only other way to wait\n"
        "for batches in flight, and it is terminal.\n\n"
        "Ctrl-C stops the wait with KeyboardInterrupt; the bus stays open.");
    c.def(
        "shutdown", [](PyZav& self) { self.shutdown(); },
        "shutdown($self)\n--\n\nGracefully shutdown the event bus.\n\n"
        "Ctrl-C stops the wait with KeyboardInterrupt; the bus is shut down all\n"
        "the same, and what it had not handed to the backend is lost.");
    c.def("__enter__", [](py::object self) { return self; }, "__enter__($self)\n--\n\n");
    c.def(
        "__exit__",
        [](PyZav& self, py::handle exc_type, py::handle exc_val, py::handle) {
          if (!exc_type.is_none() && !PyType_Check(exc_type.ptr())) raise_not_instance(exc_type, "type", "_exc_type");
          if (!exc_type.is_none() && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(exc_type.ptr()),
                                                      reinterpret_cast<PyTypeObject*>(PyExc_KeyboardInterrupt))) {
            self.shutdown_after_interrupt(exc_val);
          } else {
            self.shutdown();
          }
          return false;
        },
        py::arg("_exc_type") = py::none(), py::arg("_exc_val") = py::none(), py::arg("_exc_tb") = py::none(),
        "__exit__($self, _exc_type=None, _exc_val=None, _exc_tb=None)\n--\n\n");
    c.def("__repr__", [](const PyZav& self) { return self.active() ? "Zav(active)" : "Zav(shutdown)"; });
  });
}

// The dedup set and its own lock; the interpreter lock is let go while the
// inner lock is held, never the other way round.
struct PyRedisStreamDedup {
  mutable std::mutex mu;
  bus::RedisStreamDedup core;
  explicit PyRedisStreamDedup(size_t capacity) : core(bus::RedisStreamDedup::with_capacity(capacity)) {}
};

void add_redis_stream_dedup_class(Registrar& r) {
  r.add_class<PyRedisStreamDedup>("RedisStreamDedup", [](auto& c) {
    c.attr("__doc__") =
        "RedisStreamDedup(capacity=None)\n--\n\n"
        "Consumer-side dedup helper for the Redis Streams adapter.\n\n"
        "The producer side writes a `dedup_id` field with every stream entry\n"
        "(see the Redis adapter's documentation); a batch retried after a\n"
        "failure may be written twice, and this helper filters the copies.";
    c.def(py::init([](py::handle capacity) {
            uint64_t n = capacity.is_none() ? 4096 : to_u64(capacity, "capacity");
            return std::make_unique<PyRedisStreamDedup>(static_cast<size_t>(n));
          }),
          py::arg("capacity") = py::none());
    c.def(
        "is_duplicate",
        [](PyRedisStreamDedup& self, py::handle id) {
          std::string text(to_str(id, "dedup_id"));
          py::gil_scoped_release unlocked;
          std::lock_guard lock(self.mu);
          return self.core.is_duplicate(text);
        },
        py::arg("dedup_id"),
        "is_duplicate($self, dedup_id)\n--\n\n"
        "Test and insert: True means the entry was seen before and should be\n"
        "skipped; False means the id is new (it is remembered now).\n\n"
        "The interpreter lock is released while the inner lock is held, so\n"
        "other Python threads keep running during the look-up and insertion;\n"
        "no Python object is touched meanwhile.");
    c.def(
        "clear",
        [](PyRedisStreamDedup& self) {
          py::gil_scoped_release unlocked;
          std::lock_guard lock(self.mu);
          self.core.clear();
        },
        "clear($self)\n--\n\n"
        "Forget all tracked ids, e.g. after a consumer-group rebalance, to\n"
        "reset the dedup window without losing the instance. Releases the\n"
        "interpreter lock, as clearing can free up to `capacity` ids.");
    c.def_property_readonly(
        "len",
        [](const PyRedisStreamDedup& self) {
          std::lock_guard lock(self.mu);
          return self.core.len();
        },
        "Number of distinct ids currently tracked.");
    c.def_property_readonly(
        "capacity",
        [](const PyRedisStreamDedup& self) {
          std::lock_guard lock(self.mu);
          return self.core.capacity();
        },
        "Configured maximum capacity.");
    c.def_property_readonly(
        "is_empty",
        [](const PyRedisStreamDedup& self) {
          std::lock_guard lock(self.mu);
          return self.core.is_empty();
        },
        "True if no ids are tracked yet.");
    c.def("__repr__", [](const PyRedisStreamDedup& self) {
      std::lock_guard lock(self.mu);
      return fmt::format("RedisStreamDedup(len={}, capacity={})", self.core.len(), self.core.capacity());
    });
  });
}

struct PyZavKeypair {
  std::string public_key;
  std::string secret_key;
  PyZavKeypair() = default;
  PyZavKeypair(const PyZavKeypair&) = default;
  ~PyZavKeypair() { base::secure_zero({reinterpret_cast<uint8_t*>(secret_key.data()), secret_key.size()}); }
};

void add_zav_keypair_class(Registrar& r) {
  r.add_class<PyZavKeypair>("ZavKeypair", [](auto& c) {
    c.attr("__doc__") = "Zav keypair for encrypted UDP transport.";
    c.def_property_readonly(
        "public_key", [](const PyZavKeypair& k) { return k.public_key; }, "Hex-encoded 32-byte public key");
    c.def_property_readonly(
        "secret_key", [](const PyZavKeypair& k) { return k.secret_key; }, "Hex-encoded 32-byte secret key");
    c.def("__repr__", [](const PyZavKeypair& k) {
      return fmt::format("ZavKeypair(public_key='{}...', secret_key='[REDACTED]')", k.public_key.substr(0, 8));
    });
  });
}

PyZavKeypair generate_zav_keypair() {
  base::SecretBytes<32> secret;
  base::random_bytes(secret.span());
  auto public_key = base::x25519_public_key(secret);
  PyZavKeypair out;
  out.public_key = base::hex::encode(public_key);
  out.secret_key = base::hex::encode(secret.span());
  return out;
}

}  // namespace

void register_event_bus(Registrar& r) {
  add_zav_class(r);
  add_ingest_result_class(r);
  add_stored_event_class(r);
  add_poll_response_class(r);
  add_stats_class(r);
  add_zav_keypair_class(r);
  add_redis_stream_dedup_class(r);
  r.add_function("generate_zav_keypair", &generate_zav_keypair,
                 "generate_zav_keypair()\n--\n\n"
                 "Generate a new Zav keypair for encrypted UDP transport.\n\n"
                 "Returns a ZavKeypair with hex-encoded public and secret keys. Use it\n"
                 "to make a responder's keys; share the public key with the initiator.\n\n"
                 "Returns:\n    ZavKeypair with `public_key` and `secret_key` attributes");
}

}  // namespace zav::python
