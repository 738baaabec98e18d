// BlobError, the blob runtime and the value classes BlobRef, ChunkingStrategy,
// Encoding and BandwidthClass.
#include "blob.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "base/siphash.h"
#include "base/text_quote.h"
#include "brimholt/hash.h"
#include "convert.h"
#include "pelox.h"
#include "rpc_errors.h"

namespace zav::python {

namespace exc {
const ExceptionClass BlobError(
    "BlobError",
    "Raised on brimholt blob operations: hash mismatch, missing content, unsupported URI scheme, adapter / "
    "network failures, and BlobRef decode errors. Catch with `except BlobError:`.");
}

base::Bytes bytes_like_arg(py::handle value, const char* argument) {
  try {
    return bytes_like(value);
  } catch (py::error_already_set& e) {
    e.restore();
    add_argument_note(argument);
    throw py::error_already_set();
  }
}

void raise_blob_error(const brimholt::BlobError& err) { raise(exc::BlobError.get(), err.to_string()); }

py::object wrap_blob_ref(brimholt::BlobRef ref) { return py::cast(PyBlobRef{std::move(ref)}); }

std::shared_ptr<rt::Runtime> blob_runtime() {
  // Set once; a thread that loses the race to build it drops its own.
  static std::atomic<std::shared_ptr<rt::Runtime>*> cell{nullptr};
  if (auto* held = cell.load(std::memory_order_acquire)) return *held;
  std::shared_ptr<rt::Runtime> built;
  try {
    built = rt::Runtime::create(rt::RuntimeOptions{.name = "zav-blob"});
  } catch (const std::exception& e) {
    raise(exc::MirvanError.get(), std::string("blob runtime init failed: ") + e.what());
  }
  auto* fresh = new std::shared_ptr<rt::Runtime>(std::move(built));
  std::shared_ptr<rt::Runtime>* expected = nullptr;
  if (!cell.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    delete fresh;
    return *expected;
  }
  return *fresh;  // kept for the life of the process
}

namespace {

using brimholt::BlobRef;

py::object not_implemented() { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }

brimholt::BlobHash hash_arg(py::handle value, const char* argument, const char* length_message) {
  base::Bytes bytes = bytes_like_arg(value, argument);
  if (bytes.size() != 32) throw py::value_error(fmt::format(fmt::runtime(length_message), bytes.size()));
  brimholt::BlobHash h{};
  std::copy(bytes.span().begin(), bytes.span().end(), h.begin());
  return h;
}

py::bytes hash_bytes(const brimholt::BlobHash& h) {
  return py::bytes(reinterpret_cast<const char*>(h.data()), h.size());
}

// Stable across processes: SipHash-1-3 with zero keys over the kind index and
// the fields in declaration order.
int64_t blob_ref_hash(const BlobRef& ref) {
  base::SipHasher13 h;
  auto put_hash = [&](const brimholt::BlobHash& x) {
    h.write_u64(32);
    h.write(x);
  };
  auto put_uri = [&](const std::string& uri) {
    h.write({reinterpret_cast<const uint8_t*>(uri.data()), uri.size()});
    h.write_u8(0xFF);
  };
  auto put_encoding = [&](const brimholt::Encoding& e) {
    h.write_u64(e.is_replicated() ? 0 : 1);
    if (!e.is_replicated()) h.write_u8(e.k).write_u8(e.m);
  };
  if (const auto* s = ref.as_small()) {
    h.write_u64(0).write_u8(s->version);
    put_uri(s->uri);
    put_hash(s->hash);
    h.write_u64(s->size);
  } else if (const auto* m = ref.as_manifest()) {
    h.write_u64(1).write_u8(m->version);
    put_uri(m->uri);
    put_encoding(m->encoding);
    h.write_u64(m->chunks.size());
    for (const auto& c : m->chunks) {
      put_hash(c.hash);
      h.write_u32(c.size);
    }
    h.write_u64(m->total_size);
  } else {
    const auto& t = *ref.as_tree();
    h.write_u64(2).write_u8(t.version);
    put_uri(t.uri);
    put_encoding(t.encoding);
    put_hash(t.root_hash);
    h.write_u64(t.total_size).write_u8(t.depth);
  }
  auto v = static_cast<int64_t>(h.finish());
  return v == -1 ? -2 : v;  // -1 means "error" to the interpreter
}

std::string blob_ref_repr(const BlobRef& ref) {
  std::string uri = base::quoted_form(ref.uri());
  if (const auto* s = ref.as_small())
    return fmt::format("BlobRef(Small, uri={}, size={}, hash={})", uri, s->size, brimholt::hex32(s->hash));
  if (const auto* m = ref.as_manifest())
    return fmt::format("BlobRef(Manifest, uri={}, size={}, chunks={})", uri, m->total_size, m->chunks.size());
  const auto& t = *ref.as_tree();
  return fmt::format("BlobRef(Tree, uri={}, size={}, depth={}, root_hash={})", uri, t.total_size, t.depth,
                     brimholt::hex32(t.root_hash));
}

// Equal when of the same class with every field equal; NotImplemented for
// another class. Ordering is object's, which refuses.
template <class T, class C>
void def_value_equality(C& c) {
  c.def("__eq__", [](const T& a, py::handle other) -> py::object {
    if (!py::isinstance<T>(other)) return not_implemented();
    return py::bool_(a == other.cast<const T&>());
  });
  c.def("__ne__", [](const T& a, py::handle other) -> py::object {
    if (!py::isinstance<T>(other)) return not_implemented();
    return py::bool_(!(a == other.cast<const T&>()));
  });
}

struct PyChunkingStrategy {
  std::string kind;
  std::optional<uint32_t> size, min, avg, max;
  friend bool operator==(const PyChunkingStrategy&, const PyChunkingStrategy&) = default;
};

struct PyBandwidthClass {
  std::string kind;
  friend bool operator==(const PyBandwidthClass&, const PyBandwidthClass&) = default;
};

py::object optional_int(const std::optional<uint32_t>& v) { return v ? py::object(py::int_(*v)) : py::none(); }

constexpr const char* kBlobRefDoc =
    "BlobRef(uri, hash, size)\n--\n\n"
    "A typed handle to one content-addressed blob: `Small` (one piece,\n"
    "with its BLAKE3 hash), `Manifest` (a list of chunks) or `Tree` (the\n"
    "root of a tree of chunk lists). `encode()` gives the wire form, usable\n"
    "as an event payload.\n\n"
    "`hash()` is deterministic across processes (SipHash-1-3 with zero\n"
    "keys over the fields). It is a hash-table key, not a MAC: it does\n"
    "not authenticate the reference.";

}  // namespace

void add_blob_value_classes(Registrar& r) {
  r.add_exception(exc::BlobError);

  r.add_class<PyBlobRef>("BlobRef", [](auto& c) {
    c.doc() = kBlobRefDoc;
    c.def(py::init([](py::handle uri, py::handle hash, py::handle size) {
            std::string u(to_str(uri, "uri"));
            auto h = hash_arg(hash, "hash", "BlobRef hash must be 32 bytes, got {}");
            uint64_t n = to_u64(size, "size");
            return PyBlobRef{BlobRef::small(std::move(u), h, n)};
          }),
          py::arg("uri"), py::arg("hash"), py::arg("size"));
    c.def_static(
        "from_encoded",
        [](py::handle data) -> py::object {
          std::string_view b = to_bytes(data, "bytes");
          auto decoded = BlobRef::decode({reinterpret_cast<const uint8_t*>(b.data()), b.size()});
          if (!decoded) raise_blob_error(decoded.error());
          if (!decoded->has_value()) return py::none();
          return wrap_blob_ref(std::move(**decoded));
        },
        py::arg("bytes"),
        "from_encoded(bytes)\n--\n\nParse the wire form of a BlobRef; None when `bytes` does not start\n"
        "with the blob-reference magic (an inline payload).");
    c.def_static(
        "tree_from_parts",
        [](py::handle uri, py::handle root_hash, py::handle total_size, py::handle depth) {
          std::string u(to_str(uri, "uri"));
          auto h = hash_arg(root_hash, "root_hash", "tree_from_parts root_hash must be 32 bytes, got {}");
          uint64_t size = to_u64(total_size, "total_size");
          auto d = to_int<uint8_t>(depth, "depth");
          auto tree = BlobRef::tree(std::move(u), brimholt::Encoding::replicated(), h, size, d);
          if (!tree) raise_blob_error(tree.error());
          return wrap_blob_ref(std::move(*tree));
        },
        py::arg("uri"), py::arg("root_hash"), py::arg("total_size"), py::arg("depth"),
        "tree_from_parts(uri, root_hash, total_size, depth)\n--\n\n"
        "A replicated `Tree` reference to the root node `root_hash`.");
    c.def(
        "encode",
        [](const PyBlobRef& b) {
          auto frame = b.ref.encode();
          return py::bytes(reinterpret_cast<const char*>(frame.data()), frame.size());
        },
        "encode($self)\n--\n\nThe wire form, ready to use as an event payload.");
    c.def_property_readonly("version", [](const PyBlobRef& b) { return b.ref.version(); });
    c.def_property_readonly("uri", [](const PyBlobRef& b) { return b.ref.uri(); });
    c.def_property_readonly("hash", [](const PyBlobRef& b) {
      const auto* s = b.ref.as_small();
      return hash_bytes(s != nullptr ? s->hash : brimholt::BlobHash{});
    });
    c.def_property_readonly("size", [](const PyBlobRef& b) { return b.ref.content_size(); });
    c.def_property_readonly("is_tree", [](const PyBlobRef& b) { return b.ref.as_tree() != nullptr; });
    c.def_property_readonly("is_chunked", [](const PyBlobRef& b) { return b.ref.as_small() == nullptr; });
    c.def_property_readonly("tree_root_hash", [](const PyBlobRef& b) {
      const auto* t = b.ref.as_tree();
      return hash_bytes(t != nullptr ? t->root_hash : brimholt::BlobHash{});
    });
    c.def_property_readonly("tree_depth", [](const PyBlobRef& b) {
      const auto* t = b.ref.as_tree();
      return t != nullptr ? t->depth : uint8_t{0};
    });
    c.def("__repr__", [](const PyBlobRef& b) { return blob_ref_repr(b.ref); });
    def_value_equality<PyBlobRef>(c);
    c.def("__hash__", [](const PyBlobRef& b) { return blob_ref_hash(b.ref); });
  });

  r.add_class<PyChunkingStrategy>("ChunkingStrategy", [](auto& c) {
    c.doc() = "How a blob is cut into chunks: fixed-size or content-defined (FastCDC).";
    c.def_static(
        "fixed",
        [](py::handle size) { return PyChunkingStrategy{"fixed", to_int<uint32_t>(size, "size"), {}, {}, {}}; },
        py::arg("size"),
        "fixed(size)\n--\n\nFixed-size chunks of `size` bytes; meant to be the flat 4 MiB chunk\n"
        "size, so that blobs dedup across a cluster. Not checked.");
    c.def_static(
        "cdc",
        [](py::handle min, py::handle avg, py::handle max) {
          auto lo = to_int<uint32_t>(min, "min");
          auto mid = to_int<uint32_t>(avg, "avg");
          auto hi = to_int<uint32_t>(max, "max");
          return PyChunkingStrategy{"cdc", {}, lo, mid, hi};
        },
        py::arg("min"), py::arg("avg"), py::arg("max"),
        "cdc(min, avg, max)\n--\n\nContent-defined chunking with these bounds; not checked.");
    c.def_static(
        "production_cdc",
        [] { return PyChunkingStrategy{"cdc", {}, 1048576u, 4194304u, 16777216u}; },
        "production_cdc()\n--\n\nThe cluster-wide content-defined triple (1 MiB, 4 MiB, 16 MiB); every\n"
        "content-defined blob of a cluster must use it to dedup against the others.");
    c.def_property_readonly("kind", [](const PyChunkingStrategy& s) { return s.kind; });
    c.def_property_readonly("size", [](const PyChunkingStrategy& s) { return optional_int(s.size); });
    c.def_property_readonly("min", [](const PyChunkingStrategy& s) { return optional_int(s.min); });
    c.def_property_readonly("avg", [](const PyChunkingStrategy& s) { return optional_int(s.avg); });
    c.def_property_readonly("max", [](const PyChunkingStrategy& s) { return optional_int(s.max); });
    c.def("__repr__", [](const PyChunkingStrategy& s) {
      if (s.kind == "fixed") return fmt::format("ChunkingStrategy.fixed(size={})", s.size.value_or(0));
      return fmt::format("ChunkingStrategy.cdc(min={}, avg={}, max={})", s.min.value_or(0), s.avg.value_or(0),
                         s.max.value_or(0));
    });
    def_value_equality<PyChunkingStrategy>(c);
    c.attr("__hash__") = py::none();
  });

  r.add_class<PyEncoding>("Encoding", [](auto& c) {
    c.doc() = "Replication or Reed-Solomon erasure coding of a blob's chunks.";
    c.def_static(
        "replicated", [] { return PyEncoding{"replicated", {}, {}}; },
        "replicated()\n--\n\nEvery chunk stored verbatim; redundancy comes from replication.");
    c.def_static(
        "reed_solomon",
        [](py::handle k, py::handle m) {
          auto kk = to_int<uint8_t>(k, "k");
          auto mm = to_int<uint8_t>(m, "m");
          return PyEncoding{"reed_solomon", kk, mm};
        },
        py::arg("k"), py::arg("m"),
        "reed_solomon(k, m)\n--\n\nEach stripe of `k` data chunks gets `m` parity chunks and survives\n"
        "the loss of any `m` of them.");
    c.def_static(
        "default_reed_solomon", [] { return PyEncoding{"reed_solomon", uint8_t{10}, uint8_t{4}}; },
        "default_reed_solomon()\n--\n\nReed-Solomon with k = 10, m = 4.");
    c.def_property_readonly("kind", [](const PyEncoding& e) { return e.kind; });
    c.def_property_readonly("k", [](const PyEncoding& e) { return e.k ? py::object(py::int_(*e.k)) : py::none(); });
    c.def_property_readonly("m", [](const PyEncoding& e) { return e.m ? py::object(py::int_(*e.m)) : py::none(); });
    c.def("__repr__", [](const PyEncoding& e) -> std::string {
      if (e.kind == "reed_solomon") return fmt::format("Encoding.reed_solomon(k={}, m={})", e.k.value_or(0), e.m.value_or(0));
      return "Encoding.replicated()";
    });
    def_value_equality<PyEncoding>(c);
    c.attr("__hash__") = py::none();
  });

  r.add_class<PyBandwidthClass>("BandwidthClass", [](auto& c) {
    c.doc() = "A per-stream bandwidth hint.";
    c.def_static(
        "foreground", [] { return PyBandwidthClass{"foreground"}; }, "foreground()\n--\n\nInteractive traffic.");
    c.def_static(
        "background", [] { return PyBandwidthClass{"background"}; }, "background()\n--\n\nBulk traffic.");
    c.def_static(
        "realtime", [] { return PyBandwidthClass{"realtime"}; }, "realtime()\n--\n\nLatency-bound traffic.");
    c.def_property_readonly("kind", [](const PyBandwidthClass& b) { return b.kind; });
    c.def("__repr__", [](const PyBandwidthClass& b) { return fmt::format("BandwidthClass.{}()", b.kind); });
    def_value_equality<PyBandwidthClass>(c);
    c.attr("__hash__") = py::none();
  });
}

}  // namespace zav::python
