#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "base/text_debug.h"
#include "send_fixture.h"
#include "zura/channel/membership.h"
#include "zura/identity/permission_token.h"
#include "zura/node/membership_intake.h"
#include "test_util.h"

namespace zav::zura {
namespace {

using testing::SendTest;
using Typed = base::Result<membership::Ack, bus::AdapterError>;

using testing::channel;

rt::Task<Typed> typed(std::shared_ptr<ZuraNode> n, uint64_t pub, ChannelName ch, bool subscribe,
                      std::optional<std::vector<uint8_t>> token, std::optional<std::string> group) {
  co_return co_await n->send_membership_request_typed(pub, std::move(ch), subscribe, std::move(token),
                                                      std::move(group));
}
rt::Task<bus::AdapterResult> plain(std::shared_ptr<ZuraNode> n, uint64_t pub, ChannelName ch) {
  co_return co_await n->send_membership_request(pub, std::move(ch), true, std::nullopt, std::nullopt);
}
rt::Task<bus::AdapterResult> with_token(std::shared_ptr<ZuraNode> n, uint64_t pub, ChannelName ch,
                                        PermissionToken token) {
  co_return co_await n->subscribe_channel_with_token(pub, std::move(ch), token);
}

class MembershipRequestTest : public SendTest {
 protected:
  ZuraNodeConfig config_with_timeout(base::Duration d) {
    auto c = testing::loopback_config();
    c.membership_ack_timeout = d;
    return c;
  }
  // The request the far end received, decoded.
  MembershipMsg received(const FarEnd& far) {
    auto p = recv_opened(far);
    EXPECT_TRUE(p);
    if (!p) return membership::Ack{};
    EXPECT_EQ(p->header.subprotocol_id, 0x0A00);
    EXPECT_EQ(p->header.stream_id, 0x0A00u);
    EXPECT_EQ(p->events.size(), 1u);
    last_event_ = std::vector<uint8_t>(p->events[0].span().begin(), p->events[0].span().end());
    auto m = membership::decode(p->events[0].span());
    EXPECT_TRUE(m);
    return m ? *m : MembershipMsg(membership::Ack{});
  }
  static uint64_t nonce_of(const MembershipMsg& m) {
    return std::visit([](const auto& x) { return x.request_id; }, m);
  }
  // The Ack as the receive loop would hand it in from `from`.
  void answer(ZuraNode& node, uint64_t from, uint64_t nonce, bool accepted, std::optional<AckReason> reason) {
    auto ctx = testing::dispatch_ctx_of(node);
    handle_membership_event(*ctx, from, membership::encode(membership::Ack{nonce, accepted, reason}));
  }
  std::vector<uint8_t> last_event_;
};

TEST_F(MembershipRequestTest, NoSessionToThePublisherFailsAtOnce) {
  auto node = build();
  ASSERT_TRUE(node);
  auto r = run(typed(node, 42, channel("news"), true, std::nullopt, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "connection error: no session to publisher 0x2a");
  EXPECT_EQ(node->channels->membership_waiters.size(), 0u);
}

TEST_F(MembershipRequestTest, VerdictsReachTheCallerInBothForms) {
  struct Case {
    bool accepted;
    std::optional<AckReason> reason;
    std::string plain_error;  // empty: success
  };
  const std::vector<Case> cases = {
      {true, std::nullopt, ""},
      {true, AckReason::RateLimited, ""},  // a reason beside an acceptance is ignored
      {false, AckReason::Unauthorized, "connection error: membership request rejected: Some(Unauthorized)"},
      {false, AckReason::UnknownChannel, "connection error: membership request rejected: Some(UnknownChannel)"},
      {false, AckReason::RateLimited, "connection error: membership request rejected: Some(RateLimited)"},
      {false, AckReason::TooManyChannels, "connection error: membership request rejected: Some(TooManyChannels)"},
      {false, std::nullopt, "connection error: membership request rejected: None"},
  };
  auto node = build();
  ASSERT_TRUE(node);
  auto far = direct_peer(*node, 0xB0B, 0x5E55, 0x10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain_error);
    auto t = rt::spawn(rt_, typed(node, far.node_id, channel("news"), true, std::nullopt, std::nullopt));
    const uint64_t n1 = nonce_of(received(far));
    answer(*node, far.node_id, n1, c.accepted, c.reason);
    auto got = t.wait();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->accepted, c.accepted);
    EXPECT_EQ((*got)->reason, c.accepted ? std::nullopt : c.reason);

    auto p = rt::spawn(rt_, plain(node, far.node_id, channel("news")));
    const uint64_t n2 = nonce_of(received(far));
    EXPECT_NE(n1, n2);
    answer(*node, far.node_id, n2, c.accepted, c.reason);
    auto r = p.wait();
    ASSERT_TRUE(r);
    if (c.plain_error.empty()) {
      EXPECT_TRUE(*r);
    } else {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().to_string(), c.plain_error);
    }
    EXPECT_EQ(node->channels->membership_waiters.size(), 0u);
  }
}

TEST_F(MembershipRequestTest, AnAckFromAnotherPeerLeavesTheRequestToTimeOut) {
  auto node = build(config_with_timeout(base::Duration::from_millis(200)));
  ASSERT_TRUE(node);
  auto far = direct_peer(*node, 0xB0B, 0x5E55, 0x10);
  auto t = rt::spawn(rt_, typed(node, far.node_id, channel("news.eu"), true, std::nullopt, std::nullopt));
  const uint64_t nonce = nonce_of(received(far));
  answer(*node, 0xEEEE, nonce, true, std::nullopt);
  EXPECT_EQ(node->channels->membership_waiters.size(), 1u);

  auto got = t.wait();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().to_string(), "connection error: membership ack timeout (200ms) for channel news.eu");
  EXPECT_EQ(node->channels->membership_waiters.size(), 0u);
  answer(*node, far.node_id, nonce, true, std::nullopt);  // too late: nothing to complete
  EXPECT_EQ(base::duration_debug(ZuraNodeConfig{testing::loopback_config()}.membership_ack_timeout), "5s");
}

TEST_F(MembershipRequestTest, ConcurrentRequestsAreMatchedByNonceAlone) {
  auto node = build();
  ASSERT_TRUE(node);
  auto far = direct_peer(*node, 0xB0B, 0x5E55, 0x10);
  auto a = rt::spawn(rt_, typed(node, far.node_id, channel("news"), true, std::nullopt, std::nullopt));
  const uint64_t na = nonce_of(received(far));
  auto b = rt::spawn(rt_, typed(node, far.node_id, channel("news"), true, std::nullopt, std::nullopt));
  const uint64_t nb = nonce_of(received(far));
  answer(*node, far.node_id, nb, false, AckReason::TooManyChannels);
  answer(*node, far.node_id, na, true, std::nullopt);
  auto ra = a.wait();
  auto rb = b.wait();
  ASSERT_TRUE(ra && *ra && rb && *rb);
  EXPECT_TRUE((*ra)->accepted);
  EXPECT_FALSE((*rb)->accepted);
  EXPECT_EQ((*rb)->reason, AckReason::TooManyChannels);
}

TEST_F(MembershipRequestTest, RequestsCarryOnlyWhatTheirKindHolds) {
  auto node = build();
  ASSERT_TRUE(node);
  auto far = direct_peer(*node, 0xB0B, 0x5E55, 0x10);

  // An unsubscribe ignores a token and a queue group.
  auto u = rt::spawn(rt_, typed(node, far.node_id, channel("news"), false, std::vector<uint8_t>{1, 2, 3},
                                std::string("workers")));
  auto msg = received(far);
  ASSERT_TRUE(std::holds_alternative<membership::Unsubscribe>(msg));
  EXPECT_EQ(last_event_, membership::encode(membership::Unsubscribe{nonce_of(msg), channel("news")}));
  answer(*node, far.node_id, nonce_of(msg), true, std::nullopt);
  ASSERT_TRUE(u.wait());

  // A token subscribe carries a chain of one: a count byte, then the token.
  std::vector<uint8_t> raw(169);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i);
  auto token = PermissionToken::from_bytes(raw);
  ASSERT_TRUE(token);
  auto s = rt::spawn(rt_, with_token(node, far.node_id, channel("news"), *token));
  msg = received(far);
  ASSERT_TRUE(std::holds_alternative<membership::Subscribe>(msg));
  const auto& sub = std::get<membership::Subscribe>(msg);
  ASSERT_TRUE(sub.token);
  ASSERT_EQ(sub.token->size(), 170u);
  EXPECT_EQ((*sub.token)[0], 1);
  EXPECT_EQ(std::vector<uint8_t>(sub.token->begin() + 1, sub.token->end()), raw);
  EXPECT_FALSE(sub.queue_group);
  answer(*node, far.node_id, sub.request_id, true, std::nullopt);
  auto r = s.wait();
  ASSERT_TRUE(r && *r);
}

TEST_F(MembershipRequestTest, ARequestItsCallerDropsLeavesNoWaiter) {
  auto node = build();
  ASSERT_TRUE(node);
  auto far = direct_peer(*node, 0xB0B, 0x5E55, 0x10);
  auto t = rt::spawn(rt_, typed(node, far.node_id, channel("news"), true, std::nullopt, std::nullopt));
  const uint64_t nonce = nonce_of(received(far));
  EXPECT_TRUE(node->channels->membership_waiters.contains(nonce));
  t.abort();
  (void)t.wait();
  EXPECT_TRUE(testing::eventually([&] { return !node->channels->membership_waiters.contains(nonce); }));
}

TEST_F(MembershipRequestTest, AFailedSendWithdrawsTheWaiter) {
  auto node = build();
  ASSERT_TRUE(node);
  auto far = direct_peer(*node, 0xB0B, 0x5E55, 0x10);
  auto session = node->sessions->peers.get(far.node_id)->session;
  testing::install_peer(*node, far.node_id, *base::SocketAddr::parse("[::1]:9"), session, true);
  auto r = run(typed(node, far.node_id, channel("news"), true, std::nullopt, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string().rfind("connection error: send failed: ", 0), 0u);
  EXPECT_EQ(node->channels->membership_waiters.size(), 0u);
}

}  // namespace
}  // namespace zav::zura
