// Islands of the blocking mesh class.
//
// Matching only reads the node's folds and keeps the interpreter lock; the
// node's publication and reservations sign, apply and send to every peer,
// and let the lock go for that, keeping their borrow of the mesh.
#include "zura_islands.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/text_quote.h"
#include "bus/blocking.h"
#include "convert.h"
#include "exceptions.h"
#include "rt/runtime.h"
#include "zura/fold/island_match.h"
#include "zura/fold/reservation_fold.h"
#include "zura/fold/wire.h"
#include "zura/node/folds.h"
#include "zura/node/zura_node.h"
#include "zura_streams.h"

namespace zav::python {

using zura::MatchCriteria;
using zura::ReservationOutcome;
using zura::SelectionPolicy;

namespace {

[[noreturn]] void raise_type_error(const std::string& message, const char* argument) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  add_argument_note(argument);
  throw py::error_already_set();
}

// The items of a sequence that is not a str (a str would otherwise be taken
// apart into its characters).
py::object sequence_items(py::handle value, const char* item_kind, const char* argument) {
  if (PyUnicode_Check(value.ptr())) raise_type_error(std::string("Can't convert 'str' to a list of ") + item_kind, argument);
  if (!PySequence_Check(value.ptr())) raise_not_instance(value, "Sequence", argument);
  auto seq = py::reinterpret_steal<py::object>(PySequence_Fast(value.ptr(), "expected a sequence"));
  if (!seq) throw py::error_already_set();
  return seq;
}

std::vector<std::string> to_strings(py::handle value, const char* argument) {
  py::object seq = sequence_items(value, "str", argument);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.emplace_back(to_str(PySequence_Fast_GET_ITEM(seq.ptr(), i), argument));
  return out;
}

std::vector<std::vector<std::string>> to_string_groups(py::handle value, const char* argument) {
  py::object seq = sequence_items(value, "list of str", argument);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  std::vector<std::vector<std::string>> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(to_strings(PySequence_Fast_GET_ITEM(seq.ptr(), i), argument));
  return out;
}

std::vector<uint32_t> to_u32s(py::handle value, const char* argument) {
  py::object seq = sequence_items(value, "int", argument);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  std::vector<uint32_t> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(to_int<uint32_t>(PySequence_Fast_GET_ITEM(seq.ptr(), i), argument));
  return out;
}

// A list keyword: the empty list when left out; None is a conversion error.
std::vector<std::string> to_strings_or_empty(py::handle value, const char* argument) {
  if (value.is(omitted())) return {};
  return to_strings(value, argument);
}

double to_double(py::handle value, const char* argument) {
  double v = PyFloat_AsDouble(value.ptr());
  if (v == -1.0 && PyErr_Occurred()) {
    add_argument_note(argument);
    throw py::error_already_set();
  }
  return v;
}

// Rounded to the nearest 32-bit float; a finite value beyond its range
// becomes an infinity, as the hardware conversion would give, without the
// undefined out-of-range cast.
float to_f32(double v) {
  if (!std::isfinite(v) || std::fabs(v) <= FLT_MAX) return static_cast<float>(v);
  // Halfway between FLT_MAX and the next power of two rounds to even: the infinity.
  constexpr double kHalfway = static_cast<double>(FLT_MAX) + 0x1p103;
  const float magnitude = std::fabs(v) < kHalfway ? FLT_MAX : INFINITY;
  return v < 0 ? -magnitude : magnitude;
}

std::optional<float> to_optional_f32(py::handle value, const char* argument) {
  if (value.is_none()) return std::nullopt;
  return to_f32(to_double(value, argument));
}

// The island-match keywords, converted but not yet judged.
struct GangArgs {
  std::vector<std::string> tags_all;
  std::vector<std::string> tags_any;
  std::vector<std::vector<std::string>> tag_groups_all;
  std::optional<std::string> region;
  std::optional<uint64_t> min_units;
  std::optional<float> max_load;
  std::optional<uint32_t> max_p50_latency_us;
  std::vector<std::string> require_all;
  std::vector<std::string> require_any;
  std::optional<std::string> selection;
  std::optional<float> load_band_target;
  std::optional<std::string> prefer_capability;
};

// The keywords after `tags_all` (and, for a claim, the hold-until time), in
// signature order.
struct GangHandles {
  py::handle tags_any, tag_groups_all, region, min_units, max_load, max_p50_latency_us, require_all, require_any,
      selection, load_band_target, prefer_capability;
};

void convert_gang_rest(GangArgs& a, const GangHandles& h) {
  a.tags_any = to_strings_or_empty(h.tags_any, "tags_any");
  if (!h.tag_groups_all.is(omitted())) a.tag_groups_all = to_string_groups(h.tag_groups_all, "tag_groups_all");
  a.region = to_optional_str(h.region, "region");
  if (!h.min_units.is_none()) a.min_units = to_u64(h.min_units, "min_units");
  a.max_load = to_optional_f32(h.max_load, "max_load");
  if (!h.max_p50_latency_us.is_none()) a.max_p50_latency_us = to_int<uint32_t>(h.max_p50_latency_us, "max_p50_latency_us");
  a.require_all = to_strings_or_empty(h.require_all, "require_all");
  a.require_any = to_strings_or_empty(h.require_any, "require_any");
  a.selection = to_optional_str(h.selection, "selection");
  a.load_band_target = to_optional_f32(h.load_band_target, "load_band_target");
  a.prefer_capability = to_optional_str(h.prefer_capability, "prefer_capability");
}

// The node's criteria for converted keywords; an unknown selection policy
// raises ValueError.
MatchCriteria build_gang_criteria(GangArgs a) {
  MatchCriteria c;
  c.selection = SelectionPolicy::LeastLoaded;
  c.load_band_target = 0.5F;
  if (a.selection) {
    auto policy = zura::selection_policy_from_name(*a.selection);
    if (!policy) raise(PyExc_ValueError, "unknown selection policy " + base::quoted_form(*a.selection));
    c.selection = *policy;
    if (*policy == SelectionPolicy::LoadBand && a.load_band_target) c.load_band_target = *a.load_band_target;
  }
  c.tags_all = std::move(a.tags_all);
  c.tags_any = std::move(a.tags_any);
  c.tag_groups_all = std::move(a.tag_groups_all);
  c.region = std::move(a.region);
  c.min_units = static_cast<size_t>(a.min_units.value_or(0));
  c.max_load = a.max_load;
  c.max_p50_latency_us = a.max_p50_latency_us;
  c.require_all = std::move(a.require_all);
  c.require_any = std::move(a.require_any);
  c.prefer_capability = std::move(a.prefer_capability);
  return c;
}

// The value of a node operation run with the lock let go, or RuntimeError
// "gang: " and the node's error.
template <class T>
T gang_result(base::Result<base::Result<T, bus::AdapterError>, rt::BlockOnError> r) {
  if (!r) throw std::runtime_error("gang: " + bus::detail::blocking_error(r.error()).to_string());
  if (!*r) throw std::runtime_error("gang: " + r->error().to_string());
  return std::move(**r);
}

const char* outcome_text(ReservationOutcome o) { return o == ReservationOutcome::Won ? "won" : "lost"; }

py::list to_id_list(const std::vector<uint64_t>& ids) {
  py::list out(ids.size());
  for (size_t i = 0; i < ids.size(); ++i)
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), py::int_(ids[i]).release().ptr());
  return out;
}

constexpr const char* kPublishDoc =
    "publish_island_topology($self, id, units, capabilities, load, p50_latency_us)\n"
    "--\n"
    "\n"
    "Publish this node's record of one island.\n"
    "\n"
    "Args:\n"
    "    id: The island's id, its key in every node's island fold\n"
    "    units: The island's unit numbers (kept sorted, without repeats)\n"
    "    capabilities: The capability tags resident on the island, e.g. \"model:<hex id>\"\n"
    "    load: The island's current load, kept as a 32-bit float\n"
    "    p50_latency_us: The island's median latency in microseconds\n"
    "\n"
    "The record is signed with this node as its host, taken into this\n"
    "node's own island fold at once and sent to every peer. Each fold keeps\n"
    "it for 30 s: publish it again, under the same id, more often than that\n"
    "to keep the island visible. A load that is not a finite number raises\n"
    "RuntimeError, since no fold would keep the record.\n"
    "\n"
    "Returns:\n"
    "    The number of peers the record was sent to. Other Python threads\n"
    "    keep running meanwhile.";

constexpr const char* kMatchDoc =
    "match_islands($self, tags_all, tags_any=..., tag_groups_all=..., region=None, min_units=None, "
    "max_load=None, max_p50_latency_us=None, require_all=..., require_any=..., selection=None, "
    "load_band_target=None, prefer_capability=None)\n"
    "--\n"
    "\n"
    "Ids of the islands that fit the criteria, best first.\n"
    "\n"
    "The host criteria (`tags_all`, `tags_any`, `tag_groups_all` and\n"
    "`region`) are judged against each host's announced capabilities: a\n"
    "node that has not announced its capabilities hosts no matching island,\n"
    "this node included. The island criteria: at least `min_units` units,\n"
    "a load of at most `max_load`, a median latency of at most\n"
    "`max_p50_latency_us`, every tag of `require_all` and one of\n"
    "`require_any` among its resident capabilities. The list keywords\n"
    "default to the empty list; None is refused for them.\n"
    "\n"
    "`selection` orders the result: \"least_loaded\" (the default), \"pack\"\n"
    "(highest load first), \"load_band\" (closest to `load_band_target`, 0.5\n"
    "when None) or \"lowest_id\"; equal islands go by id. Islands carrying\n"
    "`prefer_capability` come before the others. Reads this node's folds\n"
    "only and reserves nothing (see `claim_island`).";

constexpr const char* kReserveDoc =
    "reserve_island($self, island, until_unix_us)\n"
    "--\n"
    "\n"
    "Hold an island for this node until `until_unix_us`, wall-clock\n"
    "microseconds since the Unix epoch.\n"
    "\n"
    "Returns \"won\" when this node's own reservation fold took the hold,\n"
    "which is then sent to every peer, and \"lost\" when it kept another\n"
    "node's hold that is still running (nothing is sent). A hold stays in\n"
    "each fold for 30 s whatever its end time: reserve again within that\n"
    "time to keep it. Other Python threads keep running meanwhile.";

constexpr const char* kReleaseDoc =
    "release_island($self, island)\n"
    "--\n"
    "\n"
    "Give up this node's hold on an island.\n"
    "\n"
    "Returns \"won\" when this node held it (the release is sent to every\n"
    "peer) and \"lost\" when it did not hold it, in which case nothing is\n"
    "sent. Other Python threads keep running meanwhile.";

constexpr const char* kClaimDoc =
    "claim_island($self, tags_all, until_unix_us, tags_any=..., tag_groups_all=..., region=None, "
    "min_units=None, max_load=None, max_p50_latency_us=None, require_all=..., require_any=..., "
    "selection=None, load_band_target=None, prefer_capability=None)\n"
    "--\n"
    "\n"
    "Reserve the best island this node can get until `until_unix_us`.\n"
    "\n"
    "Matches islands exactly as `match_islands` does, with the same\n"
    "keywords, and tries to reserve them in that order. Returns the id of\n"
    "the first one won, or None when nothing matched or every match is held\n"
    "by another node. Other Python threads keep running meanwhile.";

}  // namespace

void add_island_methods(py::class_<PyZavZura>& c) {
  const auto list_default = py::reinterpret_borrow<py::object>(omitted());

  c.def(
      "publish_island_topology",
      [](const PyZavZura& self, py::handle id_arg, py::handle units_arg, py::handle capabilities_arg,
         py::handle load_arg, py::handle p50_arg) {
        auto guard = self.borrow();
        uint64_t id = to_u64(id_arg, "id");
        std::vector<uint32_t> units = to_u32s(units_arg, "units");
        std::vector<std::string> capabilities = to_strings(capabilities_arg, "capabilities");
        double load = to_double(load_arg, "load");
        auto p50 = to_int<uint32_t>(p50_arg, "p50_latency_us");
        std::shared_ptr<zura::ZuraNode> node = self.node();
        std::shared_ptr<rt::Runtime> runtime = self.runtime();
        std::sort(units.begin(), units.end());
        units.erase(std::unique(units.begin(), units.end()), units.end());
        zura::IslandRecord record;
        record.id = id;
        record.units = std::move(units);
        record.host = 0;  // the node puts its own id here
        record.capabilities = std::move(capabilities);
        record.load = to_f32(load);
        record.p50_latency_us = p50;
        return gang_result(run_unlocked(runtime, node->publish_island_topology(std::move(record))));
      },
      py::arg("id"), py::arg("units"), py::arg("capabilities"), py::arg("load"), py::arg("p50_latency_us"),
      kPublishDoc);

  c.def(
      "match_islands",
      [](const PyZavZura& self, py::handle tags_all, py::handle tags_any, py::handle tag_groups_all, py::handle region,
         py::handle min_units, py::handle max_load, py::handle max_p50_latency_us, py::handle require_all,
         py::handle require_any, py::handle selection, py::handle load_band_target, py::handle prefer_capability) {
        auto guard = self.borrow();
        GangArgs args;
        args.tags_all = to_strings(tags_all, "tags_all");
        convert_gang_rest(args, {tags_any, tag_groups_all, region, min_units, max_load, max_p50_latency_us,
                                 require_all, require_any, selection, load_band_target, prefer_capability});
        const auto& node = self.node();
        MatchCriteria criteria = build_gang_criteria(std::move(args));
        return to_id_list(node->match_islands(criteria));
      },
      py::arg("tags_all"), py::arg("tags_any") = list_default, py::arg("tag_groups_all") = list_default,
      py::arg("region") = py::none(), py::arg("min_units") = py::none(), py::arg("max_load") = py::none(),
      py::arg("max_p50_latency_us") = py::none(), py::arg("require_all") = list_default,
      py::arg("require_any") = list_default, py::arg("selection") = py::none(),
      py::arg("load_band_target") = py::none(), py::arg("prefer_capability") = py::none(), kMatchDoc);

  c.def(
      "reserve_island",
      [](const PyZavZura& self, py::handle island_arg, py::handle until_arg) {
        auto guard = self.borrow();
        uint64_t island = to_u64(island_arg, "island");
        uint64_t until = to_u64(until_arg, "until_unix_us");
        std::shared_ptr<zura::ZuraNode> node = self.node();
        std::shared_ptr<rt::Runtime> runtime = self.runtime();
        return outcome_text(gang_result(run_unlocked(runtime, node->reserve_island(island, until))));
      },
      py::arg("island"), py::arg("until_unix_us"), kReserveDoc);

  c.def(
      "release_island",
      [](const PyZavZura& self, py::handle island_arg) {
        auto guard = self.borrow();
        uint64_t island = to_u64(island_arg, "island");
        std::shared_ptr<zura::ZuraNode> node = self.node();
        std::shared_ptr<rt::Runtime> runtime = self.runtime();
        return outcome_text(gang_result(run_unlocked(runtime, node->release_island(island))));
      },
      py::arg("island"), kReleaseDoc);

  c.def(
      "claim_island",
      [](const PyZavZura& self, py::handle tags_all, py::handle until_arg, py::handle tags_any,
         py::handle tag_groups_all, py::handle region, py::handle min_units, py::handle max_load,
         py::handle max_p50_latency_us, py::handle require_all, py::handle require_any, py::handle selection,
         py::handle load_band_target, py::handle prefer_capability) -> py::object {
        auto guard = self.borrow();
        GangArgs args;
        args.tags_all = to_strings(tags_all, "tags_all");
        uint64_t until = to_u64(until_arg, "until_unix_us");
        convert_gang_rest(args, {tags_any, tag_groups_all, region, min_units, max_load, max_p50_latency_us,
                                 require_all, require_any, selection, load_band_target, prefer_capability});
        std::shared_ptr<zura::ZuraNode> node = self.node();
        std::shared_ptr<rt::Runtime> runtime = self.runtime();
        MatchCriteria criteria = build_gang_criteria(std::move(args));
        auto won = gang_result(run_unlocked(runtime, node->claim_island(std::move(criteria), until)));
        if (!won) return py::none();
        return py::int_(*won);
      },
      py::arg("tags_all"), py::arg("until_unix_us"), py::arg("tags_any") = list_default, py::arg("tag_groups_all") = list_default,
      py::arg("region") = py::none(), py::arg("min_units") = py::none(), py::arg("max_load") = py::none(),
      py::arg("max_p50_latency_us") = py::none(), py::arg("require_all") = list_default,
      py::arg("require_any") = list_default, py::arg("selection") = py::none(),
      py::arg("load_band_target") = py::none(), py::arg("prefer_capability") = py::none(), kClaimDoc);
}

void add_island_testing(py::module_& testing) {
  testing.def(
      "reservation_holder",
      [](py::handle mesh, py::handle island_arg) -> py::object {
        const PyZavZura& self = to_instance<PyZavZura>(mesh, "ZavZura", "mesh");
        auto guard = self.borrow();
        uint64_t island = to_u64(island_arg, "island");
        auto holder = zura::holder_of(*self.node()->folds->reservation_fold, island);
        if (!holder) return py::none();
        return py::int_(*holder);
      },
      py::arg("mesh"), py::arg("island"),
      "reservation_holder(mesh, island)\n--\n\n"
      "The node id `mesh`'s reservation fold names as the island's holder, or None.");
}

}  // namespace zav::python
