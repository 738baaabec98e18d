// Org-scoped announcements: the relay gate's order and budget rules, the
// frame checks, and the relay of what the gate lets through.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "base/byte_io.h"
#include "base/clock.h"
#include "inbound_fixture.h"
#include "zura/node/org.h"
#include "zura/node/scoped_intake.h"

namespace zav::zura::testing {
namespace {

RelayDedupKey key_of(uint8_t provider, uint64_t serial) {
  RelayDedupKey k;
  k.provider.fill(provider);
  k.serial = serial;
  return k;
}

TEST(ScopedRelayGate, BetterCopyIsTakenAndWorseRefused) {
  ScopedAnnRelayGate g;
  EXPECT_EQ(g.admit(key_of(1, 1), 7, 3, 1000), RelayAdmission::New);
  EXPECT_EQ(g.admit(key_of(1, 1), 8, 2, 1000), RelayAdmission::BetterCopy);
  // The better copy lowered the stored hop count: the same hop again loses.
  EXPECT_EQ(g.admit(key_of(1, 1), 8, 2, 1000), RelayAdmission::Refused);
  EXPECT_EQ(g.slots_of(7), 1u);
  EXPECT_EQ(g.slots_of(8), 0u);

  EXPECT_EQ(g.admit(key_of(2, 1), 7, 2, 1000), RelayAdmission::New);
  EXPECT_EQ(g.admit(key_of(2, 1), 7, 3, 1000), RelayAdmission::Refused);
}

TEST(ScopedRelayGate, PerSenderAndTotalBudgets) {
  ScopedAnnRelayGate g;
  for (uint64_t i = 0; i < 1024; ++i) ASSERT_EQ(g.admit(key_of(1, i), 7, 0, 1000), RelayAdmission::New);
  EXPECT_EQ(g.admit(key_of(1, 1024), 7, 0, 1000), RelayAdmission::Refused);
  EXPECT_EQ(g.slots_of(7), 1024u);
  // Other senders still get room until the whole set is full.
  for (uint64_t s = 1; s < 8; ++s) {
    for (uint64_t i = 0; i < 1024; ++i) ASSERT_EQ(g.admit(key_of(static_cast<uint8_t>(s + 1), i), 7 + s, 0, 1000), RelayAdmission::New);
  }
  EXPECT_EQ(g.size(), 8192u);
  EXPECT_EQ(g.admit(key_of(99, 0), 99, 0, 1000), RelayAdmission::Refused);
  // A release gives its sender's slot back.
  g.release(key_of(1, 0));
  EXPECT_EQ(g.slots_of(7), 1023u);
  EXPECT_EQ(g.admit(key_of(1, 5000), 7, 0, 1000), RelayAdmission::New);
}

TEST(ScopedRelayGate, EntriesExpireAfterTheirLifetime) {
  ScopedAnnRelayGate g;
  EXPECT_EQ(g.admit(key_of(1, 1), 7, 0, 1000), RelayAdmission::New);
  EXPECT_EQ(g.admit(key_of(1, 1), 7, 0, 1599), RelayAdmission::Refused);
  // At 1600 the entry is swept first, so the copy counts as new again.
  EXPECT_EQ(g.admit(key_of(1, 1), 7, 0, 1600), RelayAdmission::New);
  EXPECT_EQ(g.slots_of(7), 1u);
  EXPECT_EQ(g.size(), 1u);

  // A released entry is not given back a second time when its time is up.
  EXPECT_EQ(g.admit(key_of(1, 2), 7, 0, 1700), RelayAdmission::New);
  EXPECT_EQ(g.admit(key_of(1, 3), 7, 0, 2100), RelayAdmission::New);
  g.release(key_of(1, 2));
  EXPECT_EQ(g.slots_of(7), 2u);
  EXPECT_EQ(g.admit(key_of(2, 1), 8, 0, 2300), RelayAdmission::New);
  EXPECT_EQ(g.slots_of(7), 1u);  // only key 3 left
  EXPECT_EQ(g.size(), 2u);
}

rt::Task<void> scoped_task(std::shared_ptr<DispatchCtx> ctx, uint64_t sender, std::vector<base::Bytes> events) {
  handle_scoped_announcement(*ctx, sender, events);
  co_return;
}

class ScopedIntakeTest : public InboundTest {
 protected:
  static constexpr uint64_t kOtherId = 0x0000'0000'00C0'FFEE;

  void SetUp() override {
    InboundTest::SetUp();
    other_socket = socket_on(base::SocketAddr::loopback_v4(0));
    ASSERT_TRUE(other_socket);
    install_peer(kOtherId, other_socket->local_addr(), kSessionId + 1, 1);
    other = ZavSession::create(session_keys(true, kSessionId + 1, 1), node->socket->local_addr(), 4, false);
  }

  static uint64_t now_secs() { return base::wall_now_ns() / 1'000'000'000ull; }

  // A signed frame; `serial` tells announcements apart.
  std::vector<uint8_t> frame(uint8_t hop, uint64_t serial, uint64_t expiry, size_t sealed = 16) {
    std::vector<uint8_t> f(393 + sealed, 0);
    f[0] = 1;
    f[1] = hop;
    f[2] = 1;
    std::memcpy(f.data() + 3, provider.entity_id().bytes().data(), 32);
    for (size_t i = 35; i < 287; ++i) f[i] = static_cast<uint8_t>(i);
    base::store_le<uint64_t>(f.data() + 287, serial);
    base::store_le<uint64_t>(f.data() + 295, expiry);
    base::store_le<uint16_t>(f.data() + 327, static_cast<uint16_t>(sealed));
    std::vector<uint8_t> input(kScopedSigningTag.begin(), kScopedSigningTag.end());
    input.insert(input.end(), f.begin() + 2, f.end() - 64);
    const auto sig = provider.sign(input);
    std::copy(sig.begin(), sig.end(), f.end() - 64);
    return f;
  }

  void run(uint64_t sender, std::vector<std::vector<uint8_t>> frames) {
    std::vector<base::Bytes> events;
    for (auto& f : frames) events.emplace_back(std::move(f));
    zav::testing::run_within(rt_, kBound, scoped_task(ctx, sender, std::move(events)));
  }

  // The hop count of the next relayed frame `s` receives, if any.
  std::optional<uint8_t> relayed_hop(const std::shared_ptr<ZavSocket>& s, const std::shared_ptr<ZavSession>& at,
                                     base::Duration d = base::Duration::from_millis(1500)) {
    auto got = receive(s, d);
    if (!got) return std::nullopt;
    auto parsed = ParsedPacket::parse(got->first, node->socket->local_addr());
    if (!parsed) return std::nullopt;
    auto opened = at->open_data_packet(*parsed);
    if (!opened || opened->header.subprotocol_id != kScopedAnnouncementSubprotocol || opened->events.size() != 1)
      return std::nullopt;
    return opened->events[0].span()[1];
  }

  size_t gate_size() const { return node->org->scoped_relay_gate->size(); }

  EntityKeypair provider = EntityKeypair::generate();
  std::shared_ptr<ZavSocket> other_socket;
  std::shared_ptr<ZavSession> other;
};

TEST_F(ScopedIntakeTest, MalformedFramesAreSkipped) {
  const uint64_t exp = now_secs() + 3600;
  auto short_frame = frame(1, 1, exp);
  short_frame.pop_back();  // 392 bytes
  auto wrong_len = frame(1, 2, exp, 20);
  base::store_le<uint16_t>(wrong_len.data() + 327, 19);
  auto tiny_seal = frame(1, 3, exp, 15);
  auto huge = frame(1, 4, exp, 6147 - 393);
  auto bad_kind = frame(1, 5, exp);
  bad_kind[0] = 2;
  auto bad_version = frame(1, 6, exp);
  bad_version[2] = 2;
  auto bad_sig = frame(1, 7, exp);
  bad_sig[300] ^= 1;
  run(kPeerId, {short_frame, wrong_len, tiny_seal, huge, bad_kind, bad_version, bad_sig});
  EXPECT_EQ(gate_size(), 0u);
  // The largest legal frame, among the bad ones, still goes through.
  run(kPeerId, {bad_kind, frame(1, 8, exp, 6146 - 393)});
  EXPECT_EQ(gate_size(), 1u);
}

TEST_F(ScopedIntakeTest, FirstHandCopyMustComeFromTheProvider) {
  const uint64_t exp = now_secs() + 3600;
  run(kPeerId, {frame(0, 1, exp)});
  EXPECT_EQ(gate_size(), 0u);
  run(kPeerId, {frame(1, 1, exp)});
  EXPECT_EQ(gate_size(), 1u);
  run(provider.entity_id().node_id(), {frame(0, 2, exp)});
  EXPECT_EQ(gate_size(), 2u);
}

TEST_F(ScopedIntakeTest, ExpiryTolerance) {
  const uint64_t now = now_secs();
  run(kPeerId, {frame(1, 1, now - 300)});
  EXPECT_EQ(gate_size(), 0u);
  run(kPeerId, {frame(1, 2, now - 298)});
  EXPECT_EQ(gate_size(), 1u);
}

TEST_F(ScopedIntakeTest, NoKnownSenderIgnoresThePacket) {
  run(0, {frame(1, 1, now_secs() + 3600)});
  EXPECT_EQ(gate_size(), 0u);
}

TEST_F(ScopedIntakeTest, RelaysWithinTheHopHorizonButNotBackToTheSender) {
  const uint64_t exp = now_secs() + 3600;
  run(kPeerId, {frame(14, 1, exp)});
  EXPECT_EQ(relayed_hop(other_socket, other), 15);
  run(kPeerId, {frame(15, 2, exp)});
  EXPECT_EQ(gate_size(), 2u);  // processed all the same
  EXPECT_FALSE(relayed_hop(other_socket, other, base::Duration::from_millis(300)));
  EXPECT_FALSE(relayed_hop(peer_socket, peer, base::Duration::from_millis(100)));
}

TEST_F(ScopedIntakeTest, BetterCopyIsRelayedAgainWorseIsNot) {
  const uint64_t exp = now_secs() + 3600;
  run(kPeerId, {frame(3, 1, exp)});
  EXPECT_EQ(relayed_hop(other_socket, other), 4);
  run(kPeerId, {frame(2, 1, exp)});
  EXPECT_EQ(relayed_hop(other_socket, other), 3);
  run(kPeerId, {frame(3, 1, exp)});
  EXPECT_FALSE(relayed_hop(other_socket, other, base::Duration::from_millis(300)));
  EXPECT_EQ(gate_size(), 1u);
}

TEST_F(ScopedIntakeTest, ArrivesThroughTheDispatch) {
  feed(seal(kScopedAnnouncementSubprotocol, kScopedAnnouncementSubprotocol, 0,
            {base::Bytes(frame(1, 1, now_secs() + 3600))}));
  EXPECT_EQ(gate_size(), 1u);
  EXPECT_EQ(relayed_hop(other_socket, other), 2);
}

}  // namespace
}  // namespace zav::zura::testing
