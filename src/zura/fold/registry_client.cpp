#include "zura/fold/registry_client.h"

#include <utility>

#include "base/compact_writer.h"
#include "zura/fold/detail/service_call.h"
#include "base/text_debug.h"
#include "base/text_quote.h"

namespace zav::zura {

namespace {

using base::CompactError;
using base::CompactErrorKind;
using base::compact::Reader;
template <class T>
using R = base::Result<T, CompactError>;

constexpr std::string_view kRpcErrorNames[] = {
    "DecodeFailed", "UnknownTemplate", "DuplicateGroupName", "SpawnRejected", "SpawnNotSupported",
    "UnknownGroup", "ScaleRejected",   "ScaleNotSupported",  "Unauthorized",
};
constexpr uint32_t kRpcErrorKinds = std::size(kRpcErrorNames);

#define ZAV_TRY(var, expr)                           \
  auto var = (expr);                                 \
  if (!var) return base::fail(std::move(var.error()))

R<RegistryReplicaSummary> read_replica(Reader& r) {
  RegistryReplicaSummary s;
  ZAV_TRY(generation, r.u64());
  ZAV_TRY(healthy, r.boolean());
  ZAV_TRY(diagnostic, r.option([](Reader& in) { return in.str(); }));
  ZAV_TRY(node, r.option([](Reader& in) { return in.u64(); }));
  s.generation = *generation;
  s.healthy = *healthy;
  s.diagnostic = std::move(*diagnostic);
  s.placement_node_id = *node;
  return s;
}

R<RegistryGroupSummary> read_group(Reader& r) {
  RegistryGroupSummary g;
  ZAV_TRY(name, r.str());
  ZAV_TRY(fingerprint, r.fixed<8>());
  ZAV_TRY(subnet, r.u32());
  ZAV_TRY(kinds, r.seq([](Reader& in) { return in.u16(); }));
  ZAV_TRY(replicas, r.seq(read_replica));
  g.name = std::move(*name);
  g.group_seed_fingerprint.bytes = *fingerprint;
  g.source_subnet = *subnet;
  g.fold_kinds = std::move(*kinds);
  g.replicas = std::move(*replicas);
  return g;
}

R<RegistryRpcError> read_rpc_error(Reader& r) {
  ZAV_TRY(index, r.enum_index());
  if (*index >= kRpcErrorKinds) return base::fail(CompactError{CompactErrorKind::InvalidValue});
  RegistryRpcError e;
  e.kind = static_cast<RegistryRpcError::Kind>(*index);
  if (RegistryRpcError::carries_text(e.kind)) {
    ZAV_TRY(text, r.str());
    e.text = std::move(*text);
  }
  return e;
}

// ---- debug rendering ----

std::string num(uint64_t v) { return std::to_string(v); }

std::string debug_fingerprint(const SeedFingerprint& f) {
  std::vector<std::string> items;
  for (uint8_t b : f.bytes) items.push_back(num(b));
  return base::debug_tuple("SeedFingerprint", {base::debug_list(items)});
}

std::string debug_replica(const RegistryReplicaSummary& s) {
  return base::DebugStruct("RegistryReplicaSummary")
      .field("generation", num(s.generation))
      .field("healthy", s.healthy ? "true" : "false")
      .field("diagnostic", s.diagnostic ? base::debug_some(base::quoted_form(*s.diagnostic))
                                        : std::string(base::kDebugNone))
      .field("placement_node_id", s.placement_node_id ? base::debug_some(num(*s.placement_node_id))
                                                      : std::string(base::kDebugNone))
      .finish();
}

std::string debug_group(const RegistryGroupSummary& g) {
  std::vector<std::string> kinds;
  for (uint16_t k : g.fold_kinds) kinds.push_back(num(k));
  std::vector<std::string> replicas;
  for (const auto& r : g.replicas) replicas.push_back(debug_replica(r));
  return base::DebugStruct("RegistryGroupSummary")
      .field("name", base::quoted_form(g.name))
      .field("group_seed_fingerprint", debug_fingerprint(g.group_seed_fingerprint))
      .field("source_subnet", base::debug_tuple("SubnetId", {num(g.source_subnet)}))
      .field("fold_kinds", base::debug_list(kinds))
      .field("replicas", base::debug_list(replicas))
      .finish();
}

RegistryClientError codec_error(std::string text) {
  RegistryClientError e;
  e.kind = RegistryClientErrorKind::Codec;
  e.codec = std::move(text);
  return e;
}

RegistryClientError unexpected(std::string_view op, const RegistryResponse& response) {
  return codec_error("unexpected response for " + std::string(op) + ": " + debug_string(response));
}

rt::Task<base::Result<RegistryResponse, RegistryClientError>> send(std::shared_ptr<UnaryCaller> mesh,
                                                                   uint64_t target, const RegistryRequest& request,
                                                                   base::Duration deadline) {
  return detail::call_service<RegistryClientError, RegistryResponse>(
      std::move(mesh), target, std::string(kRegistryService), encode_registry_request(request), deadline,
      decode_registry_response, [](RegistryResponse& r) -> RegistryRpcError* {
        auto* refused = std::get_if<registry::Error>(&r);
        return refused ? &refused->error : nullptr;
      });
}

rt::Task<RegistryClient::Outcome<std::vector<RegistryGroupSummary>>> list_task(
    std::shared_ptr<UnaryCaller> mesh, uint64_t target, base::Duration deadline) {
  auto r = co_await send(std::move(mesh), target, registry::List{}, deadline);
  if (!r) co_return base::fail(std::move(r.error()));
  if (auto* g = std::get_if<registry::Groups>(&*r)) co_return std::move(g->groups);
  co_return base::fail(unexpected("List", *r));
}

rt::Task<RegistryClient::Outcome<RegistryGroupSummary>> spawn_task(std::shared_ptr<UnaryCaller> mesh,
                                                                   uint64_t target, registry::Spawn request,
                                                                   base::Duration deadline) {
  auto r = co_await send(std::move(mesh), target, std::move(request), deadline);
  if (!r) co_return base::fail(std::move(r.error()));
  if (auto* s = std::get_if<registry::Spawned>(&*r)) co_return std::move(s->group);
  co_return base::fail(unexpected("Spawn", *r));
}

rt::Task<RegistryClient::Outcome<bool>> unregister_task(std::shared_ptr<UnaryCaller> mesh, uint64_t target,
                                                        registry::Unregister request, base::Duration deadline) {
  auto r = co_await send(std::move(mesh), target, std::move(request), deadline);
  if (!r) co_return base::fail(std::move(r.error()));
  if (auto* u = std::get_if<registry::Unregistered>(&*r)) co_return u->existed;
  co_return base::fail(unexpected("Unregister", *r));
}

}  // namespace

std::string SeedFingerprint::to_hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(16);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

bool RegistryRpcError::carries_text(Kind kind) {
  return kind != Kind::SpawnNotSupported && kind != Kind::ScaleNotSupported && kind != Kind::Unauthorized;
}

std::string RegistryRpcError::to_string() const {
  const std::string_view name = kRpcErrorNames[static_cast<uint32_t>(kind) % kRpcErrorKinds];
  if (!carries_text(kind)) return std::string(name);
  return base::debug_tuple(name, {base::quoted_form(text)});
}

std::string RegistryClientError::to_string() const {
  switch (kind) {
    case RegistryClientErrorKind::Transport:
      return "transport: " + transport.to_string();
    case RegistryClientErrorKind::Codec:
      return "codec: " + codec;
    case RegistryClientErrorKind::Remote:
      return "remote: " + remote.to_string();
  }
  return "registry error";
}

std::vector<uint8_t> encode_registry_request(const RegistryRequest& request) {
  std::vector<uint8_t> out;
  base::compact::Writer w(out);
  w.enum_index(static_cast<uint32_t>(request.index()));
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, registry::Spawn> || std::is_same_v<T, registry::Scale>) {
          w.str(r.template_name);
          w.str(r.group_name);
          w.u8(r.replica_count);
        } else if constexpr (std::is_same_v<T, registry::Unregister>) {
          w.str(r.group_name);
        }
      },
      request);
  return out;
}

base::Result<RegistryResponse, CompactError> decode_registry_response(std::span<const uint8_t> body) {
  Reader r(body);
  ZAV_TRY(index, r.enum_index());
  switch (*index) {
    case 0: {
      ZAV_TRY(groups, r.seq(read_group));
      return RegistryResponse(registry::Groups{std::move(*groups)});
    }
    case 1: {
      ZAV_TRY(group, read_group(r));
      return RegistryResponse(registry::Spawned{std::move(*group)});
    }
    case 2: {
      ZAV_TRY(existed, r.boolean());
      return RegistryResponse(registry::Unregistered{*existed});
    }
    case 3: {
      ZAV_TRY(group, read_group(r));
      return RegistryResponse(registry::Scaled{std::move(*group)});
    }
    case 4: {
      ZAV_TRY(error, read_rpc_error(r));
      return RegistryResponse(registry::Error{std::move(*error)});
    }
    default:
      return base::fail(CompactError{CompactErrorKind::InvalidValue});
  }
}

#undef ZAV_TRY

std::string debug_string(const RegistryResponse& response) {
  return std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, registry::Groups>) {
          std::vector<std::string> items;
          for (const auto& g : r.groups) items.push_back(debug_group(g));
          return base::debug_tuple("Groups", {base::debug_list(items)});
        } else if constexpr (std::is_same_v<T, registry::Spawned>) {
          return base::debug_tuple("Spawned", {debug_group(r.group)});
        } else if constexpr (std::is_same_v<T, registry::Unregistered>) {
          return base::DebugStruct("Unregistered").field("existed", r.existed ? "true" : "false").finish();
        } else if constexpr (std::is_same_v<T, registry::Scaled>) {
          return base::debug_tuple("Scaled", {debug_group(r.group)});
        } else {
          return base::debug_tuple("Error", {r.error.to_string()});
        }
      },
      response);
}

RegistryClient::RegistryClient(std::shared_ptr<UnaryCaller> mesh)
    : mesh_(std::move(mesh)), deadline_ns_(kDefaultDeadline.as_nanos_saturating()) {}

rt::Task<RegistryClient::Outcome<std::vector<RegistryGroupSummary>>> RegistryClient::list(
    uint64_t target) const {
  return list_task(mesh_, target, deadline());
}

rt::Task<RegistryClient::Outcome<RegistryGroupSummary>> RegistryClient::spawn(uint64_t target,
                                                                              std::string template_name,
                                                                              std::string group_name,
                                                                              uint8_t replica_count) const {
  return spawn_task(mesh_, target, registry::Spawn{std::move(template_name), std::move(group_name), replica_count},
                    deadline());
}

rt::Task<RegistryClient::Outcome<bool>> RegistryClient::unregister(uint64_t target, std::string group_name) const {
  return unregister_task(mesh_, target, registry::Unregister{std::move(group_name)}, deadline());
}

}  // namespace zav::zura
