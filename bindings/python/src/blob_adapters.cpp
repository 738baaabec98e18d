// Python objects as blob adapters, the registry functions over the one
// process-wide registry, and publish / resolve through it.
#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>
#include <string>
#include <type_traits>
#include <utility>

#include "base/text_quote.h"
#include "blob.h"
#include "bridge.h"
#include "brimholt/adapter.h"
#include "brimholt/byte_stream.h"
#include "brimholt/dispatch.h"
#include "brimholt/fs_adapter.h"
#include "brimholt/registry.h"
#include "convert.h"
#include "gil.h"
#include "rpc_errors.h"
#include "rt/asio.h"
#include "rt/task.h"

namespace zav::python {
namespace {

using brimholt::BlobError;
using brimholt::BlobRef;
template <class T>
using BlobResult = base::Result<T, BlobError>;

// What the test hook hands back: a flag (exists, stat's encoding), a count
// (stat's size, list's length) and the chunks read.
struct CoreCallOutcome {
  bool flag = false;
  uint64_t size = 0;
  std::vector<base::Bytes> chunks;
};

constexpr const char* kJoinFailed = "python adapter blocking task failed to join: ";

BlobError py_backend_error(const std::string& op, py::handle exception) {
  return BlobError::backend(op + ": " + exception_text(exception));
}

BlobError current_backend_error(const std::string& op, py::error_already_set& e) {
  BlobError err = py_backend_error(op, e.value());
  e.restore();
  PyErr_Clear();
  return err;
}

// The loop that runs the coroutines of every Python-object adapter, on a
// daemon thread, for the life of the process. Guarded by the interpreter
// lock; building it may give the lock up, so two threads can each build
// one, and the first stored wins.
PyObject* g_adapter_loop = nullptr;

py::object adapter_loop() {
  if (g_adapter_loop == nullptr) {
    py::object loop = py::module_::import("asyncio").attr("new_event_loop")();
    py::object thread = py::module_::import("threading")
                            .attr("Thread")(py::arg("target") = loop.attr("run_forever"), py::arg("daemon") = true);
    thread.attr("start")();
    if (g_adapter_loop == nullptr) g_adapter_loop = loop.release().ptr();
  }
  return py::reinterpret_borrow<py::object>(g_adapter_loop);
}

// A plain result stays as it is; only a coroutine object is run (on the
// adapter loop), so a returned future or task is never awaited.
BlobResult<py::object> drive_if_coroutine(py::object value, const std::string& op) {
  try {
    if (!py::module_::import("inspect").attr("iscoroutine")(value).cast<bool>()) return value;
    py::object asyncio = py::module_::import("asyncio");
    py::object loop;
    try {
      loop = adapter_loop();
    } catch (py::error_already_set& e) {
      return base::fail(current_backend_error("async-loop init", e));
    }
    py::object future = asyncio.attr("run_coroutine_threadsafe")(value, loop);
    return future.attr("result")();
  } catch (py::error_already_set& e) {
    return base::fail(current_backend_error(op, e));
  }
}

BlobResult<base::Bytes> bytes_result(const py::object& value, const std::string& op) {
  try {
    return bytes_like(value);
  } catch (py::error_already_set& e) {
    return base::fail(current_backend_error(op + " return", e));
  }
}

// numpy's boolean scalar (`numpy.bool_`, named `numpy.bool` since 2.0),
// recognised by its type's module and name so numpy need not be imported.
bool is_numpy_bool(py::handle value) {
  py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()));
  py::object module = py::getattr(type, "__module__", py::none());
  py::object name = py::getattr(type, "__name__", py::none());
  if (!py::isinstance<py::str>(module) || !py::isinstance<py::str>(name)) return false;
  auto n = name.cast<std::string>();
  return module.cast<std::string>() == "numpy" && (n == "bool_" || n == "bool");
}

BlobResult<bool> bool_result(const py::object& value) {
  if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
  if (is_numpy_bool(value)) {
    int truth = PyObject_IsTrue(value.ptr());
    if (truth >= 0) return truth == 1;
    PyErr_Clear();
  }
  return base::fail(BlobError::backend(std::string("exists return: TypeError: '") + Py_TYPE(value.ptr())->tp_name +
                                       "' object is not an instance of 'bool'"));
}

// A registered Python object. Each operation calls the method of that name
// on a blocking thread of the runtime driving it, so that no runtime worker
// waits for the interpreter lock.
class PyBlobAdapter final : public brimholt::BlobAdapter {
 public:
  PyBlobAdapter(std::string id, py::object instance)
      : id_(std::move(id)), instance_(std::make_shared<PyRef>(std::move(instance))) {}

  [[nodiscard]] std::string_view adapter_id() const override { return id_; }

  brimholt::Task<BlobResult<void>> store(const BlobRef& ref, base::Bytes data) override {
    // The call is built outside the co_await: g++ 12 destroys a temporary
    // with a non-trivial destructor twice when it sits in a co_await
    // expression, here the closure owning `data`.
    auto stored = call<bool>("store", ref, [data = std::move(data)](py::object& method, py::object arg) {
      return method(arg, py::bytes(reinterpret_cast<const char*>(data.data()), data.size()));
    });
    auto done = co_await std::move(stored);
    if (!done) co_return base::fail(std::move(done.error()));
    co_return BlobResult<void>{};
  }

  brimholt::Task<BlobResult<base::Bytes>> fetch(const BlobRef& ref) override {
    co_return co_await call<base::Bytes>("fetch", ref,
                                         [](py::object& method, py::object arg) { return method(arg); });
  }

  brimholt::Task<BlobResult<base::Bytes>> fetch_range(const BlobRef& ref, uint64_t start, uint64_t end) override {
    co_return co_await call<base::Bytes>(
        "fetch_range", ref, [start, end](py::object& method, py::object arg) { return method(arg, start, end); });
  }

  brimholt::Task<BlobResult<bool>> exists(const BlobRef& ref) override {
    co_return co_await call<bool>("exists", ref, [](py::object& method, py::object arg) { return method(arg); });
  }

  brimholt::Task<BlobResult<brimholt::BlobByteStreamBox>> fetch_stream(const BlobRef& ref) override {
    auto bytes = co_await fetch(ref);
    if (!bytes) co_return base::fail(std::move(bytes.error()));
    std::vector<brimholt::BlobChunk> items;
    items.emplace_back(std::move(*bytes));
    co_return brimholt::stream_of(std::move(items));
  }

 private:
  // R is what the method's result converts to: bytes, a bool, or for
  // `store` nothing (any result is success).
  template <class R, class Invoke>
  brimholt::Task<BlobResult<R>> call(const char* op, const BlobRef& ref, Invoke invoke) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto job = [instance = instance_, ref, op = std::string(op), invoke = std::move(invoke)]() -> BlobResult<R> {
      Attach attach;
      if (!attach.attached()) return base::fail(BlobError::backend(op + ": the interpreter is shutting down"));
      try {
        py::object method;
        py::object result;
        try {
          method = instance->get().attr(op.c_str());
          result = invoke(method, wrap_blob_ref(ref));
        } catch (py::error_already_set& e) {
          return base::fail(current_backend_error(op, e));
        }
        auto driven = drive_if_coroutine(std::move(result), op);
        if (!driven) return base::fail(std::move(driven.error()));
        if constexpr (std::is_same_v<R, base::Bytes>) {
          return bytes_result(*driven, op);
        } else if (op == "store") {
          return true;
        } else {
          return bool_result(*driven);
        }
      } catch (py::error_already_set& e) {
        return base::fail(current_backend_error(op, e));
      }
    };
    auto handle = rt::spawn_blocking(executor, std::move(job));
    auto joined = co_await handle.join();
    if (!joined) co_return base::fail(BlobError::backend(std::string(kJoinFailed) + joined.error().to_string()));
    co_return std::move(*joined);
  }

  std::string id_;
  // Shared by the running operations; the last one to let go releases the
  // object at once when it holds the lock, else the next time a thread does.
  std::shared_ptr<PyRef> instance_;
};

brimholt::BlobAdapterRegistry& registry() { return brimholt::global_registry(); }

void register_or_raise(std::shared_ptr<brimholt::BlobAdapter> adapter) {
  auto registered = registry().register_adapter(std::move(adapter));
  if (!registered) raise(exc::BlobError.get(), registered.error().to_string());
}

std::shared_ptr<brimholt::BlobAdapter> adapter_or_key_error(std::string_view id) {
  auto adapter = registry().get(id);
  if (!adapter) {
    std::string message = "blob adapter ";
    base::append_quoted(message, id);
    message += " not registered";
    throw py::key_error(message);
  }
  return adapter;
}

base::Bytes bytes_arg(py::handle value, const char* argument) {
  return base::Bytes::copy_from(to_bytes(value, argument));
}

py::bytes to_py_bytes(std::span<const uint8_t> data) {
  return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
}

rt::Task<BlobResult<std::vector<uint8_t>>> publish_task(std::shared_ptr<brimholt::BlobAdapter> adapter,
                                                        std::string uri, base::Bytes data) {
  co_return co_await brimholt::publish_blob(std::move(adapter), std::move(uri), std::move(data));
}

rt::Task<BlobResult<base::Bytes>> resolve_task(std::shared_ptr<brimholt::BlobAdapter> adapter,
                                               base::Bytes payload) {
  co_return co_await brimholt::resolve_payload(std::move(adapter), std::move(payload));
}

constexpr const char* kRegisterDoc =
    "register_blob_adapter(adapter_id, instance)\n--\n\n"
    "Register a Python-implemented blob adapter under `adapter_id`.\n\n"
    "`instance` must have the methods `store(blob_ref, data) -> None`,\n"
    "`fetch(blob_ref) -> bytes`, `fetch_range(blob_ref, start, end) -> bytes`\n"
    "and `exists(blob_ref) -> bool`. Each call runs on a blocking thread so\n"
    "the runtime's workers are not held while Python runs. Whatever `store`\n"
    "returns counts as success: a plain `store` that returns a future has\n"
    "succeeded without that future being awaited.\n\n"
    "The methods may be `async def`: their coroutines run on one\n"
    "binding-owned asyncio loop on a background thread that lives as long\n"
    "as the process and is shared by all adapter coroutines, so adapter\n"
    "state such as open network clients and connection pools is reused\n"
    "across calls. Adapter code that must share state with the\n"
    "application's own loop submits work to it itself with\n"
    "`asyncio.run_coroutine_threadsafe(coro, app_loop)`.";

// What the core does with a registered adapter, for tests: the operations
// that no Python entry point reaches, run through the shared registry.
rt::Task<BlobResult<CoreCallOutcome>> core_call_task(std::shared_ptr<brimholt::BlobAdapter> adapter,
                                                       std::string op, BlobRef ref, uint64_t start, uint64_t end,
                                                       std::vector<base::Bytes> chunks,
                                                       std::optional<uint64_t> hint) {
  CoreCallOutcome out;
  if (op == "exists") {
    auto r = co_await adapter->exists(ref);
    if (!r) co_return base::fail(std::move(r.error()));
    out.flag = *r;
  } else if (op == "fetch_range") {
    auto r = co_await adapter->fetch_range(ref, start, end);
    if (!r) co_return base::fail(std::move(r.error()));
    out.chunks.push_back(std::move(*r));
  } else if (op == "fetch_stream") {
    auto r = co_await adapter->fetch_stream(ref);
    if (!r) co_return base::fail(std::move(r.error()));
    for (int i = 0; i < 1'000'000; ++i) {
      auto item = co_await (*r)->next();
      if (!item) break;
      if (!*item) co_return base::fail(std::move(item->error()));
      out.chunks.push_back(std::move(**item));
    }
  } else if (op == "store_stream") {
    std::vector<brimholt::BlobChunk> items(chunks.begin(), chunks.end());
    auto r = co_await adapter->store_stream(ref, brimholt::stream_of(std::move(items)), hint);
    if (!r) co_return base::fail(std::move(r.error()));
  } else if (op == "stat") {
    auto r = co_await adapter->stat(ref);
    if (!r) co_return base::fail(std::move(r.error()));
    out.size = r->size;
    out.flag = r->encoding.has_value();
  } else if (op == "delete") {
    auto r = co_await adapter->delete_blob(ref);
    if (!r) co_return base::fail(std::move(r.error()));
  } else if (op == "prefetch") {
    auto r = co_await adapter->prefetch(ref);
    if (!r) co_return base::fail(std::move(r.error()));
  } else if (op == "list") {
    auto r = co_await adapter->list();
    if (!r) co_return base::fail(std::move(r.error()));
    out.size = r->size();
  }
  co_return out;
}

}  // namespace

void add_blob_testing(py::module_& testing) {
  testing.def(
      "blob_core_call",
      [](const std::string& adapter_id, const std::string& op, py::handle ref, uint64_t start, uint64_t end,
         py::handle chunks, py::handle hint) -> py::object {
        auto adapter = registry().get(adapter_id);
        if (!adapter) throw py::key_error(adapter_id);
        BlobRef core_ref = to_instance<PyBlobRef>(ref, "BlobRef", "ref").ref;
        std::vector<base::Bytes> items;
        for (py::handle c : chunks) items.push_back(bytes_arg(c, "chunks"));
        std::optional<uint64_t> size_hint;
        if (!hint.is_none()) size_hint = to_u64(hint, "hint");
        auto r = run_on_blob_runtime(core_call_task(std::move(adapter), op, std::move(core_ref), start, end,
                                             std::move(items), size_hint));
        if (!r) raise_blob_error(r.error());
        py::list out_chunks;
        for (const auto& c : r->chunks) out_chunks.append(to_py_bytes(c.span()));
        return py::make_tuple(r->flag, r->size, out_chunks);
      },
      py::arg("adapter_id"), py::arg("op"), py::arg("ref"), py::arg("start") = 0, py::arg("end") = 0,
      py::arg("chunks") = py::tuple(), py::arg("hint") = py::none());
}

void drain_blob_registry() {
  std::size_t drained = 0;
  std::size_t missing = 0;
  auto ids = registry().ids();
  for (const auto& id : ids) {
    // Released here, lock held, so a Python object goes while it still can.
    if (registry().unregister(id)) {
      ++drained;
    } else {
      ++missing;
    }
  }
  if (std::getenv("ZAV_PY_TRACE_ATEXIT") != nullptr) {
    std::fprintf(stderr, "zav.py: atexit blob-adapter drain \u2014 total=%zu drained=%zu missing=%zu\n", ids.size(),
                 drained, missing);
  }
}

void add_blob_adapter_functions(Registrar& r) {
  r.add_function(
      "register_blob_adapter",
      [](py::handle adapter_id, py::handle instance) {
        std::string id(to_str(adapter_id, "adapter_id"));
        register_or_raise(
            std::make_shared<PyBlobAdapter>(std::move(id), py::reinterpret_borrow<py::object>(instance)));
      },
      py::arg("adapter_id"), py::arg("instance"), kRegisterDoc);
  r.add_function(
      "register_filesystem_blob_adapter",
      [](py::handle adapter_id, py::handle root) {
        std::string id(to_str(adapter_id, "adapter_id"));
        std::string path(to_str(root, "root"));
        register_or_raise(brimholt::FileSystemAdapter::create(std::move(id), std::move(path)));
      },
      py::arg("adapter_id"), py::arg("root"),
      "register_filesystem_blob_adapter(adapter_id, root)\n--\n\n"
      "Register a filesystem-backed BlobAdapter under `adapter_id`.\n\n"
      "`root` is the directory under which blobs are stored by content\n"
      "address; nothing is created until the first store. Raises\n"
      "`BlobError` if `adapter_id` is already in use.");
  r.add_function(
      "unregister_blob_adapter",
      [](py::handle adapter_id) {
        auto removed = registry().unregister(to_str(adapter_id, "adapter_id"));
        return removed != nullptr;
      },
      py::arg("adapter_id"),
      "unregister_blob_adapter(adapter_id)\n--\n\n"
      "Remove the registration of `adapter_id`: `True` if an adapter was\n"
      "removed, `False` if none was registered. Fetches already running\n"
      "through it still complete; they hold their own reference.");
  r.add_function(
      "blob_adapter_registered",
      [](py::handle adapter_id) { return registry().get(to_str(adapter_id, "adapter_id")) != nullptr; },
      py::arg("adapter_id"),
      "blob_adapter_registered(adapter_id)\n--\n\nTrue if `adapter_id` resolves to a registered adapter.");
  r.add_function(
      "blob_adapter_ids",
      [] {
        py::list out;
        for (const auto& id : registry().ids()) out.append(py::str(id));
        return out;
      },
      "blob_adapter_ids()\n--\n\nSnapshot of currently-registered adapter ids.");

  r.add_function(
      "blob_publish",
      [](py::handle adapter_id, py::handle uri, py::handle data) {
        std::string_view id = to_str(adapter_id, "adapter_id");
        std::string u(to_str(uri, "uri"));
        std::string_view content = to_bytes(data, "data");
        auto adapter = adapter_or_key_error(id);
        auto frame = run_on_blob_runtime(publish_task(std::move(adapter), std::move(u), base::Bytes::copy_from(content)));
        if (!frame) raise_blob_error(frame.error());
        return to_py_bytes(*frame);
      },
      py::arg("adapter_id"), py::arg("uri"), py::arg("data"),
      "blob_publish(adapter_id, uri, data)\n--\n\n"
      "Write `data` to the adapter registered under `adapter_id` and\nreturn the encoded BlobRef bytes ready to use "
      "as an event\npayload. The substrate computes the BLAKE3 hash and verifies\nthe round-trip on the read side, "
      "so the returned bytes are\nsafe to publish.");
  r.add_function(
      "blob_resolve",
      [](py::handle adapter_id, py::handle payload) {
        std::string_view id = to_str(adapter_id, "adapter_id");
        std::string_view content = to_bytes(payload, "payload");
        auto adapter = adapter_or_key_error(id);
        auto resolved = run_on_blob_runtime(resolve_task(std::move(adapter), base::Bytes::copy_from(content)));
        if (!resolved) raise_blob_error(resolved.error());
        return to_py_bytes(resolved->span());
      },
      py::arg("adapter_id"), py::arg("payload"),
      "blob_resolve(adapter_id, payload)\n--\n\n"
      "Resolve `payload` to its content bytes. Inline payloads come\nback as-is; encoded-BlobRef payloads route "
      "through the adapter\nregistered under `adapter_id`, fetch + verify, and return the\nresolved bytes.");
  r.add_function(
      "async_blob_publish",
      [](py::handle adapter_id, py::handle uri, py::handle data) {
        std::string_view id = to_str(adapter_id, "adapter_id");
        std::string u(to_str(uri, "uri"));
        base::Bytes content = bytes_arg(data, "data");
        auto adapter = adapter_or_key_error(id);
        return awaitable(publish_task(std::move(adapter), std::move(u), std::move(content)),
                         [](BlobResult<std::vector<uint8_t>> frame) -> py::object {
                           if (!frame) raise_blob_error(frame.error());
                           return to_py_bytes(*frame);
                         });
      },
      py::arg("adapter_id"), py::arg("uri"), py::arg("data"),
      "async_blob_publish(adapter_id, uri, data)\n--\n\n"
      "Async sibling of [`blob_publish`]. Same wire-encoded BlobRef\nreturn shape; the actual store happens on the "
      "bridge runtime\ninstead of a blocking thread.\n\nSync equivalent: :func:`blob_publish`.");
  r.add_function(
      "async_blob_resolve",
      [](py::handle adapter_id, py::handle payload) {
        std::string_view id = to_str(adapter_id, "adapter_id");
        base::Bytes content = bytes_arg(payload, "payload");
        auto adapter = adapter_or_key_error(id);
        return awaitable(resolve_task(std::move(adapter), std::move(content)),
                         [](BlobResult<base::Bytes> resolved) -> py::object {
                           if (!resolved) raise_blob_error(resolved.error());
                           return to_py_bytes(resolved->span());
                         });
      },
      py::arg("adapter_id"), py::arg("payload"),
      "async_blob_resolve(adapter_id, payload)\n--\n\nAsync sibling of [`blob_resolve`].\n\n"
      "Sync equivalent: :func:`blob_resolve`.");
}

}  // namespace zav::python
