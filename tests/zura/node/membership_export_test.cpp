// Exported channels admit through the subnet gateway's export table. Kept
// apart from the session fixtures: the gateway's headers and the peer
// table's cannot share a translation unit.
#include <gtest/gtest.h>

#include "node_fixture.h"
#include "zura/channel/channel_config_registry.h"
#include "zura/node/channels.h"
#include "zura/node/dispatch_ctx.h"
#include "zura/node/membership_intake.h"
#include "zura/node/subnets.h"
#include "zura/subnet/subnet_admission.h"

namespace zav::zura {
namespace {

class MembershipExportTest : public testing::NodeTest {};

TEST_F(MembershipExportTest, ExportedChannelsFollowTheGatewaysTargetsAndCountEveryDecision) {
  auto node = build();
  ASSERT_TRUE(node);
  auto reg = std::make_shared<ChannelConfigRegistry>();
  ChannelConfig cfg{ChannelId(*ChannelName::create("feed"))};
  cfg.visibility = ChannelVisibility::Exported;
  reg->insert(cfg);
  node->channels->channel_configs.store(reg);
  auto gateway = std::make_shared<SubnetGateway>(SubnetId(0x01000000), reg);
  gateway->set_export_targets(ChannelId(*ChannelName::create("feed")).hash(), {SubnetId(0x02030000)});
  node->subnets->subnet_gateway.store(gateway);

  DispatchCtx ctx;
  ctx.node_id = node->node_id;
  ctx.sessions = node->sessions;
  ctx.channels = node->channels;
  ctx.subnets = node->subnets;
  ctx.folds = node->folds;
  ctx.max_channels_per_peer = 1024;
  ctx.auth_failure_threshold = 16;
  ctx.auth_failure_window = base::Duration::from_secs(60);
  ctx.auth_throttle_duration = base::Duration::from_secs(30);

  struct Row {
    uint64_t peer;
    std::optional<uint32_t> subnet;
    bool accepted;
  };
  const Row rows[] = {
      {1, 0x02030400, true},   // inside the target
      {2, 0x02030000, true},   // the target itself
      {3, 0x02040000, false},  // a sibling of the target
      {4, std::nullopt, false},
  };
  for (const auto& r : rows) {
    if (r.subnet) node->subnets->peer_subnets.insert_or_assign(r.peer, SubnetId(*r.subnet));
    const membership::Subscribe sub{r.peer, *ChannelName::create("feed"), std::nullopt, std::nullopt};
    EXPECT_EQ(admit_subscribe(ctx, r.peer, sub).accepted, r.accepted) << r.peer;
  }
  EXPECT_EQ(gateway->visibility_allowed(), 2u);
  EXPECT_EQ(gateway->visibility_denied(), 2u);

  // A global target reaches every known peer.
  gateway->set_export_targets(ChannelId(*ChannelName::create("feed")).hash(), {SubnetId(0)});
  const membership::Subscribe sub{9, *ChannelName::create("feed"), std::nullopt, std::nullopt};
  EXPECT_TRUE(admit_subscribe(ctx, 3, sub).accepted);
}

}  // namespace
}  // namespace zav::zura
