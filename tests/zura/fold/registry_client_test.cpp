#include "zura/fold/registry_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "base/clock.h"
#include "fold_test_util.h"
#include "rt/task.h"
#include "zura/fold/unary_caller_fake.h"

namespace zav::zura {
namespace {

using Bytes = std::vector<uint8_t>;
using K = base::CompactErrorKind;

// Spawned: group "g", fingerprint 0..6,255, subnet 5, kinds [1, 300], one
// healthy replica (generation 2, no diagnostic, on node 7) and one unhealthy
// (generation 3, diagnostic "x\"", not placed).
const Bytes kGroup = {0x01, 'g', 0, 1, 2, 3, 4, 5, 6, 0xff, 0x05, 0x02, 0x01, 0xac, 0x02,
                      0x02, 0x02, 0x01, 0x00, 0x01, 0x07, 0x03, 0x00, 0x01, 0x02, 'x', '"', 0x00};

RegistryGroupSummary group() {
  RegistryGroupSummary g;
  g.name = "g";
  g.group_seed_fingerprint.bytes = {0, 1, 2, 3, 4, 5, 6, 255};
  g.source_subnet = 5;
  g.fold_kinds = {1, 300};
  RegistryReplicaSummary a;
  a.generation = 2;
  a.healthy = true;
  a.placement_node_id = 7;
  RegistryReplicaSummary b;
  b.generation = 3;
  b.diagnostic = "x\"";
  g.replicas = {a, b};
  return g;
}

Bytes with_prefix(std::initializer_list<uint8_t> prefix, const Bytes& rest) {
  Bytes out(prefix);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

const std::string kGroupDebug =
    "RegistryGroupSummary { name: \"g\", group_seed_fingerprint: SeedFingerprint([0, 1, 2, 3, 4, 5, 6, 255]), "
    "source_subnet: SubnetId(5), fold_kinds: [1, 300], replicas: [RegistryReplicaSummary { generation: 2, "
    "healthy: true, diagnostic: None, placement_node_id: Some(7) }, RegistryReplicaSummary { generation: 3, "
    "healthy: false, diagnostic: Some(\"x\\\"\"), placement_node_id: None }] }";

TEST(RegistryWire, RequestBytes) {
  EXPECT_EQ(encode_registry_request(registry::List{}), (Bytes{0x00}));
  EXPECT_EQ(encode_registry_request(registry::Unregister{"g1"}), (Bytes{0x02, 0x02, 0x67, 0x31}));
  EXPECT_EQ(encode_registry_request(registry::Spawn{"t", "g", 3}), (Bytes{0x01, 0x01, 0x74, 0x01, 0x67, 0x03}));
  EXPECT_EQ(encode_registry_request(registry::Scale{"t", "g", 3}), (Bytes{0x03, 0x01, 0x74, 0x01, 0x67, 0x03}));
}

TEST(RegistryWire, ResponsesAndTheirDebugForm) {
  struct Case { Bytes body; std::string debug; };
  const Case cases[] = {
      {{0x00, 0x00}, "Groups([])"},
      {with_prefix({0x00, 0x01}, kGroup), "Groups([" + kGroupDebug + "])"},
      {with_prefix({0x01}, kGroup), "Spawned(" + kGroupDebug + ")"},
      {with_prefix({0x03}, kGroup), "Scaled(" + kGroupDebug + ")"},
      {{0x02, 0x01}, "Unregistered { existed: true }"},
      {{0x02, 0x00, 0x77}, "Unregistered { existed: false }"},  // trailing bytes ignored
      {{0x04, 0x08}, "Error(Unauthorized)"},
      {{0x04, 0x04}, "Error(SpawnNotSupported)"},
      {{0x04, 0x07}, "Error(ScaleNotSupported)"},
      {{0x04, 0x00, 0x02, 'n', 'o'}, "Error(DecodeFailed(\"no\"))"},
      {{0x04, 0x05, 0x01, 'q'}, "Error(UnknownGroup(\"q\"))"},
  };
  for (const Case& c : cases) {
    auto r = decode_registry_response(c.body);
    ASSERT_TRUE(r) << test::hex(c.body) << ": " << r.error().to_string();
    EXPECT_EQ(debug_string(*r), c.debug);
  }
  auto spawned = decode_registry_response(with_prefix({0x01}, kGroup));
  EXPECT_EQ(std::get<registry::Spawned>(*spawned).group, group());
}

TEST(RegistryWire, MalformedResponses) {
  Bytes bad_option = with_prefix({0x01}, kGroup);
  bad_option[bad_option.size() - 5] = 0x02;  // the second replica's diagnostic option byte
  Bytes cut = with_prefix({0x01}, kGroup);
  cut.pop_back();
  struct Case { Bytes body; K kind; };
  const Case cases[] = {
      {{}, K::UnexpectedEnd},
      {{0x05}, K::InvalidValue},
      {{0x04, 0x09}, K::InvalidValue},
      {{0x02, 0x02}, K::BadBool},
      {{0x00, 0x01, 0x02, 0xff, 0xfe}, K::InvalidUtf8},
      {bad_option, K::BadOption},
      {cut, K::UnexpectedEnd},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, K::BadVarint},
  };
  for (const Case& c : cases) {
    auto r = decode_registry_response(c.body);
    ASSERT_FALSE(r) << test::hex(c.body);
    EXPECT_EQ(r.error().kind, c.kind) << test::hex(c.body);
  }
}

TEST(RegistryWire, HostileInputNeverReadsOutOfBounds) {
  const uint32_t seed = 0x5eed0114;
  std::mt19937 rng(seed);
  const Bytes seeds[] = {with_prefix({0x00, 0x01}, kGroup), with_prefix({0x01}, kGroup), {0x04, 0x00, 0x01, 'n'}};
  for (int i = 0; i < 20000; ++i) {
    Bytes b = seeds[rng() % 3];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 3) {
        case 0: if (!b.empty()) b[rng() % b.size()] = static_cast<uint8_t>(rng()); break;
        case 1: if (!b.empty()) b.resize(rng() % b.size()); break;
        default: b.push_back(static_cast<uint8_t>(rng())); break;
      }
    }
    auto r = decode_registry_response(b);
    if (r) (void)debug_string(*r);
  }
  SUCCEED() << "seed " << seed;
}

TEST(SeedFingerprint, Hex) {
  SeedFingerprint f;
  f.bytes = {0, 1, 2, 3, 4, 5, 6, 255};
  EXPECT_EQ(f.to_hex(), "00010203040506ff");
  f.bytes = {0x0a, 0, 0, 0, 0, 0, 0, 0xa0};
  EXPECT_EQ(f.to_hex(), "0a000000000000a0");
}

class RegistryClientTest : public ::testing::Test {
 protected:
  template <class T>
  T run(rt::Task<T> task) {
    auto r = rt::block_on(rt_, std::move(task));
    EXPECT_TRUE(r);
    return std::move(*r);
  }

  base::ManualClock clock_{std::chrono::seconds(1'700'000'000)};
  base::ClockOverride guard_{clock_};
  std::shared_ptr<FakeUnaryCaller> mesh_ = std::make_shared<FakeUnaryCaller>(&clock_);
  RegistryClient client_{mesh_};
  std::shared_ptr<rt::Runtime> rt_ = test::small_runtime();
};

TEST_F(RegistryClientTest, OperationsSendTheirRequestAndAcceptTheirResponse) {
  mesh_->push_body({0x00, 0x00});
  mesh_->push_body(with_prefix({0x01}, kGroup));
  mesh_->push_body({0x02, 0x01});
  mesh_->push_body({0x02, 0x00});
  const base::MonoTime start = base::mono_now();

  auto listed = run(client_.list(11));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  auto spawned = run(client_.spawn(11, "t", "g", 3));
  ASSERT_TRUE(spawned);
  EXPECT_EQ(*spawned, group());
  EXPECT_EQ(run(client_.unregister(11, "g1")), true);
  EXPECT_EQ(run(client_.unregister(11, "g1")), false);

  auto calls = mesh_->calls();
  ASSERT_EQ(calls.size(), 4u);
  const Bytes bodies[] = {{0x00}, {0x01, 0x01, 0x74, 0x01, 0x67, 0x03}, {0x02, 0x02, 0x67, 0x31}, {0x02, 0x02, 0x67, 0x31}};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].target, 11u);
    EXPECT_EQ(calls[i].service, "aggregator.registry");
    EXPECT_EQ(calls[i].body, bodies[i]);
    EXPECT_EQ(calls[i].deadline, start + std::chrono::seconds(3));
  }
}

TEST_F(RegistryClientTest, UnexpectedAndMalformedReplies) {
  mesh_->push_body({0x00, 0x00});
  auto spawned = run(client_.spawn(1, "t", "g", 1));
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().kind, RegistryClientErrorKind::Codec);
  EXPECT_EQ(spawned.error().codec, "unexpected response for Spawn: Groups([])");

  mesh_->push_body({0x02, 0x01});
  auto listed = run(client_.list(1));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().codec, "unexpected response for List: Unregistered { existed: true }");

  mesh_->push_body(with_prefix({0x03}, kGroup));
  auto gone = run(client_.unregister(1, "g"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().codec, "unexpected response for Unregister: Scaled(" + kGroupDebug + ")");

  mesh_->push_body({0x02, 0x02});
  gone = run(client_.unregister(1, "g"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, RegistryClientErrorKind::Codec);
  EXPECT_EQ(gone.error().codec, "Found a bool that wasn't 0 or 1");

  mesh_->push_body({});
  listed = run(client_.list(1));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().codec, "Hit the end of buffer, expected more data");
}

TEST_F(RegistryClientTest, RemoteRefusalsAndTransportErrors) {
  mesh_->push_body({0x04, 0x08});
  auto listed = run(client_.list(1));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind, RegistryClientErrorKind::Remote);
  EXPECT_EQ(listed.error().remote.kind, RegistryRpcError::Kind::Unauthorized);

  mesh_->push_body({0x04, 0x02, 0x03, 'd', 'u', 'p'});
  auto spawned = run(client_.spawn(1, "t", "g", 1));
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().remote, (RegistryRpcError{RegistryRpcError::Kind::DuplicateGroupName, "dup"}));

  mesh_->push_body({0x02, 0x01}, base::Duration::from_millis(3001));
  auto gone = run(client_.unregister(1, "g"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, RegistryClientErrorKind::Transport);
  EXPECT_EQ(gone.error().transport.kind, RpcErrorKind::Timeout);

  mesh_->push_error(RpcError::cancelled());
  listed = run(client_.list(1));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().transport.kind, RpcErrorKind::Cancelled);

  client_.set_deadline(base::Duration::never());
  mesh_->push_body({0x00, 0x00});
  EXPECT_TRUE(run(client_.list(1)));
  EXPECT_EQ(mesh_->calls().back().deadline, base::MonoTime::max());
}

}  // namespace
}  // namespace zav::zura
