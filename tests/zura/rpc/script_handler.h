// A handler for the client-streaming and duplex servers that runs the
// REQUEST's first body as a script of ';'-separated steps:
//   read:N     reads up to N chunks;  readall  reads until the upload ends
//   emit:N     sends N chunks "0".."N-1" on the sink (duplex)
//   gate:G     waits until the test opens gate G
//   cancel     waits until the call is cancelled
//   forever    waits until the computation is dropped
//   fail:M     returns an internal error with message M
//   app:C      returns application status C with body "app-body"
//   throw:M    throws std::runtime_error(M);  throwint  throws 17
// The script is the first chunk read, so a script handler always reads
// one. A client-streaming call that returns answers status 0 with the
// chunks read after the script, joined by ',', and a header ("x-read", "1").
#pragma once

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/duration.h"
#include "rt/time.h"
#include "stream_support.h"
#include "zura/rpc/client_stream_server.h"
#include "zura/rpc/duplex_server.h"

namespace zav::zura::streamtest {

struct Invocation {
  RpcStreamingContext context;
  std::vector<std::string> read;  // after the script
  bool ended = false;             // the upload's end was seen
};

class ScriptHandler final : public RpcClientStreamingHandler, public RpcDuplexHandler {
 public:
  explicit ScriptHandler(std::shared_ptr<Gates> gates) : gates_(std::move(gates)) {}

  rt::Task<RpcHandlerResult> call(RpcStreamingContext ctx, RequestStream stream) override {
    auto r = co_await run(std::move(ctx), std::move(stream), nullptr);
    if (!r) co_return base::fail(std::move(r.error()));
    RpcResponsePayload out;
    out.headers.push_back(RpcHeader::text("x-read", "1"));
    out.body = Bytes(std::move(*r));
    co_return out;
  }
  rt::Task<base::Result<void, RpcHandlerError>> call(RpcStreamingContext ctx, RequestStream requests,
                                                     RpcResponseSink sink) override {
    auto r = co_await run(std::move(ctx), std::move(requests), &sink);
    if (!r) co_return base::fail(std::move(r.error()));
    co_return base::Result<void, RpcHandlerError>{};
  }

  size_t invocations() {
    std::lock_guard lock(mu_);
    return invocations_.size();
  }
  Invocation invocation(size_t n) {
    std::lock_guard lock(mu_);
    return invocations_.at(n);
  }
  // The invocation of the given call id (the first one).
  Invocation for_call(uint64_t call_id) {
    std::lock_guard lock(mu_);
    for (const auto& i : invocations_)
      if (i.context.call_id == call_id) return i;
    ADD_FAILURE() << "no invocation for call " << call_id;
    return {};
  }

 private:
  rt::Task<base::Result<std::string, RpcHandlerError>> run(RpcStreamingContext ctx, RequestStream stream,
                                                           RpcResponseSink* sink) {
    size_t me;
    {
      std::lock_guard lock(mu_);
      me = invocations_.size();
      invocations_.push_back({ctx, {}, false});
    }
    auto note_read = [&](std::optional<Bytes> b) {
      std::lock_guard lock(mu_);
      if (b) {
        invocations_[me].read.push_back(text(*b));
      } else {
        invocations_[me].ended = true;
      }
      return b.has_value();
    };
    auto first = co_await stream.next();
    const std::string script = first ? text(*first) : "";
    if (!first) note_read(std::nullopt);
    size_t next = 0;
    size_t pos = 0;
    while (pos < script.size()) {
      size_t end = script.find(';', pos);
      if (end == std::string::npos) end = script.size();
      const std::string step = script.substr(pos, end - pos);
      pos = end + 1;
      const auto colon = step.find(':');
      const std::string verb = step.substr(0, colon);
      const std::string arg = colon == std::string::npos ? "" : step.substr(colon + 1);
      if (verb == "read" || verb == "readall") {
        const int n = verb == "read" ? std::stoi(arg) : 1 << 30;
        for (int i = 0; i < n; ++i) {
          auto b = co_await stream.next();
          if (!note_read(std::move(b))) break;
        }
      } else if (verb == "emit") {
        for (int i = 0, n = std::stoi(arg); i < n; ++i) (void)sink->try_send(Bytes(std::to_string(next++)));
      } else if (verb == "gate") {
        co_await gates_->get(std::stoul(arg)).cancelled();
      } else if (verb == "cancel") {
        co_await ctx.cancellation.cancelled();
      } else if (verb == "forever") {
        co_await rt::sleep(base::Duration::never());
      } else if (verb == "fail") {
        co_return base::fail(RpcHandlerError::internal(arg));
      } else if (verb == "app") {
        co_return base::fail(RpcHandlerError::application(static_cast<uint16_t>(std::stoul(arg, nullptr, 0)),
                                                          Bytes::copy_from("app-body")));
      } else if (verb == "throw") {
        throw std::runtime_error(arg);
      } else if (verb == "throwint") {
        throw 17;
      }
    }
    std::lock_guard lock(mu_);
    std::string joined;
    for (const auto& r : invocations_[me].read) joined += (joined.empty() ? "" : ",") + r;
    co_return joined;
  }

  std::shared_ptr<Gates> gates_;
  std::mutex mu_;
  std::vector<Invocation> invocations_;
};

// Records every grant item.
class RecordingEmitter {
 public:
  RequestGrantEmitter emitter() {
    return [self = state_](const RequestGrantItem& item) {
      std::lock_guard lock(self->mu);
      self->items.push_back(item);
    };
  }
  std::vector<RequestGrantItem> items() {
    std::lock_guard lock(state_->mu);
    return state_->items;
  }
  uint32_t credits_for(uint64_t call_id) {
    uint32_t n = 0;
    for (const auto& i : items())
      if (i.call_id == call_id) n += i.credits;
    return n;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<RequestGrantItem> items;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zav::zura::streamtest
