// The log file classes: PeloxFile and its asyncio sibling AsyncPeloxFile,
// PeloxEvent, and the tail iterators over the generic watch state.
//
// Appends, reads, counts, sync and close run on the calling thread with
// the interpreter lock held. Only waiting for a tail's next event lets the
// lock go (blocking) or runs on the shared runtime (awaitable).
#include "pelox_file.h"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "convert.h"
#include "pelox.h"
#include "pelox/tail.h"
#include "watch_inner.h"
#include "zura_streams.h"

namespace zav::python {

namespace {

struct PyPeloxFile {
  pelox::PeloxFile file;
  std::shared_ptr<GuardedRuntime> runtime;
};

struct PyAsyncPeloxFile {
  pelox::PeloxFile file;
};

struct PyPeloxEvent {
  uint64_t seq = 0;
  std::string payload;
  uint32_t checksum = 0;
  bool is_inline = false;
};

// The tail as a watch source: records, then the end (a closed file ends it
// cleanly), or a final error.
struct TailSource {
  pelox::TailReceiver rx;

  rt::Task<Pulled<pelox::PeloxEvent>> pull() {
    auto item = co_await rx.recv();
    if (!item) co_return Pulled<pelox::PeloxEvent>{};
    if (*item) co_return Pulled<pelox::PeloxEvent>{std::move(**item), std::nullopt};
    if (item->error().kind == pelox::PeloxErrorKind::Closed) co_return Pulled<pelox::PeloxEvent>{};
    co_return Pulled<pelox::PeloxEvent>{std::nullopt, item->error().to_string()};
  }
};

using TailInner = WatchIterInner<TailSource, pelox::PeloxEvent>;

struct PyPeloxTailIter {
  std::shared_ptr<TailInner> inner;
  std::shared_ptr<GuardedRuntime> runtime;
};

struct PyAsyncPeloxTailIter {
  std::shared_ptr<TailInner> inner;
};

PyPeloxEvent event_of(const pelox::PeloxEvent& e) {
  const auto bytes = e.payload.span();
  return PyPeloxEvent{e.seq(), std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                      e.entry.flags & 0x0FFF'FFFFu, e.is_inline()};
}

py::object event_object(pelox::PeloxEvent&& e) { return py::cast(event_of(e)); }

void raise_tail_error(const std::string& text) { raise_pelox("tail: " + text); }

std::shared_ptr<TailInner> new_tail(const pelox::PeloxFile& file, uint64_t from_seq) {
  return std::make_shared<TailInner>(TailSource{file.tail(from_seq)});
}

// ---- the methods both file classes share ----

uint64_t append(const pelox::PeloxFile& f, py::handle payload) {
  std::string_view bytes = to_bytes(payload, "payload");
  auto seq = f.append({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  if (!seq) raise_pelox("append: " + seq.error().to_string());
  return *seq;
}

// The batch's payloads. A list or tuple of bytes objects is copied into one
// shared buffer (one allocation per batch, not per payload); anything else
// goes through the general conversion.
std::vector<base::Bytes> batch_payloads(py::handle payloads) {
  if (PyList_Check(payloads.ptr()) || PyTuple_Check(payloads.ptr())) {
    PyObject* seq = payloads.ptr();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    PyObject** items = PySequence_Fast_ITEMS(seq);
    size_t total = 0;
    bool all_bytes = true;
    for (Py_ssize_t i = 0; i < n && all_bytes; ++i) {
      all_bytes = PyBytes_Check(items[i]) != 0;
      if (all_bytes) total += static_cast<size_t>(PyBytes_GET_SIZE(items[i]));
    }
    if (all_bytes) {
      auto buffer = std::shared_ptr<uint8_t[]>(new uint8_t[total == 0 ? 1 : total]);
      std::vector<base::Bytes> out;
      out.reserve(static_cast<size_t>(n));
      size_t at = 0;
      for (Py_ssize_t i = 0; i < n; ++i) {
        const auto len = static_cast<size_t>(PyBytes_GET_SIZE(items[i]));
        std::memcpy(buffer.get() + at, PyBytes_AS_STRING(items[i]), len);
        out.push_back(base::Bytes::from_owner(buffer, {buffer.get() + at, len}));
        at += len;
      }
      return out;
    }
  }
  return to_byte_strings(payloads, "payloads");
}

py::object append_batch(const pelox::PeloxFile& f, py::handle payloads) {
  std::vector<base::Bytes> items = batch_payloads(payloads);
  auto first = f.append_batch(items);
  if (!first) raise_pelox("append_batch: " + first.error().to_string());
  return *first ? py::object(py::int_(**first)) : py::object(py::none());
}

py::list read_range(const pelox::PeloxFile& f, py::handle start, py::handle end) {
  const uint64_t lo = to_u64(start, "start");
  const uint64_t hi = to_u64(end, "end");
  std::vector<pelox::PeloxEvent> events = f.read_range(lo, hi);
  py::list out(events.size());
  for (size_t i = 0; i < events.size(); ++i) out[i] = py::cast(event_of(events[i]));
  return out;
}

// sync and close wait for an fsync on the blocking pool of `runtime`.
void finish(const std::shared_ptr<GuardedRuntime>& runtime, rt::Task<base::Result<void, pelox::PeloxError>> op,
            const char* prefix) {
  auto r = rt::block_on(runtime->get(), std::move(op));
  if (!r) raise(PyExc_RuntimeError, r.error().to_string());
  if (!*r) raise_pelox(prefix + r->error().to_string());
}

template <class C, class Self>
void add_file_methods(C& c, std::shared_ptr<GuardedRuntime> (*runtime_of)(const Self&)) {
  c.def(
      "append", [](const Self& s, py::handle payload) { return append(s.file, payload); }, py::arg("payload"),
      "append($self, payload)\n--\n\n");
  c.def(
      "append_batch", [](const Self& s, py::handle payloads) { return append_batch(s.file, payloads); },
      py::arg("payloads"), "append_batch($self, payloads)\n--\n\n");
  c.def(
      "read_range", [](const Self& s, py::handle start, py::handle end) { return read_range(s.file, start, end); },
      py::arg("start"), py::arg("end"), "read_range($self, start, end)\n--\n\n");
  c.def("__len__", [](const Self& s) { return s.file.len(); });
  c.def(
      "sync", [runtime_of](const Self& s) { finish(runtime_of(s), s.file.sync(), "sync: "); },
      "sync($self)\n--\n\n");
  c.def(
      "close", [runtime_of](const Self& s) { finish(runtime_of(s), s.file.close(), "close: "); },
      "close($self)\n--\n\n");
}

std::shared_ptr<GuardedRuntime> own_runtime(const PyPeloxFile& s) { return s.runtime; }
// The asyncio sibling holds no runtime; its sync and close wait on the
// bindings' one.
std::shared_ptr<GuardedRuntime> bindings_runtime(const PyAsyncPeloxFile&) { return make_runtime(); }

rt::Task<std::shared_ptr<TailInner>> open_tail(pelox::PeloxFile file, uint64_t from_seq) {
  co_return new_tail(file, from_seq);
}

constexpr const char* kFileDoc =
    "An append-only log file, from `Pelox.open_file`. Appends, reads and `len()`\n"
    "run at once; `tail` follows the log live.";
constexpr const char* kAsyncFileDoc =
    "AsyncPeloxFile(file)\n--\n\n"
    "The asyncio sibling of `PeloxFile`, sharing its core file: appends and reads\n"
    "stay plain calls, `tail` is awaitable.";
constexpr const char* kTailDoc =
    "tail($self, from_seq=0)\n--\n\n"
    "Open a live tail: a blocking iterator over the retained events with\n"
    "`seq >= from_seq`, then every later append. It ends when the file or the\n"
    "iterator is closed; a tail that falls behind raises PeloxError.";
constexpr const char* kAsyncTailDoc =
    "tail($self, from_seq=0)\n--\n\nOpen a live tail. Returns an awaitable resolving to an\n"
    "`AsyncPeloxTailIter` that yields events with\n"
    "`seq >= from_seq` (default `0`) \u2014 backfills the retained\n"
    "range, then streams live appends. Stop with\n"
    "`iter.close()` / `await iter.aclose()`.";
constexpr const char* kTailIterDoc =
    "Blocking iterator over a live tail: `__next__` waits for the next event and\n"
    "raises StopIteration once the file or the iterator is closed; a tail that\n"
    "fell behind raises PeloxError once, then stops.";
constexpr const char* kAsyncTailIterDoc =
    "Asynchronous sibling of `PeloxTailIter` (`async for event in iter:`): its end\n"
    "of stream raises StopAsyncIteration and its errors raise PeloxError.";

}  // namespace

py::object wrap_pelox_file(pelox::PeloxFile file, std::shared_ptr<GuardedRuntime> runtime) {
  return py::cast(PyPeloxFile{std::move(file), std::move(runtime)});
}

void add_log_file_classes(Registrar& r) {
  r.add_class<PyPeloxFile>("PeloxFile", [](auto& c) {
    c.doc() = kFileDoc;
    add_file_methods<decltype(c), PyPeloxFile>(c, &own_runtime);
    c.def(
        "tail",
        [](const PyPeloxFile& s, py::handle from_seq) {
          const uint64_t from = to_u64(from_seq, "from_seq");
          return PyPeloxTailIter{new_tail(s.file, from), s.runtime};
        },
        py::arg("from_seq") = 0, kTailDoc);
  });

  r.add_class<PyPeloxEvent>("PeloxEvent", [](auto& c) {
    c.doc() = "One materialized log event: its seq, a copy of its payload, its checksum.";
    c.def_property_readonly("seq", [](const PyPeloxEvent& e) { return e.seq; });
    c.def_property_readonly("payload", [](const PyPeloxEvent& e) { return py::bytes(e.payload); });
    c.def_property_readonly(
        "checksum", [](const PyPeloxEvent& e) { return e.checksum; },
        "Low-28-bit xxh3 truncation of the payload at append time.");
    c.def_property_readonly(
        "is_inline", [](const PyPeloxEvent& e) { return e.is_inline; },
        "True if the payload was stored inline in the 20-byte entry.");
    c.def("__repr__", [](const PyPeloxEvent& e) {
      return fmt::format("PeloxEvent(seq={}, payload=<{} bytes>, checksum=0x{:08x}, is_inline={})", e.seq,
                         e.payload.size(), e.checksum, e.is_inline ? "true" : "false");
    });
  });

  r.add_class<PyPeloxTailIter>("PeloxTailIter", [](auto& c) {
    c.doc() = kTailIterDoc;
    c.def("__iter__", [](py::object self) { return self; });
    c.def("__next__", [](const PyPeloxTailIter& s) {
      return blocking_next(s.inner, s.runtime->get(), &event_object, &raise_tail_error);
    });
    c.def(
        "close", [](const PyPeloxTailIter& s) { s.inner->close(); },
        "close($self)\n--\n\nStop the iterator; idempotent, and ends a `__next__` waiting now.");
  });

  r.add_class<PyAsyncPeloxFile>("AsyncPeloxFile", [](auto& c) {
    c.doc() = kAsyncFileDoc;
    c.def(py::init([](py::handle file) {
            return PyAsyncPeloxFile{to_instance<PyPeloxFile>(file, "PeloxFile", "file").file};
          }),
          py::arg("file"));
    add_file_methods<decltype(c), PyAsyncPeloxFile>(c, &bindings_runtime);
    c.def(
        "tail",
        [](const PyAsyncPeloxFile& s, py::handle from_seq) {
          const uint64_t from = to_u64(from_seq, "from_seq");
          return awaitable(open_tail(s.file, from), [](std::shared_ptr<TailInner> inner) -> py::object {
            return py::cast(PyAsyncPeloxTailIter{std::move(inner)});
          });
        },
        py::arg("from_seq") = 0, kAsyncTailDoc);
  });

  r.add_class<PyAsyncPeloxTailIter>("AsyncPeloxTailIter", [](auto& c) {
    c.doc() = kAsyncTailIterDoc;
    c.def("__aiter__", [](py::object self) { return self; });
    c.def("__anext__", [](const PyAsyncPeloxTailIter& s) {
      return async_next(s.inner, &event_object, &raise_tail_error);
    });
    c.def(
        "close", [](const PyAsyncPeloxTailIter& s) { s.inner->close(); }, "close($self)\n--\n\n");
    c.def(
        "aclose",
        [](const PyAsyncPeloxTailIter& s) {
          s.inner->close();
          return closed_awaitable();
        },
        "aclose($self)\n--\n\n");
  });
}

// ---- the watch state's shared parts ----

namespace {


// Deliveries a test holds back, so that it can cancel a step between its
// completion and the hand-over of its item.
struct DeliveryGate {
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false;  // under mu
  uint64_t held = 0;     // under mu
};

DeliveryGate& delivery_gate() {
  static auto* gate = new DeliveryGate;  // leaked: deliveries may run at exit
  return *gate;
}

std::atomic<bool> g_gate_engaged{false};

rt::Task<bool> nothing_more() { co_return true; }

}  // namespace

void detail::watch_delivery_gate() {
  if (!g_gate_engaged.load(std::memory_order_acquire)) return;
  DeliveryGate& g = delivery_gate();
  py::gil_scoped_release unlocked;
  std::unique_lock lk(g.mu);
  ++g.held;
  g.cv.notify_all();
  g.cv.wait(lk, [&] { return !g.holding; });
  --g.held;
}

py::object closed_awaitable() {
  return awaitable(nothing_more(), [](bool) -> py::object { return py::none(); });
}

void add_log_file_testing(py::module_& testing) {
  testing.def(
      "core_append_batch_seconds",
      [](py::handle file, py::handle payloads, py::handle rounds) {
        const PyPeloxFile& f = to_instance<PyPeloxFile>(file, "PeloxFile", "file");
        std::vector<base::Bytes> items = to_byte_strings(payloads, "payloads");
        const uint64_t n = to_u64(rounds, "rounds");
        py::gil_scoped_release unlocked;
        const auto start = std::chrono::steady_clock::now();
        for (uint64_t i = 0; i < n; ++i) {
          if (!f.file.append_batch(items)) throw std::runtime_error("append_batch failed");
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      },
      py::arg("file"), py::arg("payloads"), py::arg("rounds"),
      "core_append_batch_seconds(file, payloads, rounds)\n--\n\n"
      "Seconds the core takes to append `payloads` as one batch `rounds` times, from C++.");
  testing.def(
      "core_append_seconds",
      [](py::handle file, py::handle payload, py::handle calls) {
        const PyPeloxFile& f = to_instance<PyPeloxFile>(file, "PeloxFile", "file");
        std::string_view bytes = to_bytes(payload, "payload");
        const uint64_t n = to_u64(calls, "calls");
        const std::span<const uint8_t> view{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
        py::gil_scoped_release unlocked;
        const auto start = std::chrono::steady_clock::now();
        for (uint64_t i = 0; i < n; ++i) {
          if (!f.file.append(view)) throw std::runtime_error("append failed");
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      },
      py::arg("file"), py::arg("payload"), py::arg("calls"),
      "core_append_seconds(file, payload, calls)\n--\n\n"
      "Seconds the core takes for `calls` single appends of `payload`, from C++.");
  testing.def(
      "take_bytes", [](py::handle payload) { return to_bytes(payload, "payload").size(); }, py::arg("payload"),
      "take_bytes(payload)\n--\n\nConverts one bytes argument and does nothing else.");
}

void add_watch_testing(py::module_& testing) {
  testing.def(
      "hold_watch_deliveries",
      [](bool hold) {
        DeliveryGate& g = delivery_gate();
        {
          std::lock_guard lk(g.mu);
          g.holding = hold;
        }
        if (hold) g_gate_engaged.store(true, std::memory_order_release);
        g.cv.notify_all();
      },
      py::arg("hold"),
      "hold_watch_deliveries(hold)\n--\n\n"
      "While `hold` is set, the item of every completed awaitable watch or\n"
      "tail step waits before it is handed to its future.");
  testing.def(
      "held_watch_deliveries",
      [] {
        DeliveryGate& g = delivery_gate();
        std::lock_guard lk(g.mu);
        return g.held;
      },
      "held_watch_deliveries()\n--\n\nThe deliveries waiting now.");
}

}  // namespace zav::python
