// TypedRpcHandler: a served unary method whose request and reply bodies go
// through the typed codec. A body that does not decode is answered with
// application status ZRPC_TYPED_BAD_REQUEST (0x8000) and the reason, and
// never reaches the function; a reply that does not encode is an internal
// handler error.
//
// Safe for concurrent use: each call decodes, runs the function and
// encodes on its own. A function that blocks (file locks, file I/O) is
// built with `blocking` and runs on the blocking pool, never on a runtime
// worker.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "rt/task.h"
#include "sdk/codec.h"
#include "zura/rpc/rpc_handler.h"

namespace zav::sdk {

inline constexpr uint16_t ZRPC_TYPED_BAD_REQUEST = 0x8000;

template <class Req, class Resp>
class TypedRpcHandler final : public zura::RpcHandler {
 public:
  using Fn = std::function<Resp(Req)>;

  TypedRpcHandler(std::shared_ptr<const Fn> fn, Codec codec, bool blocking = false)
      : fn_(std::move(fn)), codec_(codec), blocking_(blocking) {}

  rt::Task<zura::RpcHandlerResult> call(zura::RpcContext context) override {
    auto request = codec::decode<Req>(context.request.body.span());
    if (!request) {
      co_return base::fail(zura::RpcHandlerError::application(
          ZRPC_TYPED_BAD_REQUEST, base::Bytes("typed handler: bad request body: " + request.error().to_string())));
    }
    std::optional<Resp> reply;
    if (blocking_) {
      auto ex = co_await rt::this_task::executor;
      auto job = rt::spawn_blocking(ex, [fn = fn_, r = std::move(*request)]() mutable { return (*fn)(std::move(r)); });
      auto done = co_await job.join();
      if (!done) co_return base::fail(zura::RpcHandlerError::internal("typed handler: " + done.error().to_string()));
      reply.emplace(std::move(*done));
    } else {
      reply.emplace((*fn_)(std::move(*request)));
    }
    auto body = codec::encode(codec_, *reply);
    if (!body) co_return base::fail(zura::RpcHandlerError::internal("typed handler encode: " + body.error().to_string()));
    zura::RpcResponsePayload out;
    out.body = base::Bytes(std::move(*body));
    co_return out;
  }

 private:
  std::shared_ptr<const Fn> fn_;
  Codec codec_;
  bool blocking_;
};

}  // namespace zav::sdk
