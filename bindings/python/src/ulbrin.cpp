// The query engine group: `UlbrinError`, the conversions the query files
// share, and the order the group's classes are added in.
#include <string>
#include <vector>

#include "convert.h"
#include "ulbrin.h"

namespace zav::python {

const ExceptionClass kUlbrinError{
    "UlbrinError",
    "Ulbrin query failure \xe2\x80\x94 covers planner / executor / cache errors.\n\n"
    "The string form mirrors the display text of the core `ZuraError`."};

void raise_ulbrin(std::string_view message) { raise(kUlbrinError.get(), message); }

py::object map_zura_error(const ulbrin::ZuraError& error) {
  py::object exc = make_exception(kUlbrinError.get(), error.to_string());
  const std::string_view kind = error.binding_kind();
  py::str kind_text(kind.data(), kind.size());
  // The query's failure matters more than a failure to label it.
  if (PyObject_SetAttrString(exc.ptr(), "kind", kind_text.ptr()) != 0) PyErr_Clear();
  return exc;
}

double query_f64(py::handle value, const char* argument) {
  double v = PyFloat_AsDouble(value.ptr());
  if (v == -1.0 && PyErr_Occurred()) {
    add_argument_note(argument);
    throw py::error_already_set();
  }
  return v;
}

// The items of a sequence argument, refusing a single str.
py::list query_sequence(py::handle value, const char* argument, const char* expected) {
  if (PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr())) raise_not_instance(value, expected, argument);
  PyObject* list = PySequence_List(value.ptr());
  if (list == nullptr) {
    add_argument_note(argument);
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::list>(list);
}

std::optional<std::vector<std::string>> to_group_names(py::handle value) {
  if (value.is_none()) return std::nullopt;
  std::vector<std::string> names;
  for (py::handle item : query_sequence(value, "group_by", "Sequence")) names.emplace_back(to_str(item, "group_by"));
  return names;
}

std::string query_str(py::handle value, const char* argument) { return std::string(to_str(value, argument)); }

const PyZuraQuery& query_arg(py::handle value, const char* argument) {
  return to_instance<PyZuraQuery>(value, "ZuraQuery", argument);
}

// One engine error of each kind, as the runners would raise it: most kinds
// have no query of this binding that provokes them.
void add_ulbrin_testing(py::module_& testing) {
  testing.def("ulbrin_error", [](int position) {
    using E = ulbrin::ZuraError;
    using ulbrin::SeqNum;
    using ulbrin::SeqRange;
    static const std::vector<E> kSamples = {
        E::HistoricalRangeUnavailable{
            0x1f, SeqRange{SeqNum(5), SeqNum(9)}, {SeqRange{SeqNum(0), SeqNum(4)}, SeqRange{SeqNum(7), SeqNum(12)}}},
        E::LineageMaxDepthExceeded{42, 8},
        E::LineageCycleDetected{42, {1, 2, 3}},
        E::JoinMemoryExceeded{1024, "broadcast-hash"},
        E::QueryBudgetExceeded{ulbrin::BudgetMetric::MaxRows, 11, 10},
        E::PartialResult{{}, "peer left", ""},
        E::planner("no plan"),
        E::ExecutorError{0xab, "read failed"},
        E::NoCapableHolder{7, "gpu"},
        E::AmbiguousDiscovery{{1, 2}, "tag:x"},
        E::cancelled(),
        E::Unauthorized{},
    };
    return map_zura_error(kSamples.at(static_cast<size_t>(position)));
  });
  add_ulbrin_run_testing(testing);
}

void register_query_engine(Registrar& r) {
  add_query_class(r);
  add_run_classes(r);
  add_decoded_classes(r);
  add_lineage_entry_class(r);
  add_predicate_class(r);
  add_query_builder_class(r);
  r.add_exception(kUlbrinError);
}

}  // namespace zav::python