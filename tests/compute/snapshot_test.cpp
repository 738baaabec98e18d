// The "CDS1" snapshot and ledger byte forms against goldens computed by an
// independent encoder (origin hashes by hashlib.blake2s with the origin key).
#include <gtest/gtest.h>

#include "base/hex.h"
#include "compute/snapshot.h"

namespace zav::compute {
namespace {

// Entity id 00 01 .. 1f; its origin hash from keyed BLAKE2s.
constexpr uint64_t kCountingIdOrigin = 0xaa4f0e98e53dd7f2;
constexpr char kEmpty94[] =
    "4344533102000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f0500000000000000f2d73de5980e4faa"
    "1111000000000000050000000000000022220000000000000807060504030201000000000000000000";

StateSnapshot base_snapshot() {
  std::array<uint8_t, 32> id;
  for (int i = 0; i < 32; ++i) id[i] = static_cast<uint8_t>(i);
  StateSnapshot s;
  s.entity_id = zura::EntityId(id);
  s.through_seq = 5;
  s.head_link = {kCountingIdOrigin, 0x1111, 5, 0x2222};
  s.created_at = 0x0102030405060708;
  return s;
}

std::vector<uint8_t> encode(const StateSnapshot& s) { return s.try_to_bytes().value(); }

TEST(SnapshotFormat, EmptySnapshotIs94GoldenBytesAndRoundTrips) {
  auto s = base_snapshot();
  s.horizon[3] = 4;
  s.horizon_version = 9;
  s.head_payload = base::Bytes::copy_from("head");
  const auto bytes = encode(s);
  EXPECT_EQ(base::hex::encode(bytes), kEmpty94);
  EXPECT_EQ(s.entity_id.origin_hash(), kCountingIdOrigin);
  auto back = StateSnapshot::from_bytes(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entity_id, s.entity_id);
  EXPECT_EQ(back->head_link, s.head_link);
  EXPECT_EQ(back->through_seq, 5u);
  EXPECT_EQ(back->created_at, s.created_at);
  EXPECT_TRUE(back->horizon.empty());
  EXPECT_EQ(back->horizon_version, 0u);
  EXPECT_FALSE(back->head_payload);
  EXPECT_FALSE(back->identity_envelope);
}

TEST(SnapshotFormat, EnvelopeMakes303BytesAndStateAndLedgerRoundTrip) {
  auto s = base_snapshot();
  zura::IdentityEnvelope::Bytes env;
  env.fill(0xAB);
  env[0] = 1;
  s.identity_envelope = env;
  auto bytes = encode(s);
  ASSERT_EQ(bytes.size(), 303u);
  EXPECT_EQ(bytes[93], 1);
  EXPECT_EQ(bytes[94], 1);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 94, bytes.end()), std::vector<uint8_t>(env.begin(), env.end()));
  EXPECT_EQ(StateSnapshot::from_bytes(bytes)->identity_envelope, env);

  s.state = base::Bytes::copy_from("abc");
  s.bindings_bytes = {0, 0, 0, 0};
  bytes = encode(s);
  ASSERT_EQ(bytes.size(), 303u + 3 + 4);
  auto back = StateSnapshot::from_bytes(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->state.as_string_view(), "abc");
  EXPECT_EQ(back->bindings_bytes, s.bindings_bytes);
}

TEST(SnapshotFormat, DecoderRefusesEveryDefect) {
  const auto good = encode(base_snapshot());
  auto with = [&](auto mutate) {
    auto b = good;
    mutate(b);
    return b;
  };
  zura::IdentityEnvelope::Bytes env{};
  env[0] = 1;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"three bytes", {'C', 'D', 'S'}},
      {"wrong magic", with([](auto& b) { b[3] = '2'; })},
      {"version 1", with([](auto& b) { b[4] = 1; })},
      {"version 3", with([](auto& b) { b[4] = 3; })},
      {"no flag byte (93)", with([](auto& b) { b.pop_back(); })},
      {"92 bytes", with([](auto& b) { b.resize(92); })},
      {"89 bytes", with([](auto& b) { b.resize(89); })},
      {"88 bytes", with([](auto& b) { b.resize(88); })},
      {"state length past the end", with([](auto& b) { b[85] = 6; })},
      {"ledger length past the end", with([](auto& b) { b[89] = 2; })},
      {"flag 2", with([](auto& b) { b.back() = 2; })},
      {"flag 1 and 208 bytes", with([](auto& b) {
         b.back() = 1;
         b.insert(b.end(), 208, 1);
       })},
      {"envelope version 2", with([](auto& b) {
         b.back() = 1;
         b.push_back(2);
         b.insert(b.end(), 208, 0);
       })},
      {"byte after the flag", with([](auto& b) { b.push_back(0); })},
      {"byte after the envelope", with([&](auto& b) {
         b.back() = 1;
         b.insert(b.end(), env.begin(), env.end());
         b.push_back(0);
       })},
      {"through_seq differs from the head sequence", with([](auto& b) { b[37] = 6; })},
      {"head origin is not the entity's", with([](auto& b) { b[45] ^= 1; })},
  };
  for (const auto& c : cases) EXPECT_FALSE(StateSnapshot::from_bytes(c.bytes)) << c.name;
}

TEST(SnapshotFormat, OversizedStateFailsWithBothLengths) {
  // The size check runs before any allocation, so it is tested on the
  // lengths alone.
  EXPECT_FALSE(StateSnapshot::encoded_size(size_t{1} << 32, 7, false));
  EXPECT_EQ(*StateSnapshot::encoded_size(0xFFFFFFFF, 0, false), size_t{94} + 0xFFFFFFFF);
  SnapshotError e{SnapshotErrorKind::ExceedsWireFormat, size_t{1} << 32, 7};
  EXPECT_EQ(e.to_string(), "snapshot exceeds wire-format cap (state_len=4294967296, bindings_len=7, max=u32::MAX)");
  EXPECT_EQ(e.debug_string(), "ExceedsWireFormat { state_len: 4294967296, bindings_len: 7 }");
}

SubscriptionBinding binding(uint64_t node, std::string_view channel, std::optional<std::vector<uint8_t>> token = {}) {
  return {node, zura::ChannelName::create(channel).value(), std::move(token)};
}

TEST(LedgerFormat, OneBindingIsTheSixteenGoldenBytes) {
  const std::vector<SubscriptionBinding> one = {binding(7, "a")};
  EXPECT_EQ(base::hex::encode(DaemonBindings::to_bytes(one)), "010000000700000000000000010061" "00");
  EXPECT_EQ(base::hex::encode(DaemonBindings::to_bytes({})), "00000000");
  const std::vector<SubscriptionBinding> two = {binding(7, "a"), binding(9, "news/x", std::vector<uint8_t>{1, 2, 3})};
  EXPECT_EQ(DaemonBindings::decode(DaemonBindings::to_bytes(two)), two);
  EXPECT_EQ(DaemonBindings::decode({})->size(), 0u);
}

TEST(LedgerFormat, DecoderRefusesEveryDefect) {
  const std::vector<SubscriptionBinding> one = {binding(7, "a")};
  const auto good = DaemonBindings::to_bytes(one);
  auto with = [&](auto mutate) {
    auto b = good;
    mutate(b);
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases = {
      {"one byte", {0}},
      {"three bytes", {0, 0, 0}},
      {"trailing byte", with([](auto& b) { b.push_back(0); })},
      {"upper-case channel", with([](auto& b) { b[14] = 'A'; })},
      {"token flag 2", with([](auto& b) { b[15] = 2; })},
      {"token flag 1 without a length", with([](auto& b) { b[15] = 1; })},
      {"name leaves no flag byte", with([](auto& b) { b[12] = 2; })},
      {"name not UTF-8", with([](auto& b) { b[14] = 0xFF; })},
      // Two entries announced, 21 bytes after the count: (21 / 11) = 1.
      {"count above the bound", [] {
         std::vector<uint8_t> b = {2, 0, 0, 0};
         b.insert(b.end(), 21, 0);
         return b;
       }()},
  };
  for (const auto& c : cases) EXPECT_FALSE(DaemonBindings::decode(c.bytes)) << c.name;

  // A later entry of the same key replaces the earlier one.
  const std::vector<SubscriptionBinding> dup = {binding(7, "a"), binding(7, "a", std::vector<uint8_t>{5})};
  auto decoded = DaemonBindings::decode(DaemonBindings::to_bytes(dup));
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 1u);
  EXPECT_EQ((*decoded)[0].token, std::vector<uint8_t>{5});
}

}  // namespace
}  // namespace zav::compute
