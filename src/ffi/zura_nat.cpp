// How the node stands behind address translation, from C: its class and a
// peer's, reflex probes and the pinned public address, the counters of its
// traversal work, and sessions made through that traversal.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "base/socket_addr.h"
#include "ffi/guard.h"
#include "ffi/out.h"
#include "ffi/text.h"
#include "ffi/zura.h"
#include "zura/node/traversal.h"
#include "zura/node/zura_node.h"
#include "zura/transport/traversal_error.h"
#include "zura/transport/traversal_stats.h"

namespace zav::ffi {
namespace {

constexpr Fail<int32_t> kZuraFail = fail_of<int32_t>(HandleKind::Zura);
// A traversal failure is -130 minus the kind's index.
[[nodiscard]] constexpr int32_t traversal_code(zura::TraversalErrorKind kind) noexcept {
  return -130 - static_cast<int32_t>(kind);
}

rt::Task<int32_t> probe_task(std::shared_ptr<zura::ZuraNode> node, uint64_t peer, std::string* text) {
  auto r = co_await node->probe_reflex(peer);
  if (!r) co_return traversal_code(r.error().kind);
  *text = r->to_string();
  co_return code(MeshCode::Ok);
}

// A session through the node's traversal: with `coordinator` as given, or
// with one the node picks when `pick` is set.
rt::Task<int32_t> direct_task(std::shared_ptr<zura::ZuraNode> node, uint64_t peer, std::array<uint8_t, 32> key,
                              uint64_t coordinator, bool pick) {
  // Each await its own statement: the compiler mishandles an await inside
  // a conditional expression.
  if (pick) {
    auto r = co_await node->connect_direct_auto(peer, key);
    co_return r ? code(MeshCode::Ok) : traversal_code(r.error().kind);
  }
  auto r = co_await node->connect_direct(peer, key, coordinator);
  co_return r ? code(MeshCode::Ok) : traversal_code(r.error().kind);
}

int32_t connect_direct(ZavZura* zura, uint64_t peer, const char* key_hex, uint64_t coordinator, bool pick) {
  if (zura == nullptr || key_hex == nullptr) return code(MeshCode::NullArgument);
  return with_handle(as_zura(zura), kZuraFail, [&](ZuraBox& b) {
    std::array<uint8_t, 32> key{};
    if (int32_t rc = parse_peer_pubkey_hex(key_hex, key); rc != 0) return rc;
    auto rc = block_on_mesh(direct_task(b.node, peer, key, coordinator, pick));
    // A runtime that could not finish the handshake completed none.
    return rc ? *rc : traversal_code(zura::TraversalErrorKind::Transport);
  });
}

rt::Task<int32_t> reclassify_task(std::shared_ptr<zura::ZuraNode> node) {
  co_await node->reclassify_nat();
  co_return code(MeshCode::Ok);
}

}  // namespace
}  // namespace zav::ffi

using namespace zav::ffi;
namespace zura = zav::zura;
namespace base = zav::base;

extern "C" {

ZAV_EXPORT int32_t zav_zura_connect_direct(ZavZura* zura, uint64_t peer_node_id, const char* peer_pubkey_hex,
                                           uint64_t coordinator) {
  return catch_all_fatal("zav_zura_connect_direct",
                         [&] { return connect_direct(zura, peer_node_id, peer_pubkey_hex, coordinator, false); });
}

ZAV_EXPORT int32_t zav_zura_connect_direct_auto(ZavZura* zura, uint64_t peer_node_id, const char* peer_pubkey_hex) {
  return catch_all_fatal("zav_zura_connect_direct_auto",
                         [&] { return connect_direct(zura, peer_node_id, peer_pubkey_hex, 0, true); });
}

ZAV_EXPORT int32_t zav_zura_nat_type(ZavZura* zura, char** out, size_t* out_len) {
  return catch_all_fatal("zav_zura_nat_type", [&] {
    if (zura == nullptr || out == nullptr || out_len == nullptr) return code(MeshCode::NullArgument);
    return with_handle(as_zura(zura), kZuraFail, [&](ZuraBox& b) {
      return write_string_out(zura::nat_class_text(b.node->nat_class()), out, out_len);
    });
  });
}

ZAV_EXPORT int32_t zav_zura_peer_nat_type(ZavZura* zura, uint64_t peer_node_id, char** out, size_t* out_len) {
  return catch_all_fatal("zav_zura_peer_nat_type", [&] {
    if (zura == nullptr || out == nullptr || out_len == nullptr) return code(MeshCode::NullArgument);
    return with_handle(as_zura(zura), kZuraFail, [&](ZuraBox& b) {
      return write_string_out(zura::nat_class_text(b.node->peer_nat_class(peer_node_id)), out, out_len);
    });
  });
}

ZAV_EXPORT int32_t zav_zura_probe_reflex(ZavZura* zura, uint64_t peer_node_id, char** out, size_t* out_len) {
  return catch_all_fatal("zav_zura_probe_reflex", [&] {
    if (zura == nullptr || out == nullptr || out_len == nullptr) return code(MeshCode::NullArgument);
    return with_handle(as_zura(zura), kZuraFail, [&](ZuraBox& b) {
      std::string text;
      auto rc = block_on_mesh(probe_task(b.node, peer_node_id, &text));
      // A runtime that could not finish the probe saw no answer.
      if (!rc) return traversal_code(zura::TraversalErrorKind::ReflexTimeout);
      if (*rc != 0) return *rc;
      return write_string_out(text, out, out_len);
    });
  });
}

ZAV_EXPORT int32_t zav_zura_reclassify_nat(ZavZura* zura) {
  return catch_all_fatal("zav_zura_reclassify_nat", [&] {
    if (zura == nullptr) return code(MeshCode::NullArgument);
    return with_handle(as_zura(zura), kZuraFail, [&](ZuraBox& b) {
      (void)block_on_mesh(reclassify_task(b.node));
      return code(MeshCode::Ok);
    });
  });
}

ZAV_EXPORT int32_t zav_zura_clear_reflex_override(ZavZura* zura) {
  return catch_all_fatal("zav_zura_clear_reflex_override", [&] {
    if (zura == nullptr) return code(MeshCode::NullArgument);
    return with_handle(as_zura(zura), kZuraFail, [&](ZuraBox& b) {
      b.node->clear_reflex_override();
      return code(MeshCode::Ok);
    });
  });
}

ZAV_EXPORT int32_t zav_zura_reflex_addr(ZavZura* zura, char** out, size_t* out_len) {
  return catch_all_fatal("zav_zura_reflex_addr", [&] {
    if (zura == nullptr || out == nullptr || out_len == nullptr) return code(MeshCode::NullArgument);
    return with_handle(as_zura(zura), kZuraFail, [&](ZuraBox& b) {
      auto addr = b.node->reflex_addr();
      return write_string_out(addr ? addr->to_string() : std::string(), out, out_len);
    });
  });
}

ZAV_EXPORT int32_t zav_zura_set_reflex_override(ZavZura* zura, const char* external_addr) {
  return catch_all_fatal("zav_zura_set_reflex_override", [&] {
    if (zura == nullptr || external_addr == nullptr) return code(MeshCode::NullArgument);
    return with_handle(as_zura(zura), kZuraFail, [&](ZuraBox& b) {
      auto text = c_text(external_addr);
      if (!text) return code(MeshCode::NotUtf8);
      auto addr = base::SocketAddr::parse(*text);
      if (!addr) return code(MeshCode::BadNodeConfig);
      b.node->set_reflex_override(*addr);
      return code(MeshCode::Ok);
    });
  });
}

ZAV_EXPORT int32_t zav_zura_traversal_stats(ZavZura* zura, uint64_t* punches_attempted, uint64_t* punches_succeeded,
                                            uint64_t* relay_fallbacks) {
  return catch_all_fatal("zav_zura_traversal_stats", [&] {
    if (zura == nullptr) return code(MeshCode::NullArgument);
    return with_handle(as_zura(zura), kZuraFail, [&](ZuraBox& b) {
      const zura::TraversalStatsSnapshot s = b.node->traversal->traversal_stats->snapshot();
      if (punches_attempted != nullptr) *punches_attempted = s.punches_attempted;
      if (punches_succeeded != nullptr) *punches_succeeded = s.punches_succeeded;
      if (relay_fallbacks != nullptr) *relay_fallbacks = s.relay_fallbacks;
      return code(MeshCode::Ok);
    });
  });
}

ZAV_EXPORT int32_t zav_zura_traversal_stats_v2(ZavZura* zura, ZavTraversalStats* out) {
  return catch_all_fatal("zav_zura_traversal_stats_v2", [&] {
    if (zura == nullptr || out == nullptr) return code(MeshCode::NullArgument);
    return with_handle(as_zura(zura), kZuraFail, [&](ZuraBox& b) {
      const zura::TraversalStatsSnapshot s = b.node->traversal->traversal_stats->snapshot();
      out->punches_attempted = s.punches_attempted;
      out->punches_succeeded = s.punches_succeeded;
      out->punches_failed = s.punches_failed;
      out->relay_fallbacks = s.relay_fallbacks;
      out->punch_timeouts = s.punch_timeouts;
      out->punch_rejections = s.punch_rejections;
      out->rendezvous_no_relay = s.rendezvous_no_relay;
      out->upgrades_attempted = s.upgrades_attempted;
      out->upgrades_succeeded = s.upgrades_succeeded;
      out->upgrades_deferred_busy = s.upgrades_deferred_busy;
      out->port_mapping_renewals = s.port_mapping_renewals;
      out->port_mapping_active = s.port_mapping_active ? 1 : 0;
      std::memset(out->port_mapping_external, 0, sizeof out->port_mapping_external);
      if (s.port_mapping_external) {
        const std::string t = s.port_mapping_external->to_string();
        std::memcpy(out->port_mapping_external, t.data(), std::min(t.size(), sizeof out->port_mapping_external - 1));
      }
      return code(MeshCode::Ok);
    });
  });
}

}  // extern "C"
