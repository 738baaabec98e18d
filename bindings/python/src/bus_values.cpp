#include "bus_values.h"

#include <fmt/format.h>

#include <cstring>
#include <utility>

namespace zav::python {
namespace {

// Whether `s` is UTF-8 as Python's strict decoder takes it. Events are
// mostly ASCII JSON: those are checked eight bytes at a time without
// building a string; anything else goes through the decoder itself.
bool strict_utf8(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ull) break;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) & 0x80) break;
  }
  if (i == s.size()) return true;
  PyObject* decoded = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
  if (decoded == nullptr) {
    PyErr_Clear();
    return false;
  }
  Py_DECREF(decoded);
  return true;
}

std::string debug_quoted(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

py::list event_list(const std::vector<PyStoredEvent>& events) {
  py::list out;
  for (const auto& e : events) out.append(py::cast(e));
  return out;
}

py::list shard_list(const std::vector<uint16_t>& shards) {
  py::list out;
  for (uint16_t s : shards) out.append(py::int_(s));
  return out;
}

// EventIterator is reached only through PollResponse: its class is created
// once and kept off the module.
void ensure_event_iterator_class(py::module_& m) {
  if (detail::cached_class(typeid(PyEventIterator))) return;
  py::class_<PyEventIterator> c(m, "EventIterator");
  c.def("__iter__", [](py::object self) { return self; });
  c.def("__next__", [](PyEventIterator& it) {
    if (it.position >= it.events.size()) throw py::stop_iteration();
    return it.events[it.position++];
  });
  detail::cache_class(typeid(PyEventIterator), c);
  py::delattr(m, "EventIterator");
}

}  // namespace

PyStoredEvent PyStoredEvent::from_core(const bus::StoredEvent& e) {
  PyStoredEvent out{e.id, {}, e.insertion_ts, e.shard_id};
  std::string_view raw = e.raw.as_string_view();
  if (strict_utf8(raw)) out.raw.assign(raw);
  return out;
}

namespace {

struct IngestResultObject {
  PyObject_HEAD
  uint64_t timestamp;
  uint16_t shard_id;
};

PyObject* ingest_result_shard_id(PyObject* self, void*) {
  return PyLong_FromLong(reinterpret_cast<IngestResultObject*>(self)->shard_id);
}

PyObject* ingest_result_timestamp(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(reinterpret_cast<IngestResultObject*>(self)->timestamp);
}

PyObject* ingest_result_repr(PyObject* self) {
  auto* v = reinterpret_cast<IngestResultObject*>(self);
  return PyUnicode_FromFormat("IngestResult(shard_id=%u, timestamp=%llu)", static_cast<unsigned>(v->shard_id),
                              static_cast<unsigned long long>(v->timestamp));
}

PyGetSetDef ingest_result_fields[] = {
    {"shard_id", ingest_result_shard_id, nullptr, "The shard that accepted the event.", nullptr},
    {"timestamp", ingest_result_timestamp, nullptr,
     "The event's insertion timestamp: nanoseconds since its shard was built,\n"
     "on a monotonic clock, strictly rising within the shard. Not a wall-clock\n"
     "time; polls return it as `StoredEvent.insertion_ts`.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot ingest_result_slots[] = {
    {Py_tp_doc, const_cast<char*>("Result of an ingestion operation.")},
    {Py_tp_repr, reinterpret_cast<void*>(&ingest_result_repr)},
    {Py_tp_getset, ingest_result_fields},
    {0, nullptr},
};

// Made once per process and kept, like the bound classes. Without a
// tp_new slot the type cannot be instantiated from Python.
PyTypeObject* ingest_result_type() {
  static PyTypeObject* type = [] {
    PyType_Spec spec{"zav._zav.IngestResult", static_cast<int>(sizeof(IngestResultObject)), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, ingest_result_slots};
    PyObject* t = PyType_FromSpec(&spec);
    if (t == nullptr) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject*>(t);
  }();
  return type;
}

}  // namespace

py::object make_ingest_result(uint16_t shard_id, uint64_t timestamp) {
  PyTypeObject* type = ingest_result_type();
  auto* v = PyObject_New(IngestResultObject, type);
  if (v == nullptr) throw py::error_already_set();
  v->shard_id = shard_id;
  v->timestamp = timestamp;
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(v));
}

void add_ingest_result_class(Registrar& r) { r.add_type("IngestResult", reinterpret_cast<PyObject*>(ingest_result_type())); }

void add_stats_class(Registrar& r) {
  r.add_class<PyStats>("Stats", [](auto& c) {
    c.attr("__doc__") = "Ingestion statistics.";
    c.def_property_readonly(
        "events_ingested", [](const PyStats& v) { return v.events_ingested; },
        "Events the bus accepted into its rings since it was built.");
    c.def_property_readonly(
        "events_dropped", [](const PyStats& v) { return v.events_dropped; },
        "Events the bus refused or discarded: a full ring under `drop_newest`\n"
        "or `fail_producer`, an event with no shard, and events still in the\n"
        "rings when the bus was released without a completed shutdown.");
    c.def_property_readonly(
        "batches_dispatched", [](const PyStats& v) { return v.batches_dispatched; },
        "Batches handed to the adapter. The direct observer for\n"
        "dispatch progress, and the only counter that moves under the\n"
        "default `drop_oldest` mode \u2014 where the producer always\n"
        "succeeds and `events_dropped` never increments.");
    c.def_property_readonly(
        "inbound_dropped", [](const PyStats& v) { return v.received.events_refused; },
        "Events that arrived from the peer (UDP backend) but were discarded\n"
        "because the shard's inbound store was full: poll faster or with\n"
        "larger limits. 0 for the other backends.");
    c.def_property_readonly(
        "datagrams_dropped", [](const PyStats& v) { return v.received.datagrams_dropped; },
        "Datagrams from the peer (UDP backend) that the operating system\n"
        "dropped because the socket's receive queue was full. 0 for the other\n"
        "backends.");
    c.def("__repr__", [](const PyStats& v) {
      return fmt::format("Stats(events_ingested={}, events_dropped={}, batches_dispatched={})", v.events_ingested,
                         v.events_dropped, v.batches_dispatched);
    });
  });
}

void add_stored_event_class(Registrar& r) {
  r.add_class<PyStoredEvent>("StoredEvent", [](auto& c) {
    c.attr("__doc__") = "A stored event returned from polling.";
    c.def_property_readonly(
        "id", [](const PyStoredEvent& v) { return v.id; },
        "The event's id as its backend reported it, e.g. a Redis stream id\n"
        "such as '1700000000000-0'.");
    c.def_property_readonly(
        "raw", [](const PyStoredEvent& v) { return v.raw; },
        "The stored event text as it was ingested; '' when the stored bytes\n"
        "are not valid UTF-8.");
    c.def_property_readonly(
        "insertion_ts", [](const PyStoredEvent& v) { return v.insertion_ts; },
        "The insertion timestamp its shard gave the event: nanoseconds since\n"
        "the shard was built, on a monotonic clock, strictly rising within the\n"
        "shard. Not a wall-clock time; comparable only within one bus.");
    c.def_property_readonly(
        "shard_id", [](const PyStoredEvent& v) { return v.shard_id; }, "The shard the event belongs to.");
    c.def(
        "parse",
        [](const PyStoredEvent& v) { return py::module_::import("json").attr("loads")(py::str(v.raw)); },
        "parse($self)\n--\n\nParse the raw JSON into a Python dict.");
    c.def("__repr__", [](const PyStoredEvent& v) {
      return fmt::format("StoredEvent(id='{}', shard_id={}, insertion_ts={})", v.id, v.shard_id, v.insertion_ts);
    });
  });
}

void add_poll_response_class(Registrar& r) {
  ensure_event_iterator_class(r.module());
  r.add_class<PyPollResponse>("PollResponse", [](auto& c) {
    c.attr("__doc__") = "Poll response containing events and cursor.";
    c.def_property_readonly(
        "events", [](const PyPollResponse& v) { return event_list(v.events); },
        "The events of this page, as a new list on every read.");
    c.def_property_readonly(
        "next_id",
        [](const PyPollResponse& v) -> py::object {
          return v.next_id ? py::object(py::str(*v.next_id)) : py::object(py::none());
        },
        "The cursor to pass as `cursor` to the next poll, or None.");
    c.def_property_readonly(
        "has_more", [](const PyPollResponse& v) { return v.has_more; },
        "True when more events are waiting: poll again at once with `next_id`.");
    // Shards left out of this response (their read failed) and shards whose
    // position could not move; an all-shards outage is otherwise
    // indistinguishable from "no events".
    c.def_property_readonly(
        "skipped_shards", [](const PyPollResponse& v) { return shard_list(v.skipped_shards); },
        "Shards left out of this page because reading them failed.");
    c.def_property_readonly(
        "stalled_shards", [](const PyPollResponse& v) { return shard_list(v.stalled_shards); },
        "Shards that still have events but whose position could not move on this page.");
    c.def("__len__", [](const PyPollResponse& v) { return v.events.size(); });
    c.def("__iter__", [](const PyPollResponse& v) { return PyEventIterator{v.events, 0}; });
    c.def("__repr__", [](const PyPollResponse& v) {
      return fmt::format("PollResponse(events=[...{}], next_id={}, has_more={})", v.events.size(),
                         v.next_id ? "Some(" + debug_quoted(*v.next_id) + ")" : std::string("None"),
                         v.has_more ? "true" : "false");
    });
  });
}

}  // namespace zav::python
