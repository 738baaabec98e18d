#include "fold_test_util.h"
#include "zura/fold/capability_fold.h"
#include "zura/fold/dispatch.h"
#include "zura/fold/reservation_fold.h"

namespace zav::zura {
namespace {

class DispatchTest : public ::testing::Test {
 protected:
  std::shared_ptr<rt::Runtime> rt_ = test::small_runtime();
  std::shared_ptr<ReservationFold> res_ = ReservationFold::create(rt_);
  std::shared_ptr<IslandTopologyFold> isl_ = IslandTopologyFold::create(rt_);
  std::shared_ptr<CapabilityFold> cap_ = CapabilityFold::create(rt_);
  std::shared_ptr<FoldDispatch> res_d_ = std::make_shared<FoldDispatchAdapter<ReservationFoldKind>>(res_);
  FoldRegistry registry_;
  EntityKeypair a_ = EntityKeypair::generate();
  EntityKeypair b_ = EntityKeypair::generate();

  void SetUp() override {
    registry_.register_dispatch(3, res_d_);
    registry_.register_dispatch(4, std::make_shared<FoldDispatchAdapter<IslandFoldKind>>(isl_));
    registry_.register_dispatch(1, std::make_shared<FoldDispatchAdapter<CapabilityFoldKind>>(cap_));
  }

  ReservationEnvelope good(uint64_t gen = 1) {
    return test::envelope<ReservationAnnouncement>(3, a_.node_id(), gen, {7, ReservationState::released()});
  }
  std::vector<uint8_t> frame(const ReservationEnvelope& e) { return encode_envelope(e); }
};

TEST_F(DispatchTest, ChecksInOrderWithTheirTexts) {
  auto bad_len = [&](size_t n) {
    auto e = test::signed_by(a_, good());
    e.signature.resize(n, 1);
    return frame(e);
  };
  auto zero = frame(good());  // placeholder signature
  auto other_node = test::signed_by(a_, [&] {
    auto e = good();
    e.node_id = b_.node_id();
    return e;
  }());
  auto kind4 = test::signed_by(a_, [&] {
    auto e = good();
    e.kind = 4;
    return e;
  }());
  auto gen0 = test::signed_by(a_, good(0));
  std::array<uint8_t, 32> not_a_point{};
  not_a_point[0] = 2;  // y = 2 has no x on the curve
  EntityId bad_key{std::span<const uint8_t, 32>(not_a_point)};

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    EntityId publisher;
    WireErrorKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"truncated", {3, 0}, a_.entity_id(), WireErrorKind::Decode,
       "wire decode failed: Hit the end of buffer, expected more data"},
      {"63-byte signature", bad_len(63), a_.entity_id(), WireErrorKind::SignatureLength,
       "signature length 63 != expected 64"},
      {"65-byte signature", bad_len(65), a_.entity_id(), WireErrorKind::SignatureLength,
       "signature length 65 != expected 64"},
      {"all-zero signature", zero, a_.entity_id(), WireErrorKind::PlaceholderSignature,
       "placeholder (all-zero) signature reached the dispatch path"},
      {"wrong peer", frame(test::signed_by(a_, good())), b_.entity_id(), WireErrorKind::SignatureInvalid,
       "signature verification failed"},
      {"key not a point", frame(test::signed_by(a_, good())), bad_key, WireErrorKind::InvalidPublisherKey,
       "publisher public key bytes are not a valid Ed25519 point"},
      {"node id of another key", frame(other_node), a_.entity_id(), WireErrorKind::NodeIdMismatch,
       "envelope node_id " + std::to_string(b_.node_id()) + " does not match publisher node_id " +
           std::to_string(a_.node_id())},
      {"kind 4 to the kind-3 dispatcher", frame(kind4), a_.entity_id(), WireErrorKind::KindMismatch,
       "envelope kind 0x0004 does not match expected 0x0003"},
      {"generation 0", frame(gen0), a_.entity_id(), WireErrorKind::ApplyRejected,
       "apply rejected: invalid generation 0 from publisher " + std::to_string(a_.node_id())},
  };
  for (const auto& c : cases) {
    auto r = res_d_->dispatch(c.bytes, c.publisher);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().to_string(), c.text) << c.name;
  }
  auto st = res_d_->stats();
  EXPECT_EQ(st.live, 0u);
  EXPECT_EQ(st.unchanged, 1u);  // only generation 0 reached apply
  EXPECT_EQ(st.applied, 1u);

  // A sender that signs a non-minimal varint is refused: the receiver
  // verifies over the canonical re-encoding.
  auto canon_sign = to_sign(good());
  std::vector<uint8_t> longer = {canon_sign[0], 0x80, 0x00};
  longer.insert(longer.end(), canon_sign.begin() + 2, canon_sign.end());
  auto sig = a_.sign(longer);
  longer.push_back(0x40);
  longer.insert(longer.end(), sig.begin(), sig.end());
  auto r = res_d_->dispatch(longer, a_.entity_id());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, WireErrorKind::SignatureInvalid);

  // Extra bytes after the signature are ignored.
  auto canon = frame(test::signed_by(a_, good()));
  canon.push_back(0xee);

  auto ok = res_d_->dispatch(canon, a_.entity_id());
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, ApplyOutcome::Inserted);
}

std::string fmt_node_mismatch_impl(uint64_t got, uint64_t want) {
  return "envelope node_id " + std::to_string(got) + " does not match publisher node_id " + std::to_string(want);
}

TEST_F(DispatchTest, NodeIdMismatchNamesEnvelopeThenDerived) {
  auto e = test::signed_by(a_, [&] {
    auto x = good();
    x.node_id = 42;
    return x;
  }());
  auto r = res_d_->dispatch(frame(e), a_.entity_id());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), fmt_node_mismatch_impl(42, a_.node_id()));
}

TEST_F(DispatchTest, RouterPeeksTheKind) {
  auto missing = registry_.try_route(std::vector<uint8_t>{0x80, 0x80}, a_.entity_id());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, FoldRouteErrorKind::MissingKind);
  EXPECT_EQ(registry_.try_route(std::vector<uint8_t>{}, a_.entity_id()).error().kind, FoldRouteErrorKind::MissingKind);
  EXPECT_EQ(registry_.try_route(std::vector<uint8_t>{0x80, 0x80, 0x04}, a_.entity_id()).error().kind,
            FoldRouteErrorKind::MissingKind);
  auto unknown = registry_.try_route(std::vector<uint8_t>{0x02, 0x00}, a_.entity_id());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, FoldRouteErrorKind::UnknownKind);
  EXPECT_EQ(unknown.error().unknown, 2);
  EXPECT_EQ(registry_.try_route(std::vector<uint8_t>{0xff, 0xff, 0x03}, a_.entity_id()).error().unknown, 65535);

  // A reservation payload labelled kind 4 goes to the island dispatcher,
  // which reads it as an island record and fails.
  auto kind4 = test::signed_by(a_, [&] {
    auto e = good();
    e.kind = 4;
    return e;
  }());
  auto r = registry_.try_route(frame(kind4), a_.entity_id());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FoldRouteErrorKind::Wire);

  auto ok = registry_.try_route(frame(test::signed_by(a_, good())), a_.entity_id());
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, ApplyOutcome::Inserted);
  EXPECT_EQ(holder_of(*res_, 7), std::nullopt);

  auto stats = registry_.stats();
  ASSERT_EQ(stats.size(), 3u);
  for (const auto& s : stats) {
    if (s.kind == 3) {
      EXPECT_EQ(s.name, "fold:res:");
      EXPECT_EQ(s.live, 1u);
      EXPECT_EQ(s.queries, 1u);
    } else {
      EXPECT_EQ(s.name, s.kind == 1 ? "fold:cap:" : "fold:island:");
      EXPECT_FALSE(s.audit_sink);
    }
  }
}

}  // namespace
}  // namespace zav::zura
