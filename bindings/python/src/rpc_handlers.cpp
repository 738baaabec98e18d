#include "rpc_handlers.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "base/clock.h"
#include "base/text_utf8.h"
#include "dispatcher.h"
#include "gil.h"
#include "rpc_common.h"
#include "rpc_errors.h"
#include "rpc_handler_streams.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "rt/time.h"

namespace zav::python {

using zura::RpcHandlerError;
using zura::RpcHandlerResult;
using zura::RpcResponsePayload;

namespace {

constexpr const char* kPanicked = "spawn_blocking task panicked: ";
constexpr const char* kNoInterpreter = "the interpreter is shutting down";

// The texts of one adapter.
struct Texts {
  const char* raised;        // the handler call (or, async, anything before the coroutine) raised
  const char* label;         // async: "Python " + label + " raised: " for the coroutine's exception
  const char* must_return;   // unary and client-streaming
  const char* timed_out;
};

constexpr Texts kUnary{"Python handler raised: ", nullptr, "Python handler must return bytes: ",
                       "Python handler did not respond within "};
constexpr Texts kStreaming{"Python streaming handler raised: ", nullptr, nullptr,
                           "Python streaming handler did not respond within "};
constexpr Texts kClientStream{"Python client-streaming handler raised: ", nullptr,
                              "Python client-streaming handler must return bytes: ",
                              "Python client-streaming handler did not respond within "};
constexpr Texts kDuplex{"Python duplex handler raised: ", nullptr, nullptr,
                        "Python duplex handler did not respond within "};

constexpr Texts kAsyncUnary{"Python handler raised: ", "async handler", "Python handler must return bytes: ",
                            "Python async handler did not respond within "};
constexpr Texts kAsyncStreaming{"Python async streaming handler raised: ", "async streaming handler", nullptr,
                                "Python async streaming handler did not respond within "};
constexpr Texts kAsyncClientStream{"Python async client-streaming handler raised: ", "async client-streaming handler",
                                   "Python async client-streaming handler must return bytes: ",
                                   "Python async client-streaming handler did not respond within "};
constexpr Texts kAsyncDuplex{"Python async duplex handler raised: ", "async duplex handler", nullptr,
                             "Python async duplex handler did not respond within "};

constexpr const char* kBuildStream = "failed to build request stream: ";
constexpr const char* kBuildSink = "failed to build response sink: ";

// ---- the handler pool ----

std::atomic<std::shared_ptr<rt::Runtime>*> g_pool{nullptr};
std::mutex g_pool_building;

// Built at the first blocking call and never released, like the shared
// runtime: handler threads may still be inside Python at exit.
std::shared_ptr<rt::Runtime> handler_pool() {
  if (auto* p = g_pool.load(std::memory_order_acquire)) return *p;
  std::lock_guard lock(g_pool_building);
  if (auto* p = g_pool.load(std::memory_order_acquire)) return *p;
  // Its one reactor thread runs nothing: only the blocking pool is used.
  auto rt = rt::Runtime::create(
      rt::RuntimeOptions{.name = "zav-py-handler", .threads = 1, .max_blocking_threads = kHandlerPoolThreads});
  g_pool.store(new std::shared_ptr<rt::Runtime>(rt), std::memory_order_release);
  return rt;
}

// Whether waiting `limit` from now passes the monotonic clock's range,
// where a deadline never comes.
bool unbounded(base::Duration limit) {
  using Rep = base::MonoTime::duration::rep;
  const Rep now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(base::mono_now().time_since_epoch()).count();
  const uint64_t room_s = static_cast<uint64_t>((std::numeric_limits<Rep>::max() - now_ns) / 1'000'000'000);
  return limit.secs() >= room_s;
}

std::string timeout_text(const char* prefix, base::Duration limit) {
  return fmt::format("{}{} ms", prefix, handler_timeout_millis(limit));
}

// Runs `job` on the handler pool and waits for it at most `limit` from its
// submission. A job still queued when the limit passes (or when this wait
// is dropped) is dropped; one running is left to finish, its result lost.
template <class Job>
rt::Task<HandlerRun> run_on_pool(base::Duration limit, const char* timed_out, Job job) {
  auto handle = rt::spawn_blocking(handler_pool(), std::move(job));
  std::optional<base::Result<HandlerRun, rt::JoinError>> joined;
  if (unbounded(limit)) {
    joined.emplace(co_await handle.join());
  } else {
    auto timed = co_await rt::timeout(limit, handle.join());
    if (!timed) co_return timeout_text(timed_out, limit);
    joined.emplace(std::move(*timed));
  }
  if (!*joined) co_return std::string(kPanicked) + joined->error().to_string();
  co_return std::move(**joined);
}

// Tears the call's sink down when the adapter is done with the call, so
// that its response stream ends then, whatever the Python objects do.
struct SinkTeardown {
  explicit SinkTeardown(std::shared_ptr<ResponseSinkCell> c) : cell(std::move(c)) {}
  std::shared_ptr<ResponseSinkCell> cell;
  SinkTeardown(const SinkTeardown&) = delete;
  SinkTeardown& operator=(const SinkTeardown&) = delete;
  ~SinkTeardown() {
    if (cell) cell->tear_down();
  }
};

RequestStreamParts stream_inputs(zura::RpcStreamingContext& ctx, zura::RequestStream stream,
                                 std::shared_ptr<GuardedRuntime> runtime) {
  RequestStreamParts in;
  in.cell = std::make_shared<RequestStreamCell>(std::move(stream), ctx.cancellation);
  in.runtime = std::move(runtime);
  in.headers = std::make_shared<const zura::RpcHeaders>(std::move(ctx.headers));
  in.caller_origin = ctx.caller_origin;
  in.call_id = ctx.call_id;
  in.deadline_ns = ctx.deadline_ns;
  return in;
}

// Lock held. The handler's arguments, or the failure message of an
// argument object that could not be made.
struct Args {
  py::tuple args;
  std::optional<std::string> failure;
};

py::object stream_object(const RequestStreamParts& in) {
  return py::cast(PyRequestStreamRecv(in));
}

py::object sink_object(const std::shared_ptr<ResponseSinkCell>& cell) { return py::cast(PyResponseSinkSend{cell}); }

template <class F>
std::optional<py::object> build_or(std::optional<std::string>& failure, const char* prefix, F&& make) {
  try {
    return make();
  } catch (py::error_already_set& e) {
    failure = std::string(prefix) + exception_text(e.value());
  }
  return std::nullopt;
}

// The arguments of the three streaming modes, built under the lock.
Args body_and_sink_args(const base::Bytes& body, const std::shared_ptr<ResponseSinkCell>& cell) {
  Args a;
  auto sink = build_or(a.failure, kBuildSink, [&] { return sink_object(cell); });
  if (sink) a.args = py::make_tuple(to_py_bytes(body), *sink);
  return a;
}

Args stream_args(const RequestStreamParts& in) {
  Args a;
  auto stream = build_or(a.failure, kBuildStream, [&] { return stream_object(in); });
  if (stream) a.args = py::make_tuple(*stream);
  return a;
}

Args stream_and_sink_args(const RequestStreamParts& in, const std::shared_ptr<ResponseSinkCell>& cell) {
  Args a;
  auto stream = build_or(a.failure, kBuildStream, [&] { return stream_object(in); });
  if (!stream) return a;
  auto sink = build_or(a.failure, kBuildSink, [&] { return sink_object(cell); });
  if (sink) a.args = py::make_tuple(*stream, *sink);
  return a;
}

// What a handler's call gave: its value, or the exception it raised.
struct Called {
  py::object value;
  py::object error;
};

Called call_handler(const PyRef& handler, const py::tuple& args) {
  py::object fn = handler.get();
  PyObject* r = PyObject_CallObject(fn.ptr(), args.ptr());
  if (r != nullptr) return Called{py::reinterpret_steal<py::object>(r), {}};
  py::error_already_set e;
  return Called{{}, e.value()};
}

// Lock held: builds the arguments, calls the handler and reads what it did.
// `build` gives Args; `on_value` turns a returned value into the run.
template <class Build, class OnValue>
HandlerRun run_python(const PyRef& handler, const Texts& texts, Build&& build, OnValue&& on_value) {
  Args args = build();
  if (args.failure) return *args.failure;
  Called called = call_handler(handler, args.args);
  if (called.error) return classify_handler_exception(called.error, texts.raised);
  return on_value(called.value);
}

// The pool job's frame: attaches for the whole run and lets every Python
// object go before it detaches.
template <class Body>
HandlerRun attached(Body&& body) {
  Attach gil;
  if (!gil.attached()) throw std::runtime_error(kNoInterpreter);
  drain_released();
  return body();
}

RpcHandlerResult as_reply(HandlerRun run) { return finalize_handler_outcome(std::move(run)); }

base::Result<void, RpcHandlerError> as_stream_end(HandlerRun run) {
  auto r = finalize_handler_outcome(std::move(run));
  if (!r) return base::fail(std::move(r.error()));
  return {};
}

// ---- blocking adapters ----

class BlockingUnary final : public zura::RpcHandler {
 public:
  BlockingUnary(std::shared_ptr<const PyRef> handler, base::Duration limit)
      : handler_(std::move(handler)), limit_(limit) {}

  rt::Task<RpcHandlerResult> call(zura::RpcContext context) override {
    return run(handler_, limit_, std::move(context.request.body));
  }

 private:
  static rt::Task<RpcHandlerResult> run(std::shared_ptr<const PyRef> handler, base::Duration limit, base::Bytes body) {
    auto job = [handler, body = std::move(body)]() -> HandlerRun {
      return attached([&] {
        return run_python(
            *handler, kUnary, [&] { return Args{py::make_tuple(to_py_bytes(body)), std::nullopt}; },
            [](py::handle v) { return reply_body_outcome(v, kUnary.must_return); });
      });
    };
    co_return as_reply(co_await run_on_pool(limit, kUnary.timed_out, std::move(job)));
  }

  std::shared_ptr<const PyRef> handler_;
  base::Duration limit_;
};

class BlockingStreaming final : public zura::RpcStreamingHandler {
 public:
  BlockingStreaming(std::shared_ptr<const PyRef> handler, base::Duration limit)
      : handler_(std::move(handler)), limit_(limit) {}

  rt::Task<base::Result<void, RpcHandlerError>> call(zura::RpcContext context, zura::RpcResponseSink sink) override {
    return run(handler_, limit_, base::Bytes::copy_from(context.request.body.span()),
               std::make_shared<ResponseSinkCell>(std::move(sink)));
  }

 private:
  static rt::Task<base::Result<void, RpcHandlerError>> run(std::shared_ptr<const PyRef> handler, base::Duration limit,
                                                           base::Bytes body, std::shared_ptr<ResponseSinkCell> cell) {
    SinkTeardown teardown{cell};
    auto job = [handler, body = std::move(body), cell]() -> HandlerRun {
      return attached([&] {
        return run_python(
            *handler, kStreaming,
            [&] { return body_and_sink_args(body, cell); },
            [](py::handle) -> HandlerRun { return HandlerOutcome::ok({}); });
      });
    };
    co_return as_stream_end(co_await run_on_pool(limit, kStreaming.timed_out, std::move(job)));
  }

  std::shared_ptr<const PyRef> handler_;
  base::Duration limit_;
};

class BlockingClientStream final : public zura::RpcClientStreamingHandler {
 public:
  BlockingClientStream(std::shared_ptr<const PyRef> handler, std::shared_ptr<GuardedRuntime> runtime,
                       base::Duration limit)
      : handler_(std::move(handler)), runtime_(std::move(runtime)), limit_(limit) {}

  rt::Task<RpcHandlerResult> call(zura::RpcStreamingContext context, zura::RequestStream stream) override {
    return run(handler_, limit_, stream_inputs(context, std::move(stream), runtime_));
  }

 private:
  static rt::Task<RpcHandlerResult> run(std::shared_ptr<const PyRef> handler, base::Duration limit,
                                        RequestStreamParts in) {
    auto job = [handler, in = std::move(in)]() -> HandlerRun {
      return attached([&] {
        return run_python(
            *handler, kClientStream,
            [&] { return stream_args(in); },
            [](py::handle v) { return reply_body_outcome(v, kClientStream.must_return); });
      });
    };
    co_return as_reply(co_await run_on_pool(limit, kClientStream.timed_out, std::move(job)));
  }

  std::shared_ptr<const PyRef> handler_;
  std::shared_ptr<GuardedRuntime> runtime_;
  base::Duration limit_;
};

class BlockingDuplex final : public zura::RpcDuplexHandler {
 public:
  BlockingDuplex(std::shared_ptr<const PyRef> handler, std::shared_ptr<GuardedRuntime> runtime, base::Duration limit)
      : handler_(std::move(handler)), runtime_(std::move(runtime)), limit_(limit) {}

  rt::Task<base::Result<void, RpcHandlerError>> call(zura::RpcStreamingContext context, zura::RequestStream requests,
                                                     zura::RpcResponseSink sink) override {
    return run(handler_, limit_, stream_inputs(context, std::move(requests), runtime_),
               std::make_shared<ResponseSinkCell>(std::move(sink)));
  }

 private:
  static rt::Task<base::Result<void, RpcHandlerError>> run(std::shared_ptr<const PyRef> handler, base::Duration limit,
                                                           RequestStreamParts in,
                                                           std::shared_ptr<ResponseSinkCell> cell) {
    SinkTeardown teardown{cell};
    auto job = [handler, in = std::move(in), cell]() -> HandlerRun {
      return attached([&] {
        return run_python(
            *handler, kDuplex,
            [&] { return stream_and_sink_args(in, cell); },
            [](py::handle) -> HandlerRun { return HandlerOutcome::ok({}); });
      });
    };
    co_return as_stream_end(co_await run_on_pool(limit, kDuplex.timed_out, std::move(job)));
  }

  std::shared_ptr<const PyRef> handler_;
  std::shared_ptr<GuardedRuntime> runtime_;
  base::Duration limit_;
};

// ---- async adapters ----

// What starting an async handler gave: its coroutine on the dispatcher, or
// the run's result when no coroutine exists (an argument, the call or the
// dispatch failed).
using Started = std::variant<HandlerRun, PendingDispatch>;

// The result of a job spawned on the calling task's runtime's blocking pool;
// a job that could not run yields the pool's failure text. The jobs are
// named objects spawned outside any co_await expression: with g++ 12, a
// capturing lambda temporary handed to a coroutine there arrived broken
// (a short std::string it captured pointed at a buffer no longer its own).
template <class T>
rt::Task<base::Result<T, std::string>> joined(rt::TaskHandle<T> handle) {
  auto r = co_await handle.join();
  if (!r) co_return base::fail(std::string(kPanicked) + r.error().to_string());
  co_return std::move(*r);
}

// Lock held: the coroutine's outcome as a run.
HandlerRun read_outcome(DispatchOutcome outcome, const Texts& texts) {
  const std::string raised = fmt::format("Python {} raised: ", texts.label);
  try {
    py::object value = take_outcome(std::move(outcome));
    if (texts.must_return == nullptr) return HandlerOutcome::ok({});
    return reply_body_outcome(value, texts.must_return);
  } catch (py::error_already_set& e) {
    return pyerr_to_handler_outcome(e.value(), texts.label);
  } catch (const std::runtime_error& e) {
    // The dispatcher's own failures, reported as the RuntimeError they are.
    return raised + "RuntimeError: " + e.what();
  }
}

// The coroutine's outcome, kept where the race cannot move it.
rt::Task<void> wait_into(PendingDispatch pending, std::shared_ptr<std::optional<DispatchOutcome>> out) {
  out->emplace(co_await PendingDispatch::wait(std::move(pending)));
}

// The body of every async adapter: `build` (lock held) gives the handler's
// arguments; the coroutine then runs on the dispatcher, raced against the
// call's cancellation and the time limit, in that order of precedence.
template <class Build>
rt::Task<HandlerRun> run_async(std::shared_ptr<const PyRef> handler, base::Duration limit, Texts texts,
                               zura::RpcCancellationToken token, Build build) {
  auto start = [handler, texts, build = std::move(build)]() mutable -> Started {
    Attach gil;
    if (!gil.attached()) throw std::runtime_error(kNoInterpreter);
    drain_released();
    Args args = build();
    if (args.failure) return HandlerRun(*args.failure);
    Called called = call_handler(*handler, args.args);
    if (called.error) return classify_handler_exception(called.error, texts.raised);
    try {
      return dispatch_handler_coro(std::move(called.value));
    } catch (py::error_already_set& e) {
      return classify_handler_exception(e.value(), texts.raised);
    } catch (const std::runtime_error& e) {
      return HandlerRun(std::string(texts.raised) + "RuntimeError: " + e.what());
    }
  };
  auto starting = rt::spawn_blocking(std::move(start));
  auto started = co_await joined(std::move(starting));
  if (!started) co_return std::move(started.error());
  if (auto* run = std::get_if<HandlerRun>(&*started)) co_return std::move(*run);
  PendingDispatch pending = std::move(std::get<PendingDispatch>(*started));

  auto done = std::make_shared<std::optional<DispatchOutcome>>();
  bool timed_out = false;
  if (unbounded(limit)) {
    (void)co_await rt::race(token.cancelled(), wait_into(std::move(pending), done));
  } else {
    auto won = co_await rt::race(token.cancelled(), wait_into(std::move(pending), done), rt::sleep(limit));
    timed_out = won.index() == 2;
  }
  // A cancel wins over a result that came with it; a dropped wait has
  // cancelled the coroutine.
  if (token.is_cancelled()) co_return std::string("cancelled by caller");
  if (!*done) {
    if (timed_out) co_return timeout_text(texts.timed_out, limit);
    co_return std::string("cancelled by caller");
  }
  auto read_job = [outcome = std::move(**done), texts]() mutable -> HandlerRun {
    Attach gil;
    if (!gil.attached()) throw std::runtime_error(kNoInterpreter);
    return read_outcome(std::move(outcome), texts);
  };
  auto reading = rt::spawn_blocking(std::move(read_job));
  auto read = co_await joined(std::move(reading));
  if (!read) co_return std::move(read.error());
  co_return std::move(*read);
}

class AsyncUnary final : public zura::RpcHandler {
 public:
  AsyncUnary(std::shared_ptr<const PyRef> handler, base::Duration limit) : handler_(std::move(handler)), limit_(limit) {}

  rt::Task<RpcHandlerResult> call(zura::RpcContext context) override {
    return run(handler_, limit_, std::move(context.request.body), context.cancellation);
  }

 private:
  static rt::Task<RpcHandlerResult> run(std::shared_ptr<const PyRef> handler, base::Duration limit, base::Bytes body,
                                        zura::RpcCancellationToken token) {
    auto build = [body = std::move(body)] { return Args{py::make_tuple(to_py_bytes(body)), std::nullopt}; };
    co_return as_reply(co_await run_async(handler, limit, kAsyncUnary, std::move(token), std::move(build)));
  }

  std::shared_ptr<const PyRef> handler_;
  base::Duration limit_;
};

class AsyncStreaming final : public zura::RpcStreamingHandler {
 public:
  AsyncStreaming(std::shared_ptr<const PyRef> handler, base::Duration limit)
      : handler_(std::move(handler)), limit_(limit) {}

  rt::Task<base::Result<void, RpcHandlerError>> call(zura::RpcContext context, zura::RpcResponseSink sink) override {
    return run(handler_, limit_, base::Bytes::copy_from(context.request.body.span()),
               std::make_shared<ResponseSinkCell>(std::move(sink)), context.cancellation);
  }

 private:
  static rt::Task<base::Result<void, RpcHandlerError>> run(std::shared_ptr<const PyRef> handler, base::Duration limit,
                                                           base::Bytes body, std::shared_ptr<ResponseSinkCell> cell,
                                                           zura::RpcCancellationToken token) {
    SinkTeardown teardown{cell};
    auto build = [body = std::move(body), cell] { return body_and_sink_args(body, cell); };
    co_return as_stream_end(co_await run_async(handler, limit, kAsyncStreaming, std::move(token), std::move(build)));
  }

  std::shared_ptr<const PyRef> handler_;
  base::Duration limit_;
};

class AsyncClientStream final : public zura::RpcClientStreamingHandler {
 public:
  AsyncClientStream(std::shared_ptr<const PyRef> handler, std::shared_ptr<GuardedRuntime> runtime, base::Duration limit)
      : handler_(std::move(handler)), runtime_(std::move(runtime)), limit_(limit) {}

  rt::Task<RpcHandlerResult> call(zura::RpcStreamingContext context, zura::RequestStream stream) override {
    zura::RpcCancellationToken token = context.cancellation;
    return run(handler_, limit_, stream_inputs(context, std::move(stream), runtime_), std::move(token));
  }

 private:
  static rt::Task<RpcHandlerResult> run(std::shared_ptr<const PyRef> handler, base::Duration limit,
                                        RequestStreamParts in, zura::RpcCancellationToken token) {
    auto build = [in = std::move(in)] { return stream_args(in); };
    co_return as_reply(co_await run_async(handler, limit, kAsyncClientStream, std::move(token), std::move(build)));
  }

  std::shared_ptr<const PyRef> handler_;
  std::shared_ptr<GuardedRuntime> runtime_;
  base::Duration limit_;
};

class AsyncDuplex final : public zura::RpcDuplexHandler {
 public:
  AsyncDuplex(std::shared_ptr<const PyRef> handler, std::shared_ptr<GuardedRuntime> runtime, base::Duration limit)
      : handler_(std::move(handler)), runtime_(std::move(runtime)), limit_(limit) {}

  rt::Task<base::Result<void, RpcHandlerError>> call(zura::RpcStreamingContext context, zura::RequestStream requests,
                                                     zura::RpcResponseSink sink) override {
    zura::RpcCancellationToken token = context.cancellation;
    return run(handler_, limit_, stream_inputs(context, std::move(requests), runtime_),
               std::make_shared<ResponseSinkCell>(std::move(sink)), std::move(token));
  }

 private:
  static rt::Task<base::Result<void, RpcHandlerError>> run(std::shared_ptr<const PyRef> handler, base::Duration limit,
                                                           RequestStreamParts in,
                                                           std::shared_ptr<ResponseSinkCell> cell,
                                                           zura::RpcCancellationToken token) {
    SinkTeardown teardown{cell};
    auto build = [in = std::move(in), cell] { return stream_and_sink_args(in, cell); };
    co_return as_stream_end(co_await run_async(handler, limit, kAsyncDuplex, std::move(token), std::move(build)));
  }

  std::shared_ptr<const PyRef> handler_;
  std::shared_ptr<GuardedRuntime> runtime_;
  base::Duration limit_;
};

std::shared_ptr<const PyRef> hold(py::object handler) { return std::make_shared<const PyRef>(std::move(handler)); }

}  // namespace

base::Duration handler_timeout_from(std::optional<uint64_t> ms) {
  if (!ms) return base::Duration::from_secs(60);
  if (*ms == 0) return base::Duration(std::numeric_limits<uint64_t>::max() / 1000, 0);
  return base::Duration::from_millis(*ms);
}

uint64_t handler_timeout_millis(base::Duration limit) {
  const unsigned __int128 ms =
      static_cast<unsigned __int128>(limit.secs()) * 1000 + limit.subsec_nanos() / 1'000'000;
  return ms > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(ms);
}

zura::RpcHandlerResult finalize_handler_outcome(HandlerRun run) {
  if (auto* message = std::get_if<std::string>(&run)) return base::fail(RpcHandlerError::internal(std::move(*message)));
  auto& outcome = std::get<HandlerOutcome>(run);
  if (outcome.kind == HandlerOutcome::Kind::Application) {
    // The body is the error's message: its text, each invalid sequence
    // replaced, so the caller never meets raw bytes where text belongs.
    auto message = base::Bytes::copy_from(base::utf8_lossy(outcome.body.as_string_view()));
    return base::fail(RpcHandlerError::application(outcome.code, std::move(message)));
  }
  RpcResponsePayload reply;
  reply.status = zura::RpcStatus::Ok();
  reply.body = std::move(outcome.body);
  return reply;
}

HandlerRun classify_handler_exception(py::handle exception, std::string_view raised_prefix) {
  if (auto app = extract_app_error(exception); app && app->first >= kFirstApplicationCode)
    return HandlerOutcome::application(app->first, std::move(app->second));
  return std::string(raised_prefix) + exception_text(exception);
}

HandlerRun pyerr_to_handler_outcome(py::handle exception, std::string_view label) {
  return classify_handler_exception(exception, fmt::format("Python {} raised: ", label));
}

HandlerRun reply_body_outcome(py::handle value, std::string_view must_return_prefix) {
  try {
    return HandlerOutcome::ok(bytes_like(value));
  } catch (py::error_already_set& e) {
    return std::string(must_return_prefix) + exception_text(e.value());
  }
}

std::shared_ptr<zura::RpcHandler> blocking_unary_adapter(py::object handler, base::Duration limit) {
  return std::make_shared<BlockingUnary>(hold(std::move(handler)), limit);
}
std::shared_ptr<zura::RpcStreamingHandler> blocking_streaming_adapter(py::object handler, base::Duration limit) {
  return std::make_shared<BlockingStreaming>(hold(std::move(handler)), limit);
}
std::shared_ptr<zura::RpcClientStreamingHandler> blocking_client_stream_adapter(py::object handler,
                                                                                std::shared_ptr<GuardedRuntime> runtime,
                                                                                base::Duration limit) {
  return std::make_shared<BlockingClientStream>(hold(std::move(handler)), std::move(runtime), limit);
}
std::shared_ptr<zura::RpcDuplexHandler> blocking_duplex_adapter(py::object handler,
                                                                std::shared_ptr<GuardedRuntime> runtime,
                                                                base::Duration limit) {
  return std::make_shared<BlockingDuplex>(hold(std::move(handler)), std::move(runtime), limit);
}

std::shared_ptr<zura::RpcHandler> async_unary_adapter(py::object handler, base::Duration limit) {
  return std::make_shared<AsyncUnary>(hold(std::move(handler)), limit);
}
std::shared_ptr<zura::RpcStreamingHandler> async_streaming_adapter(py::object handler, base::Duration limit) {
  return std::make_shared<AsyncStreaming>(hold(std::move(handler)), limit);
}
std::shared_ptr<zura::RpcClientStreamingHandler> async_client_stream_adapter(py::object handler,
                                                                             std::shared_ptr<GuardedRuntime> runtime,
                                                                             base::Duration limit) {
  return std::make_shared<AsyncClientStream>(hold(std::move(handler)), std::move(runtime), limit);
}
std::shared_ptr<zura::RpcDuplexHandler> async_duplex_adapter(py::object handler, std::shared_ptr<GuardedRuntime> runtime,
                                                             base::Duration limit) {
  return std::make_shared<AsyncDuplex>(hold(std::move(handler)), std::move(runtime), limit);
}

}  // namespace zav::python
