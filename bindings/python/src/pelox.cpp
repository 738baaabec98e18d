// The bindings' runtime, the log and state exception classes, WriteToken
// and the log manager class Pelox.
//
// Pelox runs on the calling thread with the interpreter lock held; opening
// a file blocks on the bindings' runtime so that the background tasks the
// file starts (periodic fsync, replication) run there. Every refusal this
// class makes itself comes before any call that changes the manager.
#include "pelox.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/siphash.h"
#include "base/text_quote.h"
#include "convert.h"
#include "pelox/manager.h"
#include "pelox/replication_config.h"
#include "pelox_file.h"
#include "zura.h"
#include "zura/channel/channel_name.h"

namespace zav::python {

namespace exc {
const ExceptionClass MirvanError(
    "MirvanError",
    "Raised when a Mirvan adapter operation fails. Covers `adapter closed`, `fold stopped at seq N`, and "
    "underlying Pelox storage errors. Catch with `except MirvanError:`.");
const ExceptionClass ZavDbError(
    "ZavDbError",
    "Raised when a ZavDB operation fails. Covers snapshot encode / decode errors and missing-model accesses "
    "(tasks / memories not enabled on this handle). Per-adapter operations raise `MirvanError`; this class is "
    "reserved for errors that span the ZavDB handle itself.");
const ExceptionClass PeloxError(
    "PeloxError",
    "Raised when a raw Pelox file operation fails: append / tail / read / sync / close, invalid channel names, "
    "mutually-exclusive config options, or `persistent=True` without a `persistent_dir` on the owning `Pelox`.");
}  // namespace exc

namespace {

std::mutex g_runtime_mu;
std::shared_ptr<GuardedRuntime>* g_runtime = nullptr;  // under g_runtime_mu; leaked, never cleared

// ---- argument conversion ----

std::optional<float> opt_f32(py::handle value, const char* argument) {
  if (value.is_none()) return std::nullopt;
  const double v = PyFloat_AsDouble(value.ptr());
  if (v == -1.0 && PyErr_Occurred() != nullptr) {
    add_argument_note(argument);
    throw py::error_already_set();
  }
  return static_cast<float>(v);
}

std::optional<std::vector<uint64_t>> opt_u64_list(py::handle value, const char* argument) {
  if (value.is_none()) return std::nullopt;
  if (PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr())) raise_not_instance(value, "Sequence", argument);
  std::vector<uint64_t> out;
  for (py::handle item : py::reinterpret_borrow<py::sequence>(value)) out.push_back(to_u64(item, argument));
  return out;
}

std::vector<std::string> opt_str_list(py::handle value, const char* argument) {
  std::vector<std::string> out;
  if (value.is_none()) return out;
  if (PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr())) raise_not_instance(value, "Sequence", argument);
  for (py::handle item : py::reinterpret_borrow<py::sequence>(value)) out.emplace_back(to_str(item, argument));
  return out;
}

// Single precision as the messages print it: the shortest form that reads
// back, "NaN" and "inf" for the non-finite.
std::string f32_text(float v) { return std::isnan(v) ? std::string("NaN") : fmt::format("{}", v); }

// Finite and inside (lo, hi] / [lo, hi] as the rule says.
bool finite_in(float v, float lo, bool lo_open, float hi) {
  if (!std::isfinite(v)) return false;
  return (lo_open ? v > lo : v >= lo) && v <= hi;
}

// ---- open_file ----

struct OpenFileArgs {
  std::string name;
  bool persistent = false;
  std::optional<uint64_t> fsync_every_n, fsync_interval_ms, retention_max_events, retention_max_bytes,
      retention_max_age_ms;
  bool replication = false;
  std::optional<uint32_t> replication_factor;
  std::optional<uint64_t> replication_heartbeat_ms;
  std::optional<std::string> replication_placement;
  std::optional<std::vector<uint64_t>> replication_pinned_nodes;
  std::optional<uint64_t> replication_leader_pinned;
  std::optional<std::string> replication_on_under_capacity;
  std::optional<float> replication_budget_fraction;
};

pelox::ReplicationConfig replication_from(const OpenFileArgs& a) {
  pelox::ReplicationConfig cfg;
  if (a.replication_factor) {
    if (*a.replication_factor > 255) {
      raise_pelox(fmt::format("replication_factor must fit in u8 (got {})", *a.replication_factor));
    }
    cfg.factor = static_cast<uint8_t>(*a.replication_factor);
  }
  if (a.replication_heartbeat_ms) cfg.heartbeat_ms = *a.replication_heartbeat_ms;
  const std::string placement = a.replication_placement.value_or("standard");
  if (placement == "pinned") {
    if (!a.replication_pinned_nodes) raise_pelox("replication_pinned_nodes required when replication_placement = 'pinned'");
    if (a.replication_pinned_nodes->empty()) {
      raise_pelox("replication_pinned_nodes must be non-empty when replication_placement = 'pinned'");
    }
    const auto& nodes = *a.replication_pinned_nodes;
    if (a.replication_leader_pinned && std::find(nodes.begin(), nodes.end(), *a.replication_leader_pinned) == nodes.end()) {
      raise_pelox(fmt::format("replication_leader_pinned {} is not in replication_pinned_nodes", *a.replication_leader_pinned));
    }
    cfg.placement = pelox::PlacementStrategy::pinned_to(nodes);
  } else if (placement == "colocation_strict") {
    cfg.placement = pelox::PlacementStrategy::colocation_strict();
  } else if (placement != "standard") {
    raise_pelox("unknown replication_placement " + base::quoted_form(placement) +
                "; expected 'standard', 'pinned', or 'colocation_strict'");
  }
  cfg.leader_pinned = a.replication_leader_pinned;
  const std::string policy = a.replication_on_under_capacity.value_or("withdraw");
  if (policy == "evict_oldest") {
    cfg.on_under_capacity = pelox::UnderCapacityPolicy::EvictOldest;
  } else if (policy != "withdraw") {
    raise_pelox("unknown replication_on_under_capacity " + base::quoted_form(policy) +
                "; expected 'withdraw' or 'evict_oldest'");
  }
  if (a.replication_budget_fraction) cfg.replication_budget_fraction = *a.replication_budget_fraction;
  if (auto valid = cfg.validate(); !valid) raise_pelox("replication config invalid: " + valid.error().to_string());
  return cfg;
}

// The checks of open_file in their order, then the configuration.
pelox::PeloxFileConfig file_config_from(const OpenFileArgs& a) {
  pelox::PeloxFileConfig cfg;
  cfg.persistent = a.persistent;
  if (a.fsync_every_n && a.fsync_interval_ms) raise_pelox("fsync_every_n and fsync_interval_ms are mutually exclusive");
  if (a.fsync_every_n) {
    if (*a.fsync_every_n == 0) raise_pelox("fsync_every_n must be > 0");
    cfg.fsync_policy = pelox::FsyncPolicy::every_n(*a.fsync_every_n);
  }
  if (a.fsync_interval_ms) {
    if (*a.fsync_interval_ms == 0) raise_pelox("fsync_interval_ms must be > 0");
    cfg.fsync_policy = pelox::FsyncPolicy::every(base::Duration::from_millis(*a.fsync_interval_ms));
  }
  cfg.retention_max_events = a.retention_max_events;
  cfg.retention_max_bytes = a.retention_max_bytes;
  if (a.retention_max_age_ms) cfg.retention_max_age = pelox::retention_age_from_millis(*a.retention_max_age_ms);
  if (!a.replication) {
    const std::pair<bool, const char*> given[] = {
        {a.replication_factor.has_value(), "replication_factor"},
        {a.replication_heartbeat_ms.has_value(), "replication_heartbeat_ms"},
        {a.replication_placement.has_value(), "replication_placement"},
        {a.replication_pinned_nodes.has_value(), "replication_pinned_nodes"},
        {a.replication_leader_pinned.has_value(), "replication_leader_pinned"},
        {a.replication_on_under_capacity.has_value(), "replication_on_under_capacity"},
        {a.replication_budget_fraction.has_value(), "replication_budget_fraction"},
    };
    for (const auto& [present, kwarg] : given) {
      if (present) {
        raise_pelox(std::string("replication: ") + kwarg +
                    " specified without replication=True; set replication=True to opt the channel in, or remove "
                    "the kwarg");
      }
    }
  } else {
    cfg.replication = replication_from(a);
  }
  return cfg;
}

py::object open_file(const PyPelox& self, py::handle name, py::handle persistent, py::handle fsync_every_n,
                     py::handle fsync_interval_ms, py::handle retention_max_events, py::handle retention_max_bytes,
                     py::handle retention_max_age_ms, py::handle replication, py::handle replication_factor,
                     py::handle replication_heartbeat_ms, py::handle replication_placement,
                     py::handle replication_pinned_nodes, py::handle replication_leader_pinned,
                     py::handle replication_on_under_capacity, py::handle replication_budget_fraction) {
  OpenFileArgs a;
  a.name = std::string(to_str(name, "name"));
  a.persistent = to_strict_bool(persistent, "persistent");
  a.fsync_every_n = opt_u64(fsync_every_n, "fsync_every_n");
  a.fsync_interval_ms = opt_u64(fsync_interval_ms, "fsync_interval_ms");
  a.retention_max_events = opt_u64(retention_max_events, "retention_max_events");
  a.retention_max_bytes = opt_u64(retention_max_bytes, "retention_max_bytes");
  a.retention_max_age_ms = opt_u64(retention_max_age_ms, "retention_max_age_ms");
  a.replication = to_strict_bool(replication, "replication");
  if (!replication_factor.is_none()) a.replication_factor = to_int<uint32_t>(replication_factor, "replication_factor");
  a.replication_heartbeat_ms = opt_u64(replication_heartbeat_ms, "replication_heartbeat_ms");
  a.replication_placement = to_optional_str(replication_placement, "replication_placement");
  a.replication_pinned_nodes = opt_u64_list(replication_pinned_nodes, "replication_pinned_nodes");
  a.replication_leader_pinned = opt_u64(replication_leader_pinned, "replication_leader_pinned");
  a.replication_on_under_capacity = to_optional_str(replication_on_under_capacity, "replication_on_under_capacity");
  a.replication_budget_fraction = opt_f32(replication_budget_fraction, "replication_budget_fraction");

  auto channel = zura::ChannelName::create(a.name);
  if (!channel) raise_pelox(channel.error().to_string());
  pelox::PeloxFileConfig config = file_config_from(a);
  std::shared_ptr<GuardedRuntime> runtime = make_runtime();
  auto opened = rt::block_on(runtime->get(), self.manager->open_file(std::move(*channel), std::move(config)));
  if (!opened) raise(PyExc_RuntimeError, opened.error().to_string());
  if (!*opened) raise_pelox("open_file: " + opened->error().to_string());
  return wrap_pelox_file(std::move(**opened), std::move(runtime));
}

// ---- greedy cache and gravity ----

std::shared_ptr<zura::ZuraNode> node_of(py::handle mesh) {
  const PyZavZura& z = to_instance<PyZavZura>(mesh, "ZavZura", "mesh");
  auto guard = z.borrow();
  return z.node();
}

void enable_greedy(py::handle mesh, py::handle scopes, py::handle proximity_max_rtt_ms,
                   py::handle per_channel_cap_bytes, py::handle total_cap_bytes, py::handle bandwidth_budget_fraction,
                   py::handle nic_peak_bytes_per_s, py::handle observer_inflight_cap, py::handle intent_match,
                   py::handle colocation_policy) {
  if (!py::isinstance<PyZavZura>(mesh)) raise_not_instance(mesh, "ZavZura", "mesh");
  (void)opt_str_list(scopes, "scopes");
  const uint64_t rtt_ms = opt_u64(proximity_max_rtt_ms, "proximity_max_rtt_ms").value_or(200);
  const uint64_t per_channel = opt_u64(per_channel_cap_bytes, "per_channel_cap_bytes").value_or(104'857'600);
  const uint64_t total = opt_u64(total_cap_bytes, "total_cap_bytes").value_or(10'737'418'240ull);
  const float bandwidth = opt_f32(bandwidth_budget_fraction, "bandwidth_budget_fraction").value_or(0.25f);
  (void)opt_u64(nic_peak_bytes_per_s, "nic_peak_bytes_per_s");
  (void)opt_u64(observer_inflight_cap, "observer_inflight_cap");
  const std::string intent = to_optional_str(intent_match, "intent_match").value_or("any_of_local_capabilities");
  const std::string colocation = to_optional_str(colocation_policy, "colocation_policy").value_or("soft_preference");

  if (intent != "disabled" && intent != "any_of_local_capabilities" && intent != "strict") {
    raise_pelox("greedy intent_match " + base::quoted_form(intent) +
                " unknown (expected disabled, any_of_local_capabilities, strict)");
  }
  if (colocation != "ignore" && colocation != "soft_preference" && colocation != "strict_required") {
    raise_pelox("greedy colocation_policy " + base::quoted_form(colocation) +
                " unknown (expected ignore, soft_preference, strict_required)");
  }
  (void)node_of(mesh);
  if (per_channel < 1'048'576) {
    raise_pelox(fmt::format("greedy config invalid: greedy per_channel_cap_bytes {} below minimum {}", per_channel,
                            1'048'576));
  }
  if (total < per_channel) {
    raise_pelox(fmt::format("greedy config invalid: greedy total_cap_bytes {} must be \u2265 per_channel_cap_bytes {}",
                            total, per_channel));
  }
  if (!finite_in(bandwidth, 0.0f, true, 1.0f)) {
    raise_pelox(fmt::format(
        "greedy config invalid: greedy bandwidth_budget_fraction {} outside (0.0, 1.0] or non-finite",
        f32_text(bandwidth)));
  }
  if (rtt_ms == 0) raise_pelox("greedy config invalid: greedy proximity_max_rtt must be non-zero");
  // The greedy chain cache is not part of this build's log manager yet.
  raise_pelox("enable_greedy_brimholt: the greedy chain cache is not available in this build");
}

void enable_gravity(py::handle mesh, py::handle tick_interval_ms, py::handle enabled, py::handle emit_threshold_ratio,
                    py::handle decay_half_life_secs, py::handle normalization_reference_rate) {
  if (!py::isinstance<PyZavZura>(mesh)) raise_not_instance(mesh, "ZavZura", "mesh");
  const uint64_t tick_ms = to_u64(tick_interval_ms, "tick_interval_ms");
  (void)to_strict_bool(enabled, "enabled");
  const float ratio = opt_f32(emit_threshold_ratio, "emit_threshold_ratio").value_or(2.0f);
  const uint64_t half_life = opt_u64(decay_half_life_secs, "decay_half_life_secs").value_or(1800);
  const float rate = opt_f32(normalization_reference_rate, "normalization_reference_rate").value_or(1000.0f);
  (void)node_of(mesh);
  // A zero period cannot drive the tick task.
  if (tick_ms == 0) raise_pelox("gravity invalid: tick_interval_ms must be > 0");
  if (!finite_in(ratio, 1.01f, false, 10.0f)) {
    raise_pelox(fmt::format("gravity invalid: data-gravity emit_threshold_ratio {} outside [{}, {}] or non-finite",
                            f32_text(ratio), 1.01f, 10.0f));
  }
  if (half_life == 0) raise_pelox("gravity invalid: data-gravity decay_half_life must be non-zero");
  if (!std::isfinite(rate) || rate < 1.5f) {
    raise_pelox(fmt::format("gravity invalid: data-gravity normalization_reference_rate {} below floor {} or non-finite",
                            f32_text(rate), 1.5f));
  }
  // Gravity rides on the greedy cache, which this build cannot switch on.
  raise_pelox("gravity invalid: data-gravity requires greedy to be enabled first");
}

// ---- WriteToken ----

// The text form: 16 hex digits (either case; a leading '+' may stand for
// the first), ':', a decimal u64 (a leading '+' allowed).
base::Result<pelox::WriteToken, pelox::WriteTokenParseError> parse_token(std::string_view text) {
  using E = pelox::WriteTokenParseError;
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return base::fail(E::MissingSeparator);
  if (colon != 16) return base::fail(E::BadOrigin);
  std::string_view origin = text.substr(0, 16);
  if (origin.front() == '+') origin.remove_prefix(1);
  uint64_t o = 0;
  for (char ch : origin) {
    int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
    if (d < 0) return base::fail(E::BadOrigin);
    o = (o << 4) | static_cast<uint64_t>(d);
  }
  std::string_view seq = text.substr(17);
  if (!seq.empty() && seq.front() == '+') seq.remove_prefix(1);
  if (seq.empty()) return base::fail(E::BadSeq);
  uint64_t n = 0;
  for (char ch : seq) {
    if (ch < '0' || ch > '9') return base::fail(E::BadSeq);
    const auto d = static_cast<uint64_t>(ch - '0');
    if (n > (~uint64_t{0} - d) / 10) return base::fail(E::BadSeq);
    n = n * 10 + d;
  }
  return pelox::WriteToken{o, n};
}

int64_t token_hash(const pelox::WriteToken& t) {
  uint8_t bytes[16];
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<uint8_t>(t.origin_hash >> (8 * i));
    bytes[8 + i] = static_cast<uint8_t>(t.seq >> (8 * i));
  }
  const auto h = static_cast<int64_t>(base::siphash13(bytes));
  return h == -1 ? -2 : h;
}

constexpr const char* kWriteTokenDoc =
    "WriteToken(origin_hash, seq)\n--\n\n"
    "The address of a single write on one origin's chain: (origin hash, log seq).\n"
    "\n"
    "Pair it with a typed adapter's `wait_for_token` to make sure the adapter's\n"
    "fold has caught up with the write before reading state.";

constexpr const char* kPeloxDoc =
    "Pelox(persistent_dir=None)\n--\n\n"
    "A log manager: opens named append-only log files (`open_file`) and switches on\n"
    "replication over a mesh. Files opened with `persistent=True` live under\n"
    "`persistent_dir`; without it every file is memory-only.";

constexpr const char* kOpenFileDoc =
    "open_file($self, name, *, persistent=False, fsync_every_n=None, fsync_interval_ms=None, "
    "retention_max_events=None, retention_max_bytes=None, retention_max_age_ms=None, replication=False, "
    "replication_factor=None, replication_heartbeat_ms=None, replication_placement=None, "
    "replication_pinned_nodes=None, replication_leader_pinned=None, replication_on_under_capacity=None, "
    "replication_budget_fraction=None)\n--\n\n"
    "Open (or reuse) the log file of channel `name`. A second open of a name returns\n"
    "the same file and ignores its options, except a replication configuration that\n"
    "differs from the first, which is refused.";

}  // namespace

void raise_pelox(std::string_view message) { raise(exc::PeloxError.get(), message); }

bool to_strict_bool(py::handle value, const char* argument) {
  if (!PyBool_Check(value.ptr())) raise_not_instance(value, "bool", argument);
  return value.ptr() == Py_True;
}

std::optional<uint64_t> opt_u64(py::handle value, const char* argument) {
  if (value.is_none()) return std::nullopt;
  return to_u64(value, argument);
}

std::shared_ptr<GuardedRuntime> make_runtime() {
  std::lock_guard lk(g_runtime_mu);
  if (g_runtime == nullptr) {
    std::shared_ptr<rt::Runtime> runtime;
    try {
      runtime = rt::Runtime::create();
    } catch (const std::exception& e) {
      raise(PyExc_RuntimeError, std::string("failed to create the async runtime: ") + e.what());
    }
    g_runtime = new std::shared_ptr<GuardedRuntime>(std::make_shared<GuardedRuntime>(std::move(runtime)));
  }
  return *g_runtime;
}

void add_log_manager_classes(Registrar& r) {
  r.add_exception(exc::MirvanError);
  r.add_exception(exc::ZavDbError);
  r.add_exception(exc::PeloxError);

  r.add_class<PyWriteToken>("WriteToken", [](auto& c) {
    c.doc() = kWriteTokenDoc;
    c.def(py::init([](py::handle origin_hash, py::handle seq) {
            return PyWriteToken{{to_u64(origin_hash, "origin_hash"), to_u64(seq, "seq")}};
          }),
          py::arg("origin_hash"), py::arg("seq"));
    c.def_property_readonly("origin_hash", [](const PyWriteToken& t) { return t.token.origin_hash; });
    c.def_property_readonly("seq", [](const PyWriteToken& t) { return t.token.seq; });
    c.def_static(
        "from_string",
        [](py::handle s) {
          auto parsed = parse_token(to_str(s, "s"));
          if (!parsed) raise(PyExc_ValueError, std::string("invalid WriteToken: ") + std::string(to_string(parsed.error())));
          return PyWriteToken{*parsed};
        },
        py::arg("s"),
        "from_string(s)\n--\n\nParse a token from its `<16-hex-origin>:<seq>` string form.");
    c.def("__str__", [](const PyWriteToken& t) { return t.token.to_string(); });
    c.def("__repr__", [](const PyWriteToken& t) {
      return fmt::format("WriteToken(origin_hash={:#x}, seq={})", t.token.origin_hash, t.token.seq);
    });
    c.def("__hash__", [](const PyWriteToken& t) { return token_hash(t.token); });
    c.def("__eq__", [](const PyWriteToken& t, py::handle other) -> py::object {
      if (!py::isinstance<PyWriteToken>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
      return py::bool_(other.cast<const PyWriteToken&>().token == t.token);
    });
    c.def("__ne__", [](const PyWriteToken& t, py::handle other) -> py::object {
      if (!py::isinstance<PyWriteToken>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
      return py::bool_(!(other.cast<const PyWriteToken&>().token == t.token));
    });
  });

  r.add_class<PyPelox>("Pelox", [](auto& c) {
    c.doc() = kPeloxDoc;
    c.def(py::init([](py::handle persistent_dir) {
            PyPelox p;
            p.persistent_dir = to_optional_str(persistent_dir, "persistent_dir");
            pelox::PeloxOptions options;
            if (p.persistent_dir) options.persistent_dir = std::filesystem::path(*p.persistent_dir);
            p.manager = pelox::Pelox::create(std::move(options));
            return p;
          }),
          py::arg("persistent_dir") = py::none());
    c.def("__repr__", [](const PyPelox& p) {
      if (!p.persistent_dir) return std::string("Pelox(local)");
      return "Pelox(persistent_dir=" + base::quoted_form(*p.persistent_dir) + ")";
    });
    c.def("open_file", &open_file, py::arg("name"), py::kw_only(), py::arg("persistent") = false,
          py::arg("fsync_every_n") = py::none(), py::arg("fsync_interval_ms") = py::none(),
          py::arg("retention_max_events") = py::none(), py::arg("retention_max_bytes") = py::none(),
          py::arg("retention_max_age_ms") = py::none(), py::arg("replication") = false,
          py::arg("replication_factor") = py::none(), py::arg("replication_heartbeat_ms") = py::none(),
          py::arg("replication_placement") = py::none(), py::arg("replication_pinned_nodes") = py::none(),
          py::arg("replication_leader_pinned") = py::none(), py::arg("replication_on_under_capacity") = py::none(),
          py::arg("replication_budget_fraction") = py::none(), kOpenFileDoc);
    c.def(
        "enable_replication",
        [](const PyPelox& p, py::handle mesh) { p.manager->enable_replication(node_of(mesh)); }, py::arg("mesh"),
        "enable_replication($self, mesh)\n--\n\n"
        "Install cross-node replication on `mesh` (a ZavZura); a second call keeps the first.");
    c.def(
        "replication_runtime_count", [](const PyPelox& p) { return p.manager->replication_runtime_count(); },
        "replication_runtime_count($self)\n--\n\nPer-channel replication runtimes alive; 0 while replication is off.");
    c.def(
        "replication_prometheus_text", [](const PyPelox& p) { return p.manager->replication_prometheus_text(); },
        "replication_prometheus_text($self)\n--\n\n"
        "The replication metrics in the Prometheus text format; empty while replication is off.");
    c.def(
        "enable_greedy_brimholt",
        [](const PyPelox&, py::handle mesh, py::handle scopes, py::handle rtt, py::handle per_channel,
           py::handle total, py::handle bandwidth, py::handle nic, py::handle inflight, py::handle intent,
           py::handle colocation) {
          enable_greedy(mesh, scopes, rtt, per_channel, total, bandwidth, nic, inflight, intent, colocation);
        },
        py::arg("mesh"), py::kw_only(), py::arg("scopes") = py::none(), py::arg("proximity_max_rtt_ms") = py::none(),
        py::arg("per_channel_cap_bytes") = py::none(), py::arg("total_cap_bytes") = py::none(),
        py::arg("bandwidth_budget_fraction") = py::none(), py::arg("nic_peak_bytes_per_s") = py::none(),
        py::arg("observer_inflight_cap") = py::none(), py::arg("intent_match") = py::none(),
        py::arg("colocation_policy") = py::none(),
        "enable_greedy_brimholt($self, mesh, *, scopes=None, proximity_max_rtt_ms=None, per_channel_cap_bytes=None, "
        "total_cap_bytes=None, bandwidth_budget_fraction=None, nic_peak_bytes_per_s=None, "
        "observer_inflight_cap=None, intent_match=None, colocation_policy=None)\n--\n\n"
        "Switch on the greedy chain cache on `mesh`.");
    c.def(
        "disable_greedy_brimholt", [](const PyPelox&) {},
        "disable_greedy_brimholt($self)\n--\n\nSwitch the greedy chain cache off; nothing when it is off.");
    c.def(
        "greedy_cached_channel_count", [](const PyPelox&) { return 0; },
        "greedy_cached_channel_count($self)\n--\n\nChannels in the greedy cache; 0 while it is off.");
    c.def(
        "greedy_prometheus_text", [](const PyPelox&) { return std::string(); },
        "greedy_prometheus_text($self)\n--\n\nThe greedy cache metrics; empty while it is off.");
    c.def(
        "enable_gravity_for_greedy",
        [](const PyPelox&, py::handle mesh, py::handle tick, py::handle enabled, py::handle ratio,
           py::handle half_life, py::handle rate) { enable_gravity(mesh, tick, enabled, ratio, half_life, rate); },
        py::arg("mesh"), py::kw_only(), py::arg("tick_interval_ms") = 500, py::arg("enabled") = true,
        py::arg("emit_threshold_ratio") = py::none(), py::arg("decay_half_life_secs") = py::none(),
        py::arg("normalization_reference_rate") = py::none(),
        "enable_gravity_for_greedy($self, mesh, *, tick_interval_ms=500, enabled=True, emit_threshold_ratio=None, "
        "decay_half_life_secs=None, normalization_reference_rate=None)\n--\n\n"
        "Switch data gravity on over the greedy cache of `mesh`.");
    c.def(
        "disable_gravity_for_greedy", [](const PyPelox&) {},
        "disable_gravity_for_greedy($self)\n--\n\nSwitch data gravity off; the greedy cache keeps running.");
  });
}

}  // namespace zav::python
