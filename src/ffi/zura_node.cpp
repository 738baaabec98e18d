// The mesh node from C: creation, start and shutdown, the handle and its
// owning cells, the identity queries, connect and accept.
//
// The node is built and started on the mesh family's runtime, so every task
// it spawns lives there and keeps running between calls. That runtime is
// never torn down and the handle blocks are never returned: a process that
// exits with live nodes runs no destructor that would join runtime threads.
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "base/duration.h"
#include "base/hex.h"
#include "base/socket_addr.h"
#include "ffi/guard.h"
#include "ffi/out.h"
#include "ffi/text.h"
#include "ffi/zura.h"
#include "zura/channel/channel_config_registry.h"
#include "zura/identity/entity_keypair.h"
#include "zura/identity/token_cache.h"
#include "zura/node/channels.h"
#include "zura/node/config.h"
#include "zura/node/zura_node.h"

namespace zav::ffi {

std::shared_ptr<zura::ZuraNode> take_node_ref(ZavZuraNodeRef* ref) noexcept {
  if (ref == nullptr) return nullptr;
  return reinterpret_cast<NodeRefCell*>(ref)->take();
}

int32_t write_json_out(std::string_view json, char** out, size_t* out_len) noexcept {
  // write_string_out refuses a NUL, which escaped JSON never holds.
  return write_string_out(json, out, out_len);
}

namespace {

using zura::ZuraNode;

constexpr Fail<int32_t> kZuraFail = fail_of<int32_t>(HandleKind::Zura);

int32_t config_error_code(const zura::NodeConfigError& e) {
  using K = zura::NodeConfigErrorKind;
  switch (e.kind) {
    case K::Unreadable:
    case K::ZeroHeartbeatInterval:
    case K::ZeroSessionTimeout:
      return code(MeshCode::Invalid);
    default:
      return code(MeshCode::BadNodeConfig);
  }
}

// The largest millisecond count means "never": a host passes it for a
// timer it wants off, and no sum with it may wrap.
void saturate(base::Duration& d) {
  if (d.as_millis_saturating() == std::numeric_limits<uint64_t>::max()) d = base::Duration::never();
}

rt::Task<base::Result<std::shared_ptr<ZuraNode>, bus::AdapterError>> build_node(zura::ZuraNodeConfig config,
                                                                                 zura::EntityKeypair keypair) {
  co_return co_await ZuraNode::create(std::move(config), std::move(keypair));
}

rt::Task<bool> start_node(std::shared_ptr<ZuraNode> node) {
  // Inside the mesh runtime: the node's loops are spawned there.
  ZuraNode::start_arc(node);
  co_return true;
}

rt::Task<bus::AdapterResult> stop_node(std::shared_ptr<ZuraNode> node) { co_return co_await node->shutdown(); }

rt::Task<base::Result<uint64_t, bus::AdapterError>> connect_node(std::shared_ptr<ZuraNode> node,
                                                                 base::SocketAddr addr, std::array<uint8_t, 32> key,
                                                                 uint64_t peer) {
  co_return co_await node->connect(addr, key, peer);
}

rt::Task<base::Result<std::pair<base::SocketAddr, uint64_t>, bus::AdapterError>> accept_node(
    std::shared_ptr<ZuraNode> node, uint64_t peer) {
  co_return co_await node->accept(peer);
}

}  // namespace

int32_t parse_peer_pubkey_hex(const char* text, std::array<uint8_t, 32>& out) {
  auto t = c_text(text);
  if (!t) return code(MeshCode::NotUtf8);
  if (t->size() != 64) return code(MeshCode::ConnectFailed);
  if (!base::hex::decode_into(*t, out)) return code(MeshCode::ConnectFailed);
  return code(MeshCode::Ok);
}

}  // namespace zav::ffi

using namespace zav::ffi;
namespace zura = zav::zura;
namespace base = zav::base;

extern "C" {

ZAV_EXPORT int32_t zav_zura_new(const char* config_json, ZavZura** out_handle) {
  return catch_all_fatal("zav_zura_new", [&] {
    if (config_json == nullptr || out_handle == nullptr) return code(MeshCode::NullArgument);
    auto text = c_text(config_json);
    if (!text) return code(MeshCode::NotUtf8);
    auto settings = zura::config_from_json(*text);
    if (!settings) return config_error_code(settings.error());
    zura::ZuraNodeConfig& config = settings->config;
    saturate(config.heartbeat_interval);
    saturate(config.session_timeout);
    saturate(config.capability_gc_interval);
    zura::EntityKeypair keypair = settings->identity_seed
                                      ? zura::EntityKeypair::from_bytes(settings->identity_seed->span())
                                      : zura::EntityKeypair::generate();
    auto node = block_on_mesh(build_node(std::move(config), std::move(keypair)));
    if (!node || !*node) return code(MeshCode::BadNodeConfig);
    std::shared_ptr<zura::ZuraNode> n = std::move(**node);
    auto registry = std::make_shared<zura::ChannelConfigRegistry>();
    n->set_channel_configs(registry);
    n->channels->token_cache.store(std::make_shared<zura::TokenCache>());
    auto box = std::make_unique<ZuraBox>(ZuraBox{std::move(n), std::move(registry)});
    *out_handle = opaque<ZavZura>(ZuraHandle::make(std::move(box)));
    return code(MeshCode::Ok);
  });
}

ZAV_EXPORT int32_t zav_zura_start(ZavZura* zura) {
  return catch_all_fatal("zav_zura_start", [&] {
    return with_handle(as_zura(zura), kZuraFail, [](ZuraBox& b) {
      (void)block_on_mesh(start_node(b.node));
      return code(MeshCode::Ok);
    });
  });
}

ZAV_EXPORT int32_t zav_zura_shutdown(ZavZura* zura) {
  return catch_all_fatal("zav_zura_shutdown", [&] {
    return with_handle(as_zura(zura), kZuraFail, [](ZuraBox& b) {
      auto r = block_on_mesh(stop_node(b.node));
      if (!r) return code(MeshCode::NodeFailed);
      if (!*r) return adapter_err_code(r->error());
      return code(MeshCode::Ok);
    });
  });
}

ZAV_EXPORT void zav_zura_free(ZavZura* zura) {
  catch_all_fatal("zav_zura_free", [&] {
    if (zura != nullptr) (void)as_zura(zura)->release();
  });
}

ZAV_EXPORT ZavZuraNodeRef* zav_zura_arc_clone(ZavZura* zura) {
  return catch_all_fatal("zav_zura_arc_clone", [&] {
    return with_handle(as_zura(zura), Fail<ZavZuraNodeRef*>{nullptr, nullptr}, [](ZuraBox& b) {
      return reinterpret_cast<ZavZuraNodeRef*>(NodeRefCell::make(b.node));
    });
  });
}

ZAV_EXPORT void zav_zura_arc_free(ZavZuraNodeRef* ref) {
  if (ref != nullptr) reinterpret_cast<NodeRefCell*>(ref)->free();
}

ZAV_EXPORT ZavChannelConfigsRef* zav_zura_channel_configs_arc_clone(ZavZura* zura) {
  return catch_all_fatal("zav_zura_channel_configs_arc_clone", [&] {
    return with_handle(as_zura(zura), Fail<ZavChannelConfigsRef*>{nullptr, nullptr}, [](ZuraBox& b) {
      return reinterpret_cast<ZavChannelConfigsRef*>(ChannelConfigsRefCell::make(b.channel_configs));
    });
  });
}

ZAV_EXPORT void zav_zura_channel_configs_arc_free(ZavChannelConfigsRef* ref) {
  if (ref != nullptr) reinterpret_cast<ChannelConfigsRefCell*>(ref)->free();
}

ZAV_EXPORT int32_t zav_zura_entity_id(ZavZura* zura, uint8_t* out32) {
  return catch_all_fatal("zav_zura_entity_id", [&] {
    if (out32 == nullptr) return code(MeshCode::NullArgument);
    return with_handle(as_zura(zura), kZuraFail, [&](ZuraBox& b) {
      const auto& id = b.node->keypair->entity_id().bytes();
      std::memcpy(out32, id.data(), id.size());
      return code(MeshCode::Ok);
    });
  });
}

ZAV_EXPORT uint64_t zav_zura_node_id(ZavZura* zura) {
  return catch_all_fatal("zav_zura_node_id", [&] {
    return with_handle(as_zura(zura), Fail<uint64_t>{0, 0}, [](ZuraBox& b) { return b.node->node_id; });
  });
}

ZAV_EXPORT int32_t zav_zura_public_key_hex(ZavZura* zura, char** out, size_t* out_len) {
  return catch_all_fatal("zav_zura_public_key_hex", [&] {
    if (out == nullptr || out_len == nullptr) return code(MeshCode::NullArgument);
    return with_handle(as_zura(zura), kZuraFail, [&](ZuraBox& b) {
      return write_string_out(base::hex::encode(b.node->noise_static.public_key), out, out_len);
    });
  });
}

ZAV_EXPORT int32_t zav_zura_connect(ZavZura* zura, const char* peer_addr, const char* peer_pubkey_hex,
                                    uint64_t peer_node_id) {
  return catch_all_fatal("zav_zura_connect", [&] {
    if (zura == nullptr || peer_addr == nullptr || peer_pubkey_hex == nullptr) return code(MeshCode::NullArgument);
    return with_handle(as_zura(zura), kZuraFail, [&](ZuraBox& b) {
      auto text = c_text(peer_addr);
      if (!text) return code(MeshCode::NotUtf8);
      auto addr = base::SocketAddr::parse(*text);
      if (!addr) return code(MeshCode::ConnectFailed);
      std::array<uint8_t, 32> key{};
      if (int32_t rc = parse_peer_pubkey_hex(peer_pubkey_hex, key); rc != 0) return rc;
      auto r = block_on_mesh(connect_node(b.node, *addr, key, peer_node_id));
      if (!r) return code(MeshCode::NodeFailed);
      if (!*r) return adapter_err_code(r->error());
      return code(MeshCode::Ok);
    });
  });
}

ZAV_EXPORT int32_t zav_zura_accept(ZavZura* zura, uint64_t peer_node_id, char** out_addr, size_t* out_len) {
  return catch_all_fatal("zav_zura_accept", [&] {
    if (zura == nullptr || out_addr == nullptr || out_len == nullptr) return code(MeshCode::NullArgument);
    return with_handle(as_zura(zura), kZuraFail, [&](ZuraBox& b) {
      auto r = block_on_mesh(accept_node(b.node, peer_node_id));
      if (!r) return code(MeshCode::NodeFailed);
      if (!*r) return adapter_err_code(r->error());
      return write_string_out((*r)->first.to_string(), out_addr, out_len);
    });
  });
}

}  // extern "C"
