#include <cmath>
#include <cstdio>
#include <map>
#include <random>

#include "fold_test_util.h"
#include "zura/fold/wire.h"

namespace zav::zura {
namespace {

using test::hex;

std::vector<uint8_t> unhex(std::string_view s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

ReservationEnvelope example_reservation() {
  return test::envelope<ReservationAnnouncement>(3, 4660, 5, {7, ReservationState::released()});
}

CapabilityMembership full_membership() {
  CapabilityMembership m;
  m.member_id = 0;
  m.tags = {"hardware.gpu", "software.model.0.id=llama", "scope:region:eu-west", "h\u00e9"};
  m.hardware = HardwareSummary{"nvidia", 1, 64, 24};
  m.state = NodeState::Faulty;
  m.region = "eu-west";
  m.aux_id = 300;
  m.reflex_addr = base::SocketAddr::v4({10, 0, 0, 2}, 9000);
  m.allowed_nodes = {1, UINT64_MAX};
  behavior::SubnetId sn;
  for (int i = 0; i < 16; ++i) sn.bytes[i] = static_cast<uint8_t>(i);
  GroupId g;
  for (int i = 0; i < 32; ++i) g.bytes[i] = static_cast<uint8_t>(32 + i);
  m.allowed_subnets = {sn};
  m.allowed_groups = {g};
  m.metadata = {{"b", "2"}, {"a", "1"}};
  return m;
}

// The same cases the Python oracle builds, by name.
std::map<std::string, std::vector<uint8_t>> our_cases() {
  std::map<std::string, std::vector<uint8_t>> c;
  c["res_released"] = to_sign(example_reservation());
  {
    auto e = test::envelope<ReservationAnnouncement>(
        3, UINT64_MAX, uint64_t{1} << 63, {uint64_t{1} << 40, ReservationState::held(99, 1'700'000'000'123'456)}, 30);
    e.timestamp_us = 0;
    c["res_held"] = to_sign(e);
  }
  {
    auto e = test::envelope<ReservationAnnouncement>(3, 1, 1, {0, ReservationState::pinned(5, UINT64_MAX)}, 0);
    e.timestamp_us = 1;
    c["res_pinned"] = to_sign(e);
  }
  {
    auto e = test::envelope<IslandRecord>(4, 4660, 2, {9, {0, 1, 300}, 4660, {"gpu", "model:ab"}, 0.5f, 1500},
                                          UINT32_MAX);
    e.timestamp_us = 17;
    c["island"] = to_sign(e);
  }
  {
    auto e = test::envelope<CapabilityMembership>(1, 123456789, 77, full_membership(), 60);
    e.timestamp_us = 1'234'567;
    c["cap_full"] = to_sign(e);
  }
  {
    CapabilityMembership m;
    m.member_id = 16384;
    m.hardware = HardwareSummary{};
    std::array<uint8_t, 16> ip{0x20, 0x01, 0x0d, 0xb8};
    ip[15] = 1;
    m.reflex_addr = base::SocketAddr::v6(ip, 65535);
    auto e = test::envelope<CapabilityMembership>(1, 5, 1, m);
    e.timestamp_us = 0;
    c["cap_v6_empty"] = to_sign(e);
  }
  return c;
}

TEST(FoldWire, GoldenBytesFromTheFormatExamples) {
  EXPECT_EQ(hex(to_sign(example_reservation())), "0300b424058080f9c0c1c4820300000700");
  auto env = example_reservation();
  env.signature.assign(64, 0xab);
  auto bytes = encode_envelope(env);
  ASSERT_EQ(bytes.size(), 82u);
  EXPECT_EQ(bytes[17], 0x40);

  IslandRecord rec{9, {0, 1}, 4660, {"gpu"}, 0.5f, 1500};
  EXPECT_EQ(hex(encode_payload_bytes(rec)), "09020001b42401036770750000003fdc0b");

  std::vector<uint8_t> out;
  base::compact::Writer w(out);
  // As the membership carries it: an optional.
  w.option(std::optional(base::SocketAddr::v4({10, 0, 0, 2}, 9000)), encode_socket_addr);
  EXPECT_EQ(hex(out), "01000a000002a846");
}

TEST(FoldWire, SigningBytesMatchTheIndependentEncoder) {
  const std::string script = std::string(ZAV_SOURCE_DIR) + "/tests/zura/fold/fold_wire_oracle.py";
  FILE* p = popen(("/usr/bin/python3 " + script).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::map<std::string, std::string> theirs;
  char name[64];
  static char data[8192];
  while (std::fscanf(p, "%63s %8191s", name, data) == 2) theirs[name] = data;
  ASSERT_EQ(pclose(p), 0);
  auto ours = our_cases();
  ASSERT_EQ(theirs.size(), ours.size());
  for (const auto& [n, bytes] : ours) EXPECT_EQ(hex(bytes), theirs[n]) << n;
}

TEST(FoldWire, RoundTripReproducesCanonicalBytes) {
  auto e = test::envelope<CapabilityMembership>(1, 123456789, 77, full_membership(), 60);
  e.signature.assign(64, 7);
  auto bytes = encode_envelope(e);
  auto d = decode_envelope<CapabilityMembership>(bytes);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(*d, e);
  EXPECT_EQ(encode_envelope(*d), bytes);

  // Trailing bytes are ignored.
  bytes.push_back(0x99);
  auto t = decode_envelope<CapabilityMembership>(bytes);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, e);

  IslandRecord nan_rec{1, {}, 2, {}, std::nanf(""), 0};
  auto ie = test::envelope<IslandRecord>(4, 2, 1, nan_rec);
  auto id = decode_envelope<IslandRecord>(encode_envelope(ie));
  ASSERT_TRUE(id);
  EXPECT_TRUE(std::isnan(id->payload.load));
}

TEST(FoldWire, NonMinimalVarintDecodesButDoesNotReencodeTheSame) {
  // node_id 5 written as 85 00.
  auto bytes = unhex("0300850005000000070040");
  bytes.resize(bytes.size() + 64, 1);
  auto d = decode_envelope<ReservationAnnouncement>(bytes);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->node_id, 5u);
  auto canon = to_sign(*d);
  EXPECT_NE(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 11), canon);
}

struct Fault {
  const char* name;
  const char* hex;
  base::CompactErrorKind kind;
};

TEST(FoldWire, DecodeFaults) {
  // Kind 3 unless said otherwise; the signature is left out where the
  // fault comes first.
  const Fault faults[] = {
      {"empty", "", base::CompactErrorKind::UnexpectedEnd},
      {"kind third byte too big", "808004", base::CompactErrorKind::BadVarint},
      {"ttl tag 2", "030001010102", base::CompactErrorKind::BadOption},
      {"reservation state 3", "03000101010000070300", base::CompactErrorKind::InvalidValue},
      {"cut in holder", "030001010100000701", base::CompactErrorKind::UnexpectedEnd},
      {"signature cut", "030001010100000700400102", base::CompactErrorKind::UnexpectedEnd},
      {"u64 eleventh byte", "0300ffffffffffffffffff02", base::CompactErrorKind::BadVarint},
  };
  for (const auto& f : faults) {
    auto d = decode_envelope<ReservationAnnouncement>(unhex(f.hex));
    ASSERT_FALSE(d) << f.name;
    EXPECT_EQ(d.error().kind, f.kind) << f.name;
  }
  // Membership: NodeState 4, invalid UTF-8 in a tag, socket family 2.
  const Fault cap_faults[] = {
      {"node state 4", "01000101010000" "00" "00" "00" "04", base::CompactErrorKind::InvalidValue},
      {"bad utf8", "01000101010000" "00" "01" "01ff", base::CompactErrorKind::InvalidUtf8},
      {"socket family 2", "01000101010000" "00" "00" "00" "00" "00" "00" "0102", base::CompactErrorKind::InvalidValue},
  };
  for (const auto& f : cap_faults) {
    auto d = decode_envelope<CapabilityMembership>(unhex(f.hex));
    ASSERT_FALSE(d) << f.name;
    EXPECT_EQ(d.error().kind, f.kind) << f.name;
  }
  // 63- and 65-byte signatures decode; the dispatch refuses them by length.
  for (size_t n : {63u, 65u}) {
    auto e = example_reservation();
    e.signature.assign(n, 1);
    auto d = decode_envelope<ReservationAnnouncement>(encode_envelope(e));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->signature.size(), n);
  }
}

TEST(FoldWire, HostileInputNeverReadsPastTheEnd) {
  const uint32_t seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  auto e = test::envelope<CapabilityMembership>(1, 123456789, 77, full_membership(), 60);
  e.signature.assign(64, 3);
  const auto base = encode_envelope(e);
  for (int i = 0; i < 20000; ++i) {
    auto b = base;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < edits; ++k) {
      switch (rng() % 3) {
        case 0: b[rng() % b.size()] = static_cast<uint8_t>(rng()); break;
        case 1: b.resize(rng() % (b.size() + 1)); break;
        default: b.insert(b.begin() + static_cast<ptrdiff_t>(rng() % (b.size() + 1)), static_cast<uint8_t>(rng())); break;
      }
      if (b.empty()) break;
    }
    auto d = decode_envelope<CapabilityMembership>(b);
    if (d) (void)encode_envelope(*d);
    (void)decode_envelope<IslandRecord>(b);
    (void)decode_envelope<ReservationAnnouncement>(b);
  }
}

}  // namespace
}  // namespace zav::zura
