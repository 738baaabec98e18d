// The request the aggregator-side clients share: one unary call to a service
// on a target node within a deadline, the reply decoded, and a refusal the
// service answered with turned into the client's Remote error. `Error` is a
// client error with kinds Transport, Codec and Remote and the matching
// fields `transport`, `codec` and `remote`.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/compact_reader.h"
#include "base/duration.h"
#include "base/error.h"
#include "rt/asio.h"
#include "zura/fold/unary_caller.h"

namespace zav::zura::detail {

template <class Response>
using ResponseDecoder = base::Result<Response, base::CompactError> (*)(std::span<const uint8_t>);

// `remote_of` points into a decoded response at the service's refusal, or
// yields null when the response is an answer.
template <class Error, class Response, class RemoteOf>
rt::Task<base::Result<Response, Error>> call_service(std::shared_ptr<UnaryCaller> mesh, uint64_t target,
                                                     std::string service, std::vector<uint8_t> body,
                                                     base::Duration deadline, ResponseDecoder<Response> decode,
                                                     RemoteOf remote_of) {
  using Kind = decltype(Error{}.kind);
  const base::MonoTime at = base::deadline_after(base::mono_now(), deadline);
  auto reply = co_await mesh->call(target, std::move(service), std::move(body), at);
  Error e;
  if (!reply) {
    e.kind = Kind::Transport;
    e.transport = std::move(reply.error());
    co_return base::fail(std::move(e));
  }
  auto response = decode(*reply);
  if (!response) {
    e.kind = Kind::Codec;
    e.codec = response.error().to_string();
    co_return base::fail(std::move(e));
  }
  if (auto* remote = remote_of(*response)) {
    e.kind = Kind::Remote;
    e.remote = std::move(*remote);
    co_return base::fail(std::move(e));
  }
  co_return std::move(*response);
}

}  // namespace zav::zura::detail
