// Channel registration and subscription from C, and the capability filter
// document both the channel rules and the capability queries read.
#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/hex.h"
#include "base/json_record.h"
#include "ffi/guard.h"
#include "ffi/text.h"
#include "ffi/zura.h"
#include "zura/capability/capability_filter.h"
#include "zura/capability/capability_names.h"
#include "zura/channel/channel_config.h"
#include "zura/channel/channel_config_registry.h"
#include "zura/channel/channel_id.h"
#include "zura/channel/channel_name.h"
#include "zura/channel/membership.h"
#include "zura/identity/permission_token.h"
#include "zura/identity/token_chain.h"
#include "zura/identity/token_wire.h"
#include "zura/node/channels.h"
#include "zura/node/zura_node.h"

namespace zav::ffi {

namespace json = base::json;

namespace {

struct CapabilityFilterJson {
  std::vector<std::string> require_tags;
  std::vector<std::string> require_models;
  std::vector<std::string> require_tools;
  std::optional<uint32_t> min_memory_gb;
  std::optional<bool> require_gpu;
  std::optional<std::string> gpu_vendor;
  std::optional<uint32_t> min_vram_gb;
  std::optional<uint32_t> min_context_length;
  std::vector<std::string> require_modalities;
  static constexpr auto json_record() {
    using D = CapabilityFilterJson;
    return json::record<D>("struct CapabilityFilterJson", json::with_default("require_tags", &D::require_tags),
                           json::with_default("require_models", &D::require_models),
                           json::with_default("require_tools", &D::require_tools),
                           json::opt("min_memory_gb", &D::min_memory_gb), json::opt("require_gpu", &D::require_gpu),
                           json::opt("gpu_vendor", &D::gpu_vendor), json::opt("min_vram_gb", &D::min_vram_gb),
                           json::opt("min_context_length", &D::min_context_length),
                           json::with_default("require_modalities", &D::require_modalities))
        .min_array(8);
  }
};

std::optional<zura::CapabilityFilter> filter_from(CapabilityFilterJson&& j) {
  zura::CapabilityFilter f;
  f.require_tags = std::move(j.require_tags);
  f.require_models = std::move(j.require_models);
  f.require_tools = std::move(j.require_tools);
  f.min_memory_gb = j.min_memory_gb;
  if (j.require_gpu.value_or(false)) f.require_gpu = true;
  if (j.gpu_vendor) {
    f.gpu_vendor = zura::parse_gpu_vendor(*j.gpu_vendor);
    f.require_gpu = true;
  }
  if (j.min_vram_gb) {
    f.min_vram_gb = j.min_vram_gb;
    f.require_gpu = true;
  }
  f.min_context_length = j.min_context_length;
  for (std::string& name : j.require_modalities) {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto m = zura::parse_modality(name);
    if (!m) return std::nullopt;
    f.require_modalities.push_back(*m);
  }
  return f;
}

struct ChannelConfigInput {
  std::string name;
  std::optional<std::string> visibility;
  std::optional<bool> reliable;
  std::optional<bool> require_token;
  std::optional<std::vector<std::string>> token_roots;
  std::optional<uint8_t> priority;
  std::optional<uint32_t> max_rate_pps;
  std::optional<CapabilityFilterJson> publish_caps;
  std::optional<CapabilityFilterJson> subscribe_caps;
  static constexpr auto json_record() {
    using D = ChannelConfigInput;
    return json::record<D>("struct ChannelConfigInput", json::field("name", &D::name),
                           json::opt("visibility", &D::visibility), json::opt("reliable", &D::reliable),
                           json::opt("require_token", &D::require_token), json::opt("token_roots", &D::token_roots),
                           json::opt("priority", &D::priority), json::opt("max_rate_pps", &D::max_rate_pps),
                           json::opt("publish_caps", &D::publish_caps),
                           json::opt("subscribe_caps", &D::subscribe_caps))
        .exact_array();
  }
};

// Visibility codes of zav_register_channel, which are not the stored values.
constexpr zura::ChannelVisibility kVisibilityByCode[] = {
    zura::ChannelVisibility::Global, zura::ChannelVisibility::ParentVisible, zura::ChannelVisibility::Exported,
    zura::ChannelVisibility::SubnetLocal};

constexpr Fail<int32_t> kZuraFail = fail_of<int32_t>(HandleKind::Zura);

int32_t register_from(ZuraBox& b, std::string_view text) {
  auto in = json::decode<ChannelConfigInput>(text);
  if (!in) return code(MeshCode::Invalid);
  auto name = zura::ChannelName::create(in->name);
  if (!name) return code(MeshCode::ChannelRefused);
  zura::ChannelConfig config{zura::ChannelId(std::move(*name))};
  if (in->visibility) {
    auto v = zura::parse_channel_visibility(*in->visibility);
    if (!v) return code(MeshCode::ChannelRefused);
    config.visibility = *v;
  }
  config.reliable = in->reliable.value_or(false);
  config.require_token = in->require_token.value_or(false);
  if (in->token_roots) {
    for (const std::string& hex : *in->token_roots) {
      auto root = base::hex::decode_array<32>(hex);
      if (!root) return code(MeshCode::ChannelRefused);
      config.token_roots.emplace_back(*root);
    }
    config.require_token = true;
  }
  config.priority = in->priority.value_or(0);
  config.max_rate_pps = in->max_rate_pps;
  if (in->publish_caps) {
    auto f = filter_from(std::move(*in->publish_caps));
    if (!f) return code(MeshCode::Invalid);
    config.publish_caps = std::move(*f);
  }
  if (in->subscribe_caps) {
    auto f = filter_from(std::move(*in->subscribe_caps));
    if (!f) return code(MeshCode::Invalid);
    config.subscribe_caps = std::move(*f);
  }
  b.channel_configs->insert(std::move(config));
  return code(MeshCode::Ok);
}

// The publisher's verdict: a refusal as unauthorized is told from the
// acknowledgement's reason; every other failure is -115.
rt::Task<int32_t> membership_task(std::shared_ptr<zura::ZuraNode> node, uint64_t publisher, zura::ChannelName channel,
                                  bool subscribe, std::optional<std::vector<uint8_t>> chain) {
  auto r = co_await node->send_membership_request_typed(publisher, std::move(channel), subscribe, std::move(chain),
                                                        std::nullopt);
  if (!r) co_return adapter_err_to_channel_code(r.error());
  if (r->accepted) co_return code(MeshCode::Ok);
  if (r->reason == zura::AckReason::Unauthorized) co_return code(MeshCode::Unauthorized);
  co_return code(MeshCode::ChannelRefused);
}

int32_t membership(ZavZura* zura, uint64_t publisher, const char* channel, bool subscribe, const uint8_t* token,
                   size_t token_len, bool with_token) {
  if (zura == nullptr || channel == nullptr || (with_token && token == nullptr)) return code(MeshCode::NullArgument);
  return with_handle(as_zura(zura), kZuraFail, [&](ZuraBox& b) {
    auto text = c_text(channel);
    if (!text) return code(MeshCode::NotUtf8);
    auto name = zura::ChannelName::create(*text);
    if (!name) return code(MeshCode::ChannelRefused);
    std::optional<std::vector<uint8_t>> chain;
    if (with_token) {
      if (!fits_signed(token_len)) return code(MeshCode::Invalid);
      if (token_len != zura::token_wire::kTokenSize) return code(MeshCode::BadToken);
      // Any 169 bytes decode; the publisher verifies the token.
      auto t = zura::PermissionToken::from_bytes(std::span(token, token_len));
      if (!t) return code(MeshCode::BadToken);
      chain = zura::TokenChain::single(*t).to_bytes();
    }
    auto r = block_on_mesh(membership_task(b.node, publisher, std::move(*name), subscribe, std::move(chain)));
    return r ? *r : code(MeshCode::ChannelRefused);
  });
}

}  // namespace

std::optional<zura::CapabilityFilter> capability_filter_from_json(std::string_view text) {
  auto j = json::decode<CapabilityFilterJson>(text);
  if (!j) return std::nullopt;
  return filter_from(std::move(*j));
}

}  // namespace zav::ffi

using namespace zav::ffi;
namespace zura = zav::zura;

extern "C" {

ZAV_EXPORT int32_t zav_zura_register_channel(ZavZura* zura, const char* config_json) {
  return catch_all_fatal("zav_zura_register_channel", [&] {
    if (zura == nullptr || config_json == nullptr) return code(MeshCode::NullArgument);
    return with_handle(as_zura(zura), kZuraFail, [&](ZuraBox& b) {
      auto text = c_text(config_json);
      if (!text) return code(MeshCode::NotUtf8);
      return register_from(b, *text);
    });
  });
}

ZAV_EXPORT int32_t zav_register_channel(ZavZura* zura, const char* channel, uint32_t visibility) {
  return catch_all_fatal("zav_register_channel", [&] {
    if (zura == nullptr || channel == nullptr || visibility >= std::size(kVisibilityByCode))
      return kRegisterChannelFailed;
    auto text = c_text(channel);
    if (!text) return kRegisterChannelFailed;
    auto name = zura::ChannelName::create(*text);
    if (!name) return kRegisterChannelFailed;
    // The references are taken and the handle left at once; the rest runs
    // on them.
    auto registry = with_handle(as_zura(zura), Fail<std::shared_ptr<zura::ChannelConfigRegistry>>{nullptr, nullptr},
                                [](ZuraBox& b) {
                                  return b.node->channels->channel_configs.is_set() ? b.channel_configs : nullptr;
                                });
    if (!registry) return kRegisterChannelFailed;
    zura::ChannelConfig config{zura::ChannelId(std::move(*name))};
    config.visibility = kVisibilityByCode[visibility];
    registry->insert(std::move(config));
    return code(MeshCode::Ok);
  });
}

ZAV_EXPORT int32_t zav_zura_subscribe_channel(ZavZura* zura, uint64_t publisher_node_id, const char* channel) {
  return catch_all_fatal("zav_zura_subscribe_channel",
                         [&] { return membership(zura, publisher_node_id, channel, true, nullptr, 0, false); });
}

ZAV_EXPORT int32_t zav_zura_unsubscribe_channel(ZavZura* zura, uint64_t publisher_node_id, const char* channel) {
  return catch_all_fatal("zav_zura_unsubscribe_channel",
                         [&] { return membership(zura, publisher_node_id, channel, false, nullptr, 0, false); });
}

ZAV_EXPORT int32_t zav_zura_subscribe_channel_with_token(ZavZura* zura, uint64_t publisher_node_id,
                                                         const char* channel, const uint8_t* token,
                                                         size_t token_len) {
  return catch_all_fatal("zav_zura_subscribe_channel_with_token", [&] {
    return membership(zura, publisher_node_id, channel, true, token, token_len, true);
  });
}

}  // extern "C"
