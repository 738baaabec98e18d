// The node's RPC vocabulary: the options of a call and its reply, the
// provider-choice policy, the admission form of a served unary service,
// and the refusal of a direct-caller check. The operations are members of
// `ZuraNode` (zura_node.h), defined in rpc_*.cpp.
//
// Every type here is a value type.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/clock.h"
#include "zura/node/rpc_tables.h"
#include "zura/rpc/admission_proof.h"
#include "zura/rpc/registered_service.h"
#include "zura/rpc/rpc_error.h"
#include "zura/rpc/rpc_handler.h"
#include "zura/rpc/rpc_headers.h"
#include "zura/rpc/rpc_observer.h"
#include "zura/rpc/serve_handle.h"

namespace zav::zura {

struct TargetPolicy {
  enum class Kind : uint8_t { RoundRobin = 0, Random = 1, ConsistentHash = 2, LowestLatency = 3 };
  Kind kind = Kind::RoundRobin;
  uint64_t key = 0;  // ConsistentHash

  [[nodiscard]] static TargetPolicy round_robin() { return {}; }
  [[nodiscard]] static TargetPolicy random() { return {Kind::Random, 0}; }
  [[nodiscard]] static TargetPolicy consistent_hash(uint64_t key) { return {Kind::ConsistentHash, key}; }
  [[nodiscard]] static TargetPolicy lowest_latency() { return {Kind::LowestLatency, 0}; }
};

struct CallOptions {
  std::optional<uint64_t> cancel_token;  // absent or 0: not cancellable
  TargetPolicy target_policy;
  RpcHeaders headers;
  std::optional<TraceContext> trace;
  std::optional<uint32_t> stream_window_initial;
  std::optional<uint32_t> request_window_initial;
  // Bounds the whole call: subscribing, publishing and the wait.
  std::optional<base::MonoTime> deadline;
  std::optional<OrgProofIntent> org_proof_intent;
  uint32_t reserved_setting = 64;  // read by no call mode
  bool skip_unhealthy = true;
};

struct RpcReply {
  RpcHeaders headers;
  base::Bytes body;
  uint64_t round_trip_ns = 0;
};

enum class DirectCallerError : uint8_t { UnknownPeer = 0, OriginMismatch = 1 };

// How the callers of a unary service are admitted.
struct AdmissionForm {
  enum class Kind : uint8_t { Public, Protected, OwnerScoped, Granted, SubnetExported };
  Kind kind = Kind::Public;
  AdmissionMode mode = AdmissionMode::PublicAuthenticated;  // Protected, SubnetExported
  std::optional<SubnetExportBinding> export_binding;         // SubnetExported
  ProviderPolicy predicate;                                  // every kind but Public

  [[nodiscard]] static AdmissionForm public_form() { return {}; }
  [[nodiscard]] static AdmissionForm protected_form(AdmissionMode mode, ProviderPolicy predicate) {
    return {Kind::Protected, mode, std::nullopt, std::move(predicate)};
  }
  [[nodiscard]] static AdmissionForm owner_scoped(ProviderPolicy predicate) {
    return {Kind::OwnerScoped, AdmissionMode::SameOrg, std::nullopt, std::move(predicate)};
  }
  [[nodiscard]] static AdmissionForm granted(ProviderPolicy predicate) {
    return {Kind::Granted, AdmissionMode::Granted, std::nullopt, std::move(predicate)};
  }
  [[nodiscard]] static AdmissionForm subnet_exported(AdmissionMode mode, SubnetExportBinding binding,
                                                     ProviderPolicy predicate) {
    return {Kind::SubnetExported, mode, binding, std::move(predicate)};
  }
};

// The announcement scope of a form: public, protected and subnet-exported
// services are announced publicly.
[[nodiscard]] LocalServiceScope scope_of(const AdmissionForm& form);

}  // namespace zav::zura
