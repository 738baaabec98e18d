// The aggregator clients: `RegistryClient` and `FoldQueryClient` over the
// "aggregator.registry" and "fold.query" services of a target node, their
// awaitable siblings, and the seven exception classes their failures map to.
//
// A blocking client and an awaitable sibling built from it share one core
// client: its deadline, ttl and cache are seen by both. The core reads its
// settings when a call starts, so a later change never reaches a call
// already under way. Outcomes stay C++ values until they are turned into
// Python: after the blocking wait, or on the blocking pool at completion.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "aggregator.h"
#include "awaitable_method.h"
#include "bridge.h"
#include "cancel_guard.h"
#include "convert.h"
#include "gil.h"
#include "rpc_errors.h"
#include "zura.h"
#include "zura/fold/fold_query_client.h"
#include "zura/fold/registry_client.h"
#include "zura/node/node_unary_caller.h"
#include "zura/subnet/subnet_id.h"

namespace zav::python {

using zura::FoldQueryClientError;
using zura::RegistryClientError;

namespace {

const ExceptionClass kRegistryClientError{
    "RegistryClientError",
    "Aggregator registry RPC failure. `.kind` is one of `transport` | `codec` | `unknown-template` | "
    "`duplicate-group-name` | `spawn-rejected` | `spawn-not-supported`. `.server_detail` carries the long-form "
    "text."};
const ExceptionClass kUnknownTemplate{
    "UnknownTemplate", "Daemon refused spawn \xe2\x80\x94 no template registered under the given name.",
    &kRegistryClientError};
const ExceptionClass kDuplicateGroupName{
    "DuplicateGroupName", "Daemon refused spawn \xe2\x80\x94 a group with the requested name is already registered.",
    &kRegistryClientError};
const ExceptionClass kSpawnRejected{
    "SpawnRejected", "Daemon's spawn callback rejected the request (placement / quota / policy).",
    &kRegistryClientError};
const ExceptionClass kSpawnNotSupported{
    "SpawnNotSupported", "Target daemon is read-only \xe2\x80\x94 it did not install a spawn callback.",
    &kRegistryClientError};
const ExceptionClass kFoldQueryClientError{
    "FoldQueryClientError",
    "Fold-query RPC failure. `.kind` is one of `transport` | `codec` | `unknown-kind`. `.server_detail` carries "
    "the long-form text."};
const ExceptionClass kUnknownFoldKind{
    "UnknownFoldKind", "Daemon does not register a summarizer for the requested fold kind.", &kFoldQueryClientError};

// ---- error mapping ----

// An attribute that cannot be set is left off: the failure itself is what
// the caller must see.
py::object set_err_attrs(py::object exc, const std::string& kind, const std::string& detail) {
  py::str k(kind);
  py::str d(detail);
  if (PyObject_SetAttrString(exc.ptr(), "kind", k.ptr()) != 0) PyErr_Clear();
  if (PyObject_SetAttrString(exc.ptr(), "server_detail", d.ptr()) != 0) PyErr_Clear();
  return exc;
}

py::object agg_error(const ExceptionClass& cls, const std::string& kind, const std::string& detail) {
  return set_err_attrs(make_exception(cls.get(), "agg:" + kind + ": " + detail), kind, detail);
}

py::object registry_err(const RegistryClientError& e) {
  using K = zura::RegistryRpcError::Kind;
  switch (e.kind) {
    case zura::RegistryClientErrorKind::Transport:
      return agg_error(kRegistryClientError, "transport", e.transport.to_string());
    case zura::RegistryClientErrorKind::Codec:
      return agg_error(kRegistryClientError, "codec", e.codec);
    case zura::RegistryClientErrorKind::Remote:
      break;
  }
  const std::string& text = e.remote.text;
  switch (e.remote.kind) {
    case K::DecodeFailed:
      return agg_error(kRegistryClientError, "codec", "server-decode: " + text);
    case K::UnknownTemplate:
      return agg_error(kUnknownTemplate, "unknown-template", text);
    case K::DuplicateGroupName:
      return agg_error(kDuplicateGroupName, "duplicate-group-name", text);
    case K::SpawnRejected:
      return agg_error(kSpawnRejected, "spawn-rejected", text);
    case K::SpawnNotSupported:
      return agg_error(kSpawnNotSupported, "spawn-not-supported", "daemon is read-only");
    case K::UnknownGroup:
      return agg_error(kRegistryClientError, "unknown-group", text);
    case K::ScaleRejected:
      return agg_error(kRegistryClientError, "scale-rejected", text);
    case K::ScaleNotSupported:
      return agg_error(kRegistryClientError, "scale-not-supported", "daemon doesn't accept dynamic scale");
    case K::Unauthorized:
      break;
  }
  return agg_error(kRegistryClientError, "unauthorized", "caller is not an operator of the target daemon's registry");
}

py::object fold_query_err(const FoldQueryClientError& e) {
  switch (e.kind) {
    case zura::FoldQueryClientErrorKind::Transport:
      return agg_error(kFoldQueryClientError, "transport", e.transport.to_string());
    case zura::FoldQueryClientErrorKind::Codec:
      return agg_error(kFoldQueryClientError, "codec", e.codec);
    case zura::FoldQueryClientErrorKind::Remote:
      break;
  }
  if (e.remote.kind == zura::FoldQueryRemoteError::Kind::ServerDecode)
    return agg_error(kFoldQueryClientError, "codec", "server-decode: " + e.remote.message);
  return agg_error(kUnknownFoldKind, "unknown-kind", fmt::format("0x{:04x}", e.remote.fold_kind));
}

// ---- results ----

py::dict group_to_dict(const zura::RegistryGroupSummary& g) {
  py::dict d;
  d["name"] = py::str(g.name);
  d["group_seed_fingerprint_hex"] = py::str(g.group_seed_fingerprint.to_hex());
  py::list replicas;
  for (const auto& r : g.replicas) {
    py::dict rd;
    rd["generation"] = py::int_(r.generation);
    rd["healthy"] = py::bool_(r.healthy);
    rd["diagnostic"] = r.diagnostic ? py::object(py::str(*r.diagnostic)) : py::none();
    rd["placement_node_id"] = r.placement_node_id ? py::object(py::int_(*r.placement_node_id)) : py::none();
    replicas.append(std::move(rd));
  }
  d["replicas"] = std::move(replicas);
  return d;
}

py::list groups_to_list(const std::vector<zura::RegistryGroupSummary>& groups) {
  py::list out;
  for (const auto& g : groups) out.append(group_to_dict(g));
  return out;
}

py::list summaries_to_list(const std::vector<zura::SummaryAnnouncement>& summaries) {
  py::list out;
  for (const auto& s : summaries) {
    py::dict d;
    d["fold_kind"] = py::int_(s.fold_kind);
    d["source_subnet"] = py::str(zura::SubnetId(s.source_subnet).to_string());
    d["generation"] = py::int_(s.generation);
    py::list buckets;
    for (const auto& b : s.buckets) {
      py::dict bd;
      bd["name"] = py::str(b.name);
      bd["count"] = py::int_(b.count);
      buckets.append(std::move(bd));
    }
    d["buckets"] = std::move(buckets);
    out.append(std::move(d));
  }
  return out;
}

// ---- state ----

std::shared_ptr<zura::UnaryCaller> caller_of(const PyZavZura& mesh) {
  return std::make_shared<zura::NodeUnaryCaller>(mesh.node());
}

// The live mesh passed as `zura`, borrowed for the caller's use of it.
const PyZavZura& mesh_arg(py::handle zura) { return to_instance<PyZavZura>(zura, "ZavZura", "zura"); }

std::string inner_text(const char* cls, const void* state) {
  return fmt::format("{}(inner={:#x})", cls, reinterpret_cast<uintptr_t>(state));
}

base::Duration millis_arg(py::handle millis) { return base::Duration::from_millis(to_u64(millis, "millis")); }

struct PyRegistryClient {
  std::shared_ptr<zura::RegistryClient> inner;
  std::shared_ptr<GuardedRuntime> runtime;

  PyRegistryClient(std::shared_ptr<zura::RegistryClient> i, std::shared_ptr<GuardedRuntime> rt)
      : inner(std::move(i)), runtime(std::move(rt)) {}
  PyRegistryClient(PyRegistryClient&&) noexcept = default;
  ~PyRegistryClient() {
    release_unlocked(inner);
    release_unlocked(runtime);
  }
};

struct PyAsyncRegistryClient {
  std::shared_ptr<zura::RegistryClient> inner;
};

struct PyFoldQueryClient {
  std::shared_ptr<zura::FoldQueryClient> inner;
  std::shared_ptr<GuardedRuntime> runtime;

  PyFoldQueryClient(std::shared_ptr<zura::FoldQueryClient> i, std::shared_ptr<GuardedRuntime> rt)
      : inner(std::move(i)), runtime(std::move(rt)) {}
  PyFoldQueryClient(PyFoldQueryClient&&) noexcept = default;
  ~PyFoldQueryClient() {
    release_unlocked(inner);
    release_unlocked(runtime);
  }
};

struct PyAsyncFoldQueryClient {
  std::shared_ptr<zura::FoldQueryClient> inner;
};

std::shared_ptr<zura::RegistryClient> new_registry(py::handle zura) {
  const auto& mesh = mesh_arg(zura);
  auto borrowed = mesh.borrow();
  return std::make_shared<zura::RegistryClient>(caller_of(mesh));
}

std::shared_ptr<zura::FoldQueryClient> new_fold_query(py::handle zura) {
  const auto& mesh = mesh_arg(zura);
  auto borrowed = mesh.borrow();
  return std::make_shared<zura::FoldQueryClient>(caller_of(mesh));
}

std::shared_ptr<GuardedRuntime> runtime_of(py::handle zura) {
  const auto& mesh = mesh_arg(zura);
  auto borrowed = mesh.borrow();
  return mesh.guarded_runtime();
}

// ---- the verbs, shared by the blocking and awaitable forms ----

struct SpawnArgs {
  uint64_t target = 0;
  std::string template_name;
  std::string group_name;
  uint8_t replicas = 0;
};

SpawnArgs spawn_args(py::handle target, py::handle template_name, py::handle group_name, py::handle replicas) {
  SpawnArgs a;
  a.target = to_u64(target, "target_node_id");
  a.template_name = std::string(to_str(template_name, "template_name"));
  a.group_name = std::string(to_str(group_name, "group_name"));
  a.replicas = to_int<uint8_t>(replicas, "replica_count");
  return a;
}

template <class T, class E, class Convert, class MapError>
py::object wait_and_convert(const std::shared_ptr<GuardedRuntime>& runtime, rt::Task<base::Result<T, E>> task,
                            Convert convert, MapError map_error) {
  base::Result<T, E> r = wait_unlocked(runtime->get(), std::move(task));
  if (!r) raise_instance(map_error(r.error()));
  return convert(*r);
}

// The client is kept alive by the awaitable; its outcome stays a C++ value
// until the bridge converts it on the blocking pool.
template <class Client, class T, class E, class Convert, class MapError>
py::object await_and_convert(const std::shared_ptr<Client>& client, rt::Task<base::Result<T, E>> task,
                             Convert convert, MapError map_error) {
  return method_awaitable(client, std::move(task), [convert](T&& v) { return convert(v); },
                          [map_error](E&& e) { return map_error(e); });
}

py::object groups_obj(const std::vector<zura::RegistryGroupSummary>& g) { return groups_to_list(g); }
py::object group_obj(const zura::RegistryGroupSummary& g) { return group_to_dict(g); }
py::object bool_obj(bool b) { return py::bool_(b); }
py::object summaries_obj(const std::vector<zura::SummaryAnnouncement>& s) { return summaries_to_list(s); }

// ---- docstrings ----

constexpr const char* kRegistryDoc =
    "RegistryClient(zura)\n--\n\nClient of the `aggregator.registry` RPC service. Construct it against a live "
    "`ZavZura`; every operation issues a synchronous RPC against the named target node.\n\n"
    "Async equivalent: :class:`AsyncRegistryClient` \xe2\x80\x94 awaitable `list` / `spawn` / `unregister`.";
constexpr const char* kRegistryDeadlineDoc =
    "with_deadline($self, millis)\n--\n\nOverride the per-call deadline in milliseconds. Mutates\n`self` in place "
    "and returns it for chaining.";
constexpr const char* kRegistryListDoc = "list($self, target_node_id)\n--\n\nEnumerate groups on `target_node_id`.";
constexpr const char* kRegistrySpawnDoc =
    "spawn($self, target_node_id, template_name, group_name, replica_count)\n--\n\nSpawn a new group by "
    "referencing a daemon-side template.";
constexpr const char* kRegistryUnregisterDoc =
    "unregister($self, target_node_id, group_name)\n--\n\nTear down a registered group by name. Returns `True` "
    "when\nthe group was found and removed; `False` when no group\nmatched.";

constexpr const char* kFoldDoc =
    "FoldQueryClient(zura)\n--\n\nClient for the `fold.query` RPC service. Caches recent\n`QueryLatest` "
    "responses by `(target, kind)` with a configurable\nTTL; `SummarizeNow` always goes to the wire.\n\nAsync "
    "equivalent: :class:`AsyncFoldQueryClient` \xe2\x80\x94 awaitable\n`query_latest` / `query_summarize_now`.";
constexpr const char* kFoldTtlDoc =
    "with_ttl($self, millis)\n--\n\nOverride the cache TTL in milliseconds. `0` disables the\ncache entirely. "
    "Warmed cache survives the adjustment.";
constexpr const char* kFoldDeadlineDoc =
    "with_deadline($self, millis)\n--\n\nOverride the per-call deadline in milliseconds.";
constexpr const char* kFoldLatestDoc =
    "query_latest($self, target_node_id, kind)\n--\n\nQuery the aggregator's latest cached summaries. Cache "
    "hit\nreturns immediately; miss issues a wire RPC, caches the\nresponse, and returns.";
constexpr const char* kFoldNowDoc =
    "query_summarize_now($self, target_node_id, kind)\n--\n\nForce a fresh `SummarizeNow` query \xe2\x80\x94 "
    "never cached.";
constexpr const char* kFoldInvalidateDoc =
    "invalidate_cache($self)\n--\n\nDrop every cached entry. Use after a topology change so the\nnext query "
    "re-resolves.";
constexpr const char* kFoldInvalidateTargetDoc =
    "invalidate_target($self, target_node_id)\n--\n\nDrop only entries matching `target_node_id`.";

// Methods the blocking and awaitable fold-query clients have alike.
template <class C>
void def_fold_settings(C& c, const char* ttl_doc, const char* deadline_doc, const char* invalidate_doc,
                       const char* invalidate_target_doc) {
  using T = typename C::type;
  c.def(
      "with_ttl",
      [](py::object self, py::handle millis) {
        self.cast<const T&>().inner->set_ttl(millis_arg(millis));
        return self;
      },
      py::arg("millis"), ttl_doc);
  c.def(
      "with_deadline",
      [](py::object self, py::handle millis) {
        self.cast<const T&>().inner->set_deadline(millis_arg(millis));
        return self;
      },
      py::arg("millis"), deadline_doc);
  c.def(
      "invalidate_cache", [](const T& self) { self.inner->invalidate_cache(); }, invalidate_doc);
  c.def(
      "invalidate_target",
      [](const T& self, py::handle target) { self.inner->invalidate_target(to_u64(target, "target_node_id")); },
      py::arg("target_node_id"), invalidate_target_doc);
}

template <class C>
void def_registry_deadline(C& c, const char* doc) {
  using T = typename C::type;
  c.def(
      "with_deadline",
      [](py::object self, py::handle millis) {
        self.cast<const T&>().inner->set_deadline(millis_arg(millis));
        return self;
      },
      py::arg("millis"), doc);
}

uint16_t fold_kind_arg(py::handle kind) { return to_int<uint16_t>(kind, "kind"); }

void add_blocking_classes(Registrar& r) {
  r.add_class<PyRegistryClient>("RegistryClient", [](auto& c) {
    using T = PyRegistryClient;
    c.doc() = kRegistryDoc;
    c.attr("__module__") = "zav._zav";
    c.def(py::init([](py::handle zura) { return T(new_registry(zura), runtime_of(zura)); }), py::arg("zura"));
    def_registry_deadline(c, kRegistryDeadlineDoc);
    c.def(
        "list",
        [](const T& self, py::handle target) {
          const uint64_t t = to_u64(target, "target_node_id");
          return wait_and_convert(self.runtime, self.inner->list(t), groups_obj, registry_err);
        },
        py::arg("target_node_id"), kRegistryListDoc);
    c.def(
        "spawn",
        [](const T& self, py::handle target, py::handle tpl, py::handle group, py::handle replicas) {
          SpawnArgs a = spawn_args(target, tpl, group, replicas);
          auto task = self.inner->spawn(a.target, std::move(a.template_name), std::move(a.group_name), a.replicas);
          return wait_and_convert(self.runtime, std::move(task), group_obj, registry_err);
        },
        py::arg("target_node_id"), py::arg("template_name"), py::arg("group_name"), py::arg("replica_count"),
        kRegistrySpawnDoc);
    c.def(
        "unregister",
        [](const T& self, py::handle target, py::handle group) {
          const uint64_t t = to_u64(target, "target_node_id");
          std::string g(to_str(group, "group_name"));
          return wait_and_convert(self.runtime, self.inner->unregister(t, std::move(g)), bool_obj, registry_err);
        },
        py::arg("target_node_id"), py::arg("group_name"), kRegistryUnregisterDoc);
    c.def("__repr__", [](const T& self) { return inner_text("RegistryClient", self.inner.get()); });
  });

  r.add_class<PyFoldQueryClient>("FoldQueryClient", [](auto& c) {
    using T = PyFoldQueryClient;
    c.doc() = kFoldDoc;
    c.attr("__module__") = "zav._zav";
    c.def(py::init([](py::handle zura) { return T(new_fold_query(zura), runtime_of(zura)); }), py::arg("zura"));
    def_fold_settings(c, kFoldTtlDoc, kFoldDeadlineDoc, kFoldInvalidateDoc, kFoldInvalidateTargetDoc);
    c.def(
        "query_latest",
        [](const T& self, py::handle target, py::handle kind) {
          const uint64_t t = to_u64(target, "target_node_id");
          const uint16_t k = fold_kind_arg(kind);
          return wait_and_convert(self.runtime, self.inner->query_latest(t, k), summaries_obj, fold_query_err);
        },
        py::arg("target_node_id"), py::arg("kind"), kFoldLatestDoc);
    c.def(
        "query_summarize_now",
        [](const T& self, py::handle target, py::handle kind) {
          const uint64_t t = to_u64(target, "target_node_id");
          const uint16_t k = fold_kind_arg(kind);
          return wait_and_convert(self.runtime, self.inner->query_summarize_now(t, k), summaries_obj,
                                  fold_query_err);
        },
        py::arg("target_node_id"), py::arg("kind"), kFoldNowDoc);
    c.def("__repr__", [](const T& self) { return inner_text("FoldQueryClient", self.inner.get()); });
  });
}

void add_async_classes(Registrar& r) {
  r.add_class<PyAsyncRegistryClient>("AsyncRegistryClient", [](auto& c) {
    using T = PyAsyncRegistryClient;
    c.doc() =
        "AsyncRegistryClient(client)\n--\n\nAsync sibling of [`PyRegistryClient`].\n\nSync equivalent: "
        ":class:`RegistryClient`.";
    c.attr("__module__") = "zav._zav";
    c.def(py::init([](py::handle client) {
            return T{to_instance<PyRegistryClient>(client, "RegistryClient", "client").inner};
          }),
          py::arg("client"));
    c.def_static(
        "from_zura", [](py::handle zura) { return T{new_registry(zura)}; }, py::arg("zura"),
        "from_zura(zura)\n--\n\nBuild directly from a `ZavZura`. Convenience constructor\nfor callers that never "
        "need the sync sibling.");
    def_registry_deadline(c, "with_deadline($self, millis)\n--\n\n");
    c.def(
        "list",
        [](const T& self, py::handle target) {
          const uint64_t t = to_u64(target, "target_node_id");
          return await_and_convert(self.inner, self.inner->list(t), groups_obj, registry_err);
        },
        py::arg("target_node_id"),
        "list($self, target_node_id)\n--\n\nAwaitable \xe2\x80\x94 enumerate groups on `target_node_id`. "
        "Resolves\nto ``list[dict]``.");
    c.def(
        "spawn",
        [](const T& self, py::handle target, py::handle tpl, py::handle group, py::handle replicas) {
          SpawnArgs a = spawn_args(target, tpl, group, replicas);
          auto task = self.inner->spawn(a.target, std::move(a.template_name), std::move(a.group_name), a.replicas);
          return await_and_convert(self.inner, std::move(task), group_obj, registry_err);
        },
        py::arg("target_node_id"), py::arg("template_name"), py::arg("group_name"), py::arg("replica_count"),
        "spawn($self, target_node_id, template_name, group_name, replica_count)\n--\n\nAwaitable \xe2\x80\x94 "
        "spawn a new group. Resolves to ``dict``.");
    c.def(
        "unregister",
        [](const T& self, py::handle target, py::handle group) {
          const uint64_t t = to_u64(target, "target_node_id");
          std::string g(to_str(group, "group_name"));
          return await_and_convert(self.inner, self.inner->unregister(t, std::move(g)), bool_obj, registry_err);
        },
        py::arg("target_node_id"), py::arg("group_name"),
        "unregister($self, target_node_id, group_name)\n--\n\nAwaitable \xe2\x80\x94 tear down a registered "
        "group.");
    c.def("__repr__", [](const T& self) { return inner_text("AsyncRegistryClient", self.inner.get()); });
  });

  r.add_class<PyAsyncFoldQueryClient>("AsyncFoldQueryClient", [](auto& c) {
    using T = PyAsyncFoldQueryClient;
    c.doc() =
        "AsyncFoldQueryClient(client)\n--\n\nAsync sibling of [`PyFoldQueryClient`].\n\nSync equivalent: "
        ":class:`FoldQueryClient`.";
    c.attr("__module__") = "zav._zav";
    c.def(py::init([](py::handle client) {
            return T{to_instance<PyFoldQueryClient>(client, "FoldQueryClient", "client").inner};
          }),
          py::arg("client"));
    c.def_static(
        "from_zura", [](py::handle zura) { return T{new_fold_query(zura)}; }, py::arg("zura"),
        "from_zura(zura)\n--\n\nBuild directly from a `ZavZura`.");
    def_fold_settings(c, "with_ttl($self, millis)\n--\n\n", "with_deadline($self, millis)\n--\n\n",
                      "invalidate_cache($self)\n--\n\n", "invalidate_target($self, target_node_id)\n--\n\n");
    c.def(
        "query_latest",
        [](const T& self, py::handle target, py::handle kind) {
          const uint64_t t = to_u64(target, "target_node_id");
          const uint16_t k = fold_kind_arg(kind);
          return await_and_convert(self.inner, self.inner->query_latest(t, k), summaries_obj, fold_query_err);
        },
        py::arg("target_node_id"), py::arg("kind"),
        "query_latest($self, target_node_id, kind)\n--\n\nAwaitable cached-summary query. Resolves to "
        "``list[dict]``.");
    c.def(
        "query_summarize_now",
        [](const T& self, py::handle target, py::handle kind) {
          const uint64_t t = to_u64(target, "target_node_id");
          const uint16_t k = fold_kind_arg(kind);
          return await_and_convert(self.inner, self.inner->query_summarize_now(t, k), summaries_obj, fold_query_err);
        },
        py::arg("target_node_id"), py::arg("kind"),
        "query_summarize_now($self, target_node_id, kind)\n--\n\nAwaitable force-fresh summary query.");
    c.def("__repr__", [](const T& self) { return inner_text("AsyncFoldQueryClient", self.inner.get()); });
  });
}

}  // namespace

void register_aggregator_clients(Registrar& r) {
  add_blocking_classes(r);
  add_async_classes(r);
  r.add_exception(kRegistryClientError);
  r.add_exception(kUnknownTemplate);
  r.add_exception(kDuplicateGroupName);
  r.add_exception(kSpawnRejected);
  r.add_exception(kSpawnNotSupported);
  r.add_exception(kFoldQueryClientError);
  r.add_exception(kUnknownFoldKind);
}

}  // namespace zav::python
