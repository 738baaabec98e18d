// ZuraBlobAdapter: the Python handle to the mesh chunk store over a Pelox
// manager, with its overflow settings and metrics; AsyncZuraBlobAdapter
// shares the same adapter.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "brimholt/byte_stream.h"
#include "brimholt/wire.h"

#include "base/text_quote.h"
#include "blob.h"
#include "bridge.h"
#include "brimholt/metrics.h"
#include "brimholt/zura/zura_blob_adapter.h"
#include "convert.h"
#include "brimholt/dir/dir_error.h"
#include "brimholt/dir/dir_store.h"
#include "pelox.h"
#include "zura.h"
#include "zura/node/blob_transfer_engine.h"
#include "zura/node/zura_node.h"

namespace zav::python {
namespace {

enum class OverflowScope : uint8_t { Node, Zone, Region, Zura };

struct OverflowConfig {
  bool enabled = false;
  double high_water_ratio = 0.85;
  double low_water_ratio = 0.7;
  uint64_t max_pushes_per_tick = 16;
  uint64_t tick_interval_ms = 30000;
  OverflowScope scope = OverflowScope::Zura;
};

// One configuration per adapter, shared by the blocking and the awaitable
// handle; replaced whole under the write lock.
struct OverflowSettings {
  mutable std::shared_mutex mu;
  OverflowConfig config;  // under mu
};

struct PyZuraBlobAdapter {
  std::string adapter_id;
  std::shared_ptr<brimholt::ZuraBlobAdapter> adapter;
  std::shared_ptr<OverflowSettings> overflow;
};

// The same handle under the awaitable class.
struct PyAsyncZuraBlobAdapter : PyZuraBlobAdapter {};

constexpr const char* kOverflowKeys[] = {"enabled",         "high_water_ratio", "low_water_ratio",
                                         "max_pushes_per_tick", "scope",        "tick_interval_ms"};

bool bool_arg(py::handle value, const char* argument) {
  if (!PyBool_Check(value.ptr())) raise_not_instance(value, "bool", argument);
  return value.ptr() == Py_True;
}

double float_arg(py::handle value, const char* argument) {
  double v = PyFloat_AsDouble(value.ptr());
  if (v == -1.0 && PyErr_Occurred() != nullptr) {
    add_argument_note(argument);
    throw py::error_already_set();
  }
  return v;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    base::append_quoted(out, items[i]);
  }
  return out + "]";
}

OverflowScope parse_scope(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (text == "node") return OverflowScope::Node;
  if (text == "zone") return OverflowScope::Zone;
  if (text == "region") return OverflowScope::Region;
  // "mesh" is the name the refusal below lists; both read back as "zura".
  if (text == "zura" || text == "mesh") return OverflowScope::Zura;
  throw py::value_error("overflow.scope: expected 'node'|'zone'|'region'|'mesh'; got " + base::quoted_form(text));
}

const char* scope_name(OverflowScope s) {
  switch (s) {
    case OverflowScope::Node: return "node";
    case OverflowScope::Zone: return "zone";
    case OverflowScope::Region: return "region";
    case OverflowScope::Zura: return "zura";
  }
  return "zura";
}

OverflowConfig parse_overflow(py::handle value) {
  OverflowConfig cfg;
  if (PyBool_Check(value.ptr())) {
    cfg.enabled = value.ptr() == Py_True;
    return cfg;
  }
  if (!PyDict_Check(value.ptr())) throw py::type_error("overflow: expected bool or dict; got a different type");
  auto dict = py::reinterpret_borrow<py::dict>(value);
  std::vector<std::string> unknown;
  for (auto item : dict) {
    std::string key(to_str(item.first, "key"));
    bool known = false;
    for (const char* k : kOverflowKeys) known = known || key == k;
    if (!known) unknown.push_back(std::move(key));
  }
  if (!unknown.empty()) {
    std::vector<std::string> allowed(std::begin(kOverflowKeys), std::end(kOverflowKeys));
    throw py::type_error(fmt::format("overflow: unknown key(s) {}; allowed: {}", quoted_list(unknown),
                                     quoted_list(allowed)));
  }
  if (!dict.contains("enabled")) {
    throw py::type_error(
        "overflow: dict form requires explicit 'enabled' key (True or False); pass overflow=True for the simple "
        "master-switch case");
  }
  cfg.enabled = bool_arg(dict["enabled"], "enabled");
  if (dict.contains("high_water_ratio")) cfg.high_water_ratio = float_arg(dict["high_water_ratio"], "high_water_ratio");
  if (dict.contains("low_water_ratio")) cfg.low_water_ratio = float_arg(dict["low_water_ratio"], "low_water_ratio");
  if (dict.contains("max_pushes_per_tick"))
    cfg.max_pushes_per_tick = to_u64(dict["max_pushes_per_tick"], "max_pushes_per_tick");
  if (dict.contains("scope")) cfg.scope = parse_scope(std::string(to_str(dict["scope"], "scope")));
  if (dict.contains("tick_interval_ms")) cfg.tick_interval_ms = to_u64(dict["tick_interval_ms"], "tick_interval_ms");
  return cfg;
}

py::dict overflow_dict(const OverflowSettings& s) {
  OverflowConfig cfg;
  {
    std::shared_lock lock(s.mu);
    cfg = s.config;
  }
  py::dict d;
  d["enabled"] = cfg.enabled;
  d["high_water_ratio"] = cfg.high_water_ratio;
  d["low_water_ratio"] = cfg.low_water_ratio;
  d["max_pushes_per_tick"] = cfg.max_pushes_per_tick;
  d["scope"] = scope_name(cfg.scope);
  d["tick_interval_ms"] = cfg.tick_interval_ms;
  return d;
}

std::string metrics_text(const std::string& id, const brimholt::ZuraBlobAdapter& adapter) {
  auto snapshot = adapter.metrics()->snapshot();
  return snapshot.to_prometheus_text(id, adapter.refcounts()->zero_refcount_count());
}

py::object cache_stats(const brimholt::ZuraBlobAdapter& adapter) {
  auto stats = adapter.tree_node_cache_stats();
  if (!stats) return py::none();
  return py::make_tuple(stats->hits, stats->misses, stats->bytes, stats->entries);
}

template <class T>
using ZuraResult = base::Result<T, brimholt::BlobError>;
using CoreAdapter = std::shared_ptr<brimholt::ZuraBlobAdapter>;

const brimholt::BlobRef& blob_ref_arg(py::handle value) {
  return to_instance<PyBlobRef>(value, "BlobRef", "blob_ref").ref;
}

// The core's result, or BlobError with its text.
template <class T>
T zura_value_or_raise(ZuraResult<T> r) {
  if (!r) raise_blob_error(r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

rt::Task<ZuraResult<void>> zura_store_task(CoreAdapter a, brimholt::BlobRef ref, base::Bytes data) {
  co_return co_await a->store(ref, std::move(data));
}
rt::Task<ZuraResult<base::Bytes>> zura_fetch_task(CoreAdapter a, brimholt::BlobRef ref) {
  co_return co_await a->fetch(ref);
}
rt::Task<ZuraResult<base::Bytes>> zura_range_task(CoreAdapter a, brimholt::BlobRef ref, uint64_t start,
                                                  uint64_t end) {
  co_return co_await a->fetch_range(ref, start, end);
}
rt::Task<ZuraResult<bool>> zura_exists_task(CoreAdapter a, brimholt::BlobRef ref) {
  co_return co_await a->exists(ref);
}
rt::Task<ZuraResult<brimholt::RepairReport>> zura_repair_task(CoreAdapter a, brimholt::BlobRef ref) {
  co_return co_await a->repair_blob(ref);
}
rt::Task<ZuraResult<brimholt::BlobRef>> zura_tree_task(CoreAdapter a, base::Bytes data, brimholt::Encoding enc) {
  std::vector<brimholt::BlobChunk> items;
  items.emplace_back(std::move(data));
  co_return co_await a->store_stream_tree(
      brimholt::stream_of(std::move(items)),
      brimholt::ChunkingStrategy::fixed(static_cast<uint32_t>(brimholt::BLOB_CHUNK_SIZE_BYTES)), enc);
}

py::bytes zura_bytes(const base::Bytes& b) {
  return py::bytes(reinterpret_cast<const char*>(b.data()), b.size());
}

constexpr const char* kZuraBlobAdapterDoc =
    "ZuraBlobAdapter(pelox, adapter_id, *, persistent=False, overflow=None, tree_node_cache_bytes=None)\n--\n\n"
    "The content-addressed mesh blob store over the log manager of `pelox`:\n"
    "each chunk is a log file \"brimholt/blob/<hash>\". Building it registers\n"
    "nothing; `adapter_id` labels it and its metrics.\n\n"
    "`persistent=True` mirrors chunk files under the manager's persistent\n"
    "directory. `overflow` is None, a bool (the master switch) or a dict with\n"
    "the keys of `overflow_config`. `tree_node_cache_bytes` gives the tree\n"
    "walker an LRU cache of that many bytes.";

constexpr uint64_t kFetchReserveCapBytes = 64ull << 20;

// The chunks of a blob, one after another from `holder` (or from whichever
// peer serves each when absent), joined and each checked against its entry.
rt::Task<ZuraResult<base::Bytes>> fetch_blob_bytes(std::shared_ptr<zura::ZuraNode> node,
                                                   std::optional<uint64_t> holder, brimholt::BlobRef ref) {
  auto fetch_one = [&](const brimholt::BlobHash& hash) {
    return holder ? node->transfer_fetch_chunk(*holder, hash) : node->transfer_fetch_chunk_discovered(hash);
  };
  if (ref.as_tree() != nullptr)
    co_return base::fail(brimholt::BlobError::backend("transfer: BlobRef::Tree not supported by the transport bindings"));
  if (const auto* s = ref.as_small()) {
    auto chunk = co_await fetch_one(s->hash);
    if (!chunk) co_return base::fail(std::move(chunk.error()));
    co_return base::Bytes::copy_from(chunk->span());
  }
  const auto& m = *ref.as_manifest();
  // The declared size comes from a peer's reference: reserve no more than a
  // bounded amount up front and let the buffer grow as chunks arrive.
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(std::min(m.total_size, kFetchReserveCapBytes)));
  for (const auto& entry : m.chunks) {
    auto chunk = co_await fetch_one(entry.hash);
    if (!chunk) co_return base::fail(std::move(chunk.error()));
    if (chunk->size() != entry.size) {
      co_return base::fail(brimholt::BlobError::backend(fmt::format(
          "transfer: chunk {} is {} bytes, its manifest entry says {}", brimholt::hex32(entry.hash), chunk->size(),
          entry.size)));
    }
    out.insert(out.end(), chunk->span().begin(), chunk->span().end());
  }
  co_return base::Bytes(std::move(out));
}

rt::Task<base::Result<brimholt::BlobRef, brimholt::DirError>> dir_store_task(CoreAdapter a,
                                                                             std::filesystem::path root) {
  co_return co_await brimholt::store_dir(std::move(a), std::move(root));
}

rt::Task<base::Result<brimholt::FetchDirStats, brimholt::DirError>> dir_fetch_task(
    std::shared_ptr<zura::ZuraNode> node, uint64_t source, brimholt::BlobRef ref, std::filesystem::path dest) {
  co_return co_await brimholt::fetch_dir(std::move(node), source, std::move(ref), std::move(dest));
}

struct MeshHandles {
  std::shared_ptr<zura::ZuraNode> node;
  std::shared_ptr<rt::Runtime> runtime;
};

MeshHandles mesh_handles(py::handle zura) {
  auto& mesh = to_instance<PyZavZura>(zura, "ZavZura", "zura");
  auto guard = mesh.borrow();
  return {mesh.node(), mesh.runtime()};
}

py::bytes fetched_or_raise(ZuraResult<base::Bytes> r) {
  if (!r) raise(exc::TransferError.get(), r.error().to_string());
  return zura_bytes(*r);
}

}  // namespace

void add_blob_transfer_functions(Registrar& r) {
  r.add_function(
      "serve_blob_transfer",
      [](py::handle zura, py::handle adapter) {
        auto& mesh = to_instance<PyZavZura>(zura, "ZavZura", "zura");
        auto& a = to_instance<PyZuraBlobAdapter>(adapter, "ZuraBlobAdapter", "adapter");
        auto guard = mesh.borrow();
        (void)zura::ChunkTransferEngine::install(mesh.node(), a.adapter);
      },
      py::arg("zura"), py::arg("adapter"),
      "serve_blob_transfer(zura, adapter)\n--\n\nInstall the blob-transfer engine on `zura` over `adapter`. "
      "Required\nbefore the node can serve chunks OR fetch. Idempotent.");
  r.add_function(
      "fetch_blob",
      [](py::handle zura, py::handle holder_id, py::handle blob_ref) {
        (void)to_instance<PyZavZura>(zura, "ZavZura", "zura");
        uint64_t holder = to_u64(holder_id, "holder_id");
        brimholt::BlobRef ref = blob_ref_arg(blob_ref);
        MeshHandles h = mesh_handles(zura);
        return fetched_or_raise(run_with_lock_released(h.runtime, fetch_blob_bytes(h.node, holder, std::move(ref))));
      },
      py::arg("zura"), py::arg("holder_id"), py::arg("blob_ref"),
      "fetch_blob(zura, holder_id, blob_ref)\n--\n\nFetch a whole blob from the known holder `holder_id`, returning "
      "the\nreassembled, BLAKE3-verified bytes.");
  r.add_function(
      "fetch_blob_discovered",
      [](py::handle zura, py::handle blob_ref) {
        (void)to_instance<PyZavZura>(zura, "ZavZura", "zura");
        brimholt::BlobRef ref = blob_ref_arg(blob_ref);
        MeshHandles h = mesh_handles(zura);
        return fetched_or_raise(
            run_with_lock_released(h.runtime, fetch_blob_bytes(h.node, std::nullopt, std::move(ref))));
      },
      py::arg("zura"), py::arg("blob_ref"),
      "fetch_blob_discovered(zura, blob_ref)\n--\n\nLike [`fetch_blob`] but discovers the holder among connected "
      "peers.");
}

void add_dir_transfer_functions(Registrar& r) {
  r.add_function(
      "store_dir",
      [](py::handle zura, py::handle adapter, py::handle root) {
        auto& mesh = to_instance<PyZavZura>(zura, "ZavZura", "zura");
        auto& a = to_instance<PyZuraBlobAdapter>(adapter, "ZuraBlobAdapter", "adapter");
        std::filesystem::path path(std::string(to_str(root, "root")));
        std::shared_ptr<rt::Runtime> runtime;
        {
          auto guard = mesh.borrow();
          runtime = mesh.runtime();
        }
        auto stored = run_with_lock_released(runtime, dir_store_task(a.adapter, std::move(path)));
        if (!stored) raise(exc::TransferError.get(), stored.error().to_string());
        return wrap_blob_ref(std::move(*stored));
      },
      py::arg("zura"), py::arg("adapter"), py::arg("root"),
      "store_dir(zura, adapter, root)\n--\n\nStore the local directory at `root` as content-addressed blobs in\n"
      "`adapter`, returning the directory-manifest `BlobRef` (the token a\nreceiver passes to `fetch_dir` / "
      "`dir_manifest`).");
  r.add_function(
      "fetch_dir",
      [](py::handle zura, py::handle source_id, py::handle manifest_ref, py::handle dest) {
        (void)to_instance<PyZavZura>(zura, "ZavZura", "zura");
        uint64_t source = to_u64(source_id, "source_id");
        brimholt::BlobRef ref = to_instance<PyBlobRef>(manifest_ref, "BlobRef", "manifest_ref").ref;
        std::filesystem::path path(std::string(to_str(dest, "dest")));
        MeshHandles h = mesh_handles(zura);
        auto fetched =
            run_with_lock_released(h.runtime, dir_fetch_task(h.node, source, std::move(ref), std::move(path)));
        if (!fetched) raise(exc::TransferError.get(), fetched.error().to_string());
        return py::make_tuple(fetched->files_written, fetched->bytes_written);
      },
      py::arg("zura"), py::arg("source_id"), py::arg("manifest_ref"), py::arg("dest"),
      "fetch_dir(zura, source_id, manifest_ref, dest)\n--\n\nFetch the directory whose manifest is `manifest_ref` "
      "from `source_id`\nand reconstruct it under `dest`. Returns `(files_written, bytes_written)`.");
}

void add_zura_blob_adapter_classes(Registrar& r) {
  r.add_class<PyZuraBlobAdapter>("ZuraBlobAdapter", [](auto& c) {
    c.doc() = kZuraBlobAdapterDoc;
    c.def(py::init([](py::handle pelox, py::handle adapter_id, py::handle persistent, py::handle overflow,
                      py::handle tree_node_cache_bytes) {
            auto& p = to_instance<PyPelox>(pelox, "Pelox", "pelox");
            std::string id(to_str(adapter_id, "adapter_id"));
            brimholt::ZuraBlobAdapterOptions options;
            options.persistent = bool_arg(persistent, "persistent");
            if (!tree_node_cache_bytes.is_none())
              options.tree_node_cache_bytes = to_u64(tree_node_cache_bytes, "tree_node_cache_bytes");
            auto settings = std::make_shared<OverflowSettings>();
            if (!overflow.is_none()) settings->config = parse_overflow(overflow);
            auto adapter = brimholt::ZuraBlobAdapter::create(p.manager, id, std::move(options));
            return PyZuraBlobAdapter{std::move(id), std::move(adapter), std::move(settings)};
          }),
          py::arg("pelox"), py::arg("adapter_id"), py::kw_only(), py::arg("persistent") = false,
          py::arg("overflow") = py::none(), py::arg("tree_node_cache_bytes") = py::none());
    c.def_property_readonly("adapter_id", [](const PyZuraBlobAdapter& a) { return a.adapter_id; });
    c.def_property_readonly("overflow_enabled", [](const PyZuraBlobAdapter& a) {
      std::shared_lock lock(a.overflow->mu);
      return a.overflow->config.enabled;
    });
    c.def_property_readonly("overflow_active", [](const PyZuraBlobAdapter& a) {
      return a.adapter->metrics()->get(brimholt::BlobMetric::OverflowActive) != 0;
    });
    c.def_property_readonly("overflow_config", [](const PyZuraBlobAdapter& a) { return overflow_dict(*a.overflow); });
    c.def(
        "set_overflow_enabled",
        [](PyZuraBlobAdapter& a, py::handle enabled) {
          bool on = bool_arg(enabled, "enabled");
          std::unique_lock lock(a.overflow->mu);
          a.overflow->config.enabled = on;
        },
        py::arg("enabled"),
        "set_overflow_enabled($self, enabled)\n--\n\nTurn the overflow master switch on or off; peers see it with the\n"
        "next capability announcement.");
    c.def(
        "set_overflow_config",
        [](PyZuraBlobAdapter& a, py::handle config) {
          OverflowConfig cfg = parse_overflow(config);
          std::unique_lock lock(a.overflow->mu);
          a.overflow->config = cfg;
        },
        py::arg("config"),
        "set_overflow_config($self, config)\n--\n\nReplace the whole overflow configuration in one step (a bool or a\n"
        "dict, as the constructor's `overflow`).");
    c.def(
        "prometheus_text", [](const PyZuraBlobAdapter& a) { return metrics_text(a.adapter_id, *a.adapter); },
        "prometheus_text($self)\n--\n\nThe adapter's metrics in the Prometheus text format.");
    c.def(
        "tree_node_cache_stats", [](const PyZuraBlobAdapter& a) { return cache_stats(*a.adapter); },
        "tree_node_cache_stats($self)\n--\n\n(hits, misses, bytes, entries) of the tree-node cache, or None\n"
        "without one.");
    c.def(
        "store",
        [](const PyZuraBlobAdapter& a, py::handle blob_ref, py::handle data) {
          brimholt::BlobRef ref = blob_ref_arg(blob_ref);
          auto bytes = base::Bytes::copy_from(to_bytes(data, "data"));
          zura_value_or_raise(run_on_blob_runtime(zura_store_task(a.adapter, std::move(ref), std::move(bytes))));
        },
        py::arg("blob_ref"), py::arg("data"),
        "store($self, blob_ref, data)\n--\n\nStore `data` under the content-address declared by\n`blob_ref`. The "
        "substrate verifies that `blake3(data)`\nmatches `blob_ref.hash` before persisting; mismatches\nraise "
        "`BlobError`. Idempotent \u2014 repeated stores of\nidentical bytes against the same hash are a no-op.\n\n"
        "Releases the GIL during the actual store.");
    c.def(
        "fetch",
        [](const PyZuraBlobAdapter& a, py::handle blob_ref) {
          brimholt::BlobRef ref = blob_ref_arg(blob_ref);
          return zura_bytes(zura_value_or_raise(run_on_blob_runtime(zura_fetch_task(a.adapter, std::move(ref)))));
        },
        py::arg("blob_ref"),
        "fetch($self, blob_ref)\n--\n\nFetch the content-addressed bytes for `blob_ref`. Verifies\n"
        "`blake3(returned) == blob_ref.hash`; raises `BlobError` on\nmismatch or missing content.");
    c.def(
        "fetch_range",
        [](const PyZuraBlobAdapter& a, py::handle blob_ref, py::handle start, py::handle end) {
          brimholt::BlobRef ref = blob_ref_arg(blob_ref);
          uint64_t s0 = to_u64(start, "start");
          uint64_t e0 = to_u64(end, "end");
          return zura_bytes(
              zura_value_or_raise(run_on_blob_runtime(zura_range_task(a.adapter, std::move(ref), s0, e0))));
        },
        py::arg("blob_ref"), py::arg("start"), py::arg("end"),
        "fetch_range($self, blob_ref, start, end)\n--\n\nFetch a byte range of `blob_ref`'s content. The range "
        "is\nhalf-open `[start, end)` \u2014 `start` is inclusive, `end` is\nexclusive, matching Python slice "
        "semantics\n(`payload[start:end]`). The substrate does NOT verify\npartial fetches against the "
        "full-content hash \u2014 callers\nusing range fetch accept that trade-off.");
    c.def(
        "exists",
        [](const PyZuraBlobAdapter& a, py::handle blob_ref) {
          brimholt::BlobRef ref = blob_ref_arg(blob_ref);
          return zura_value_or_raise(run_on_blob_runtime(zura_exists_task(a.adapter, std::move(ref))));
        },
        py::arg("blob_ref"),
        "exists($self, blob_ref)\n--\n\nProbe local presence. Returns `True` when every chunk of\n`blob_ref` is "
        "reachable on the local node, `False`\notherwise. Doesn't go over the wire.");
    c.def(
        "repair_blob",
        [](const PyZuraBlobAdapter& a, py::handle blob_ref) {
          brimholt::BlobRef ref = blob_ref_arg(blob_ref);
          auto rep = zura_value_or_raise(run_on_blob_runtime(zura_repair_task(a.adapter, std::move(ref))));
          py::dict d;
          d["stripes_walked"] = rep.stripes_walked;
          d["stripes_already_healthy"] = rep.stripes_already_healthy;
          d["stripes_repaired"] = rep.stripes_repaired;
          d["chunks_restored"] = rep.chunks_restored;
          d["stripes_unrecoverable"] = rep.stripes_unrecoverable;
          d["replicated_stripes_skipped"] = rep.replicated_stripes_skipped;
          d["replicated_leaves_skipped"] = rep.replicated_leaves_skipped;
          return d;
        },
        py::arg("blob_ref"),
        "repair_blob($self, blob_ref)\n--\n\nRepair a Tree-encoded Reed-Solomon blob in place: walk every stripe,\n"
        "rebuild missing data chunks from parity, store them again under\nthe hashes they had, and return the "
        "repair report's counts as a dict.");
    c.def(
        "store_stream_tree_from_bytes",
        [](const PyZuraBlobAdapter& a, py::handle data, py::handle encoding) {
          auto bytes = base::Bytes::copy_from(to_bytes(data, "data"));
          brimholt::Encoding enc = brimholt::Encoding::replicated();
          if (!encoding.is_none()) {
            const auto& e = to_instance<PyEncoding>(encoding, "Encoding", "encoding");
            if (e.kind == "reed_solomon") enc = brimholt::Encoding::reed_solomon(e.k.value_or(0), e.m.value_or(0));
          }
          auto ref = zura_value_or_raise(run_on_blob_runtime(zura_tree_task(a.adapter, std::move(bytes), enc)));
          return wrap_blob_ref(std::move(ref));
        },
        py::arg("data"), py::kw_only(), py::arg("encoding") = py::none(),
        "store_stream_tree_from_bytes($self, data, *, encoding=None)\n--\n\nStore in-memory `data` as a "
        "hierarchical-manifest (Tree) blob.\n`encoding` defaults to replicated; `Encoding.reed_solomon(k, m)`\n"
        "selects Reed-Solomon storage. Returns a `BlobRef` carrying the\ntree's uri, root hash, total size and "
        "depth.");
    c.def("__repr__", [](const PyZuraBlobAdapter& a) {
      return "ZuraBlobAdapter(id=" + base::quoted_form(a.adapter_id) + ")";
    });
  });

  r.add_class<PyAsyncZuraBlobAdapter>("AsyncZuraBlobAdapter", [](auto& c) {
    c.doc() =
        "AsyncZuraBlobAdapter(adapter)\n--\n\nThe awaitable sibling of a `ZuraBlobAdapter`, driving the same "
        "adapter.";
    c.def(py::init([](py::handle adapter) {
            auto& a = to_instance<PyZuraBlobAdapter>(adapter, "ZuraBlobAdapter", "adapter");
            return PyAsyncZuraBlobAdapter{a};
          }),
          py::arg("adapter"));
    c.def(
        "store",
        [](const PyAsyncZuraBlobAdapter& a, py::handle blob_ref, py::handle data) {
          brimholt::BlobRef ref = blob_ref_arg(blob_ref);
          auto bytes = base::Bytes::copy_from(to_bytes(data, "data"));
          return awaitable(zura_store_task(a.adapter, std::move(ref), std::move(bytes)), [](ZuraResult<void> r) {
            zura_value_or_raise(std::move(r));
            return py::none();
          });
        },
        py::arg("blob_ref"), py::arg("data"),
        "store($self, blob_ref, data)\n--\n\nAwaitable variant of :meth:`ZuraBlobAdapter.store`.");
    c.def(
        "fetch",
        [](const PyAsyncZuraBlobAdapter& a, py::handle blob_ref) {
          brimholt::BlobRef ref = blob_ref_arg(blob_ref);
          return awaitable(zura_fetch_task(a.adapter, std::move(ref)), [](ZuraResult<base::Bytes> r) -> py::object {
            return zura_bytes(zura_value_or_raise(std::move(r)));
          });
        },
        py::arg("blob_ref"), "fetch($self, blob_ref)\n--\n\nAwaitable variant of :meth:`ZuraBlobAdapter.fetch`.");
    c.def(
        "fetch_range",
        [](const PyAsyncZuraBlobAdapter& a, py::handle blob_ref, py::handle start, py::handle end) {
          brimholt::BlobRef ref = blob_ref_arg(blob_ref);
          uint64_t s0 = to_u64(start, "start");
          uint64_t e0 = to_u64(end, "end");
          return awaitable(zura_range_task(a.adapter, std::move(ref), s0, e0),
                           [](ZuraResult<base::Bytes> r) -> py::object {
                             return zura_bytes(zura_value_or_raise(std::move(r)));
                           });
        },
        py::arg("blob_ref"), py::arg("start"), py::arg("end"),
        "fetch_range($self, blob_ref, start, end)\n--\n\nAwaitable variant of :meth:`ZuraBlobAdapter.fetch_range`.");
    c.def(
        "exists",
        [](const PyAsyncZuraBlobAdapter& a, py::handle blob_ref) {
          brimholt::BlobRef ref = blob_ref_arg(blob_ref);
          return awaitable(zura_exists_task(a.adapter, std::move(ref)), [](ZuraResult<bool> r) -> py::object {
            return py::bool_(zura_value_or_raise(std::move(r)));
          });
        },
        py::arg("blob_ref"), "exists($self, blob_ref)\n--\n\nAwaitable variant of :meth:`ZuraBlobAdapter.exists`.");
    c.def(
        "repair_blob",
        [](const PyAsyncZuraBlobAdapter& a, py::handle blob_ref) {
          brimholt::BlobRef ref = blob_ref_arg(blob_ref);
          return awaitable(zura_repair_task(a.adapter, std::move(ref)),
                           [](ZuraResult<brimholt::RepairReport> r) -> py::object {
                             auto rep = zura_value_or_raise(std::move(r));
                             return py::make_tuple(rep.stripes_walked, rep.stripes_already_healthy,
                                                   rep.stripes_repaired, rep.chunks_restored,
                                                   rep.stripes_unrecoverable, rep.replicated_stripes_skipped,
                                                   rep.replicated_leaves_skipped);
                           });
        },
        py::arg("blob_ref"),
        "repair_blob($self, blob_ref)\n--\n\nAwaitable variant of :meth:`ZuraBlobAdapter.repair_blob`.\nResolves to "
        "a `(stripes_walked, stripes_already_healthy,\nstripes_repaired, chunks_restored, stripes_unrecoverable,\n"
        "replicated_stripes_skipped, replicated_leaves_skipped)`\ntuple \u2014 same field set as the sync method's "
        "dict; left as\na tuple here to avoid building a PyDict outside the GIL.");
    c.def(
        "prometheus_text", [](const PyAsyncZuraBlobAdapter& a) { return metrics_text(a.adapter_id, *a.adapter); },
        "prometheus_text($self)\n--\n\nThe adapter's metrics in the Prometheus text format.");
    c.def(
        "tree_node_cache_stats", [](const PyAsyncZuraBlobAdapter& a) { return cache_stats(*a.adapter); },
        "tree_node_cache_stats($self)\n--\n\n(hits, misses, bytes, entries) of the tree-node cache, or None\n"
        "without one.");
  });
}

}  // namespace zav::python
