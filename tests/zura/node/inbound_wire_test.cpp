// Byte rules of inbound datagrams: classification, the forwarder's header
// rewrite, the pingwave and keepalive layouts, and the checks of service
// frames.
#include <gtest/gtest.h>

#include <vector>

#include "base/byte_io.h"
#include "zura/node/inbound/service_frames.h"
#include "zura/node/inbound/wire.h"

namespace zav::zura::inbound {
namespace {

std::vector<uint8_t> datagram(size_t len, uint16_t word, int byte63 = -1) {
  std::vector<uint8_t> d(len, 0);
  if (len >= 2) base::store_le<uint16_t>(d.data(), word);
  if (byte63 >= 0 && len > 63) d[63] = static_cast<uint8_t>(byte63);
  return d;
}

TEST(InboundWire, ClassificationTable) {
  struct Row {
    size_t len;
    uint16_t word;
    int byte63;
    DatagramKind kind;
  } rows[] = {
      {0, 0, -1, DatagramKind::Drop},
      {1, 0, -1, DatagramKind::Drop},
      {2, 0x5A41, -1, DatagramKind::MeshPacket},  // too short for a header: the parser refuses it
      {68, 0x5A41, -1, DatagramKind::MeshPacket},
      {72, 0x5A41, 0, DatagramKind::MeshPacket},  // the mesh magic wins over the pingwave rule
      {72, 0x5452, 2, DatagramKind::Pingwave},
      {72, 0x5452, 7, DatagramKind::Relayed},     // then refused as shorter than 86
      {72, 0x1234, 3, DatagramKind::Pingwave},
      {72, 0x1234, 4, DatagramKind::Drop},
      {72, 0x4850, 0, DatagramKind::Pingwave},
      {14, 0x4850, -1, DatagramKind::PunchKeepalive},
      {14, 0x5A41, -1, DatagramKind::MeshPacket},
      {14, 0x5248, -1, DatagramKind::ProtectedHop},
      {15, 0x4850, -1, DatagramKind::Drop},
      {86, 0x5452, -1, DatagramKind::Relayed},
      {52, 0x5248, -1, DatagramKind::ProtectedHop},
      {200, 0xFFFF, -1, DatagramKind::Drop},
  };
  for (const auto& r : rows) {
    auto d = datagram(r.len, r.word, r.byte63);
    EXPECT_EQ(classify_datagram(d), r.kind) << "len " << r.len << " word " << std::hex << r.word << " byte63 "
                                            << std::dec << r.byte63;
  }
}

TEST(InboundWire, ForwardRewrite) {
  struct Row {
    uint8_t ttl, hops, flags;
    uint8_t want_ttl, want_hops, want_flags;
  } rows[] = {
      {1, 0, 0x00, 0, 1, 0x00},
      {16, 3, 0xF3, 15, 4, 0x03},
      {5, 255, 0x0F, 4, 255, 0x0F},
  };
  for (const auto& r : rows) {
    std::array<uint8_t, kRoutingHeaderSize> h{};
    base::store_le<uint16_t>(h.data(), kRelayedMagic);
    h[2] = r.ttl;
    h[3] = r.hops;
    h[4] = r.flags;
    h[5] = 0xA5;
    for (size_t i = 6; i < h.size(); ++i) h[i] = static_cast<uint8_t>(i);
    auto before = h;
    rewrite_for_forward(h);
    EXPECT_EQ(h[2], r.want_ttl);
    EXPECT_EQ(h[3], r.want_hops);
    EXPECT_EQ(h[4], r.want_flags);
    EXPECT_EQ(h[5], 0xA5);
    EXPECT_TRUE(std::equal(h.begin() + 6, h.end(), before.begin() + 6));
  }
}

TEST(InboundWire, PingwaveLayoutIsByteExact) {
  Pingwave pw;
  pw.origin = key_of_node_id(0x0807060504030201);
  pw.sequence = 0x1112131415161718;
  pw.hop_budget = 3;
  pw.hop_count = 9;
  pw.timestamp_us = 0x2122232425262728;
  pw.capability_hash = 0x3132333435363738;
  pw.capability_version = 0x41424344;
  pw.reserved = 0x55;
  pw.health = 2;
  pw.primary = PrimaryCapabilities{.has_gpu = true, .model_count = 7, .memory_class = 5, .reserved0 = 0, .reserved1 = 0};
  const auto w = encode_pingwave(pw);
  const uint8_t want_head[] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(std::equal(std::begin(want_head), std::end(want_head), w.begin()));
  EXPECT_TRUE(std::all_of(w.begin() + 8, w.begin() + 32, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(base::load_le<uint64_t>(w.data() + 32), pw.sequence);
  EXPECT_EQ(w[40], 3);
  EXPECT_EQ(w[41], 9);
  EXPECT_EQ(base::load_le<uint64_t>(w.data() + 42), pw.timestamp_us);
  EXPECT_EQ(base::load_le<uint64_t>(w.data() + 50), pw.capability_hash);
  EXPECT_EQ(base::load_le<uint32_t>(w.data() + 58), pw.capability_version);
  EXPECT_EQ(w[62], 0x55);
  EXPECT_EQ(w[63], 2);
  EXPECT_EQ(w[64], 1);                                    // bits 56-63: the GPU flag
  EXPECT_EQ(w[65], 7);                                    // bits 32-39
  EXPECT_EQ(base::load_le<uint16_t>(w.data() + 66), 5);   // bits 40-55
  EXPECT_EQ(base::load_le<uint32_t>(w.data() + 68), 0u);  // bits 0-31
  EXPECT_EQ(decode_pingwave(w), pw);

  // Any non-zero flag byte reads as set; other lengths are no pingwave.
  auto odd = w;
  odd[64] = 0x80;
  EXPECT_TRUE(decode_pingwave(odd)->primary.has_gpu);
  EXPECT_FALSE(decode_pingwave(std::span(w.data(), 71)));
}

TEST(InboundWire, Keepalive) {
  std::vector<uint8_t> d(14);
  base::store_le<uint16_t>(d.data(), kKeepaliveMagic);
  base::store_le<uint64_t>(d.data() + 2, 0xDEADBEEF00112233);
  base::store_le<uint32_t>(d.data() + 10, 0x01020304);
  auto ka = decode_keepalive(d);
  ASSERT_TRUE(ka);
  EXPECT_EQ(ka->sender_node_id, 0xDEADBEEF00112233u);
  EXPECT_EQ(ka->reserved, 0x01020304u);
  d[0] = 0;
  EXPECT_FALSE(decode_keepalive(d));
}

TEST(InboundWire, BlobChunkRequests) {
  std::array<uint8_t, 32> hash;
  for (size_t i = 0; i < 32; ++i) hash[i] = static_cast<uint8_t>(i + 1);
  auto with_variant = [&](std::vector<uint8_t> varint, size_t hash_len = 32) {
    varint.insert(varint.end(), hash.begin(), hash.begin() + hash_len);
    return varint;
  };
  EXPECT_EQ(blob_chunk_request(with_variant({0x00})), hash);
  // Variant 0 written long is still variant 0, up to five bytes.
  EXPECT_EQ(blob_chunk_request(with_variant({0x80, 0x80, 0x80, 0x80, 0x00})), hash);
  EXPECT_FALSE(blob_chunk_request(with_variant({0x01})));
  EXPECT_FALSE(blob_chunk_request(with_variant({0x80, 0x80, 0x80, 0x80, 0x10})));  // fifth byte past 32 bits
  EXPECT_FALSE(blob_chunk_request(with_variant({0x80, 0x80, 0x80, 0x80, 0x80, 0x00})));
  EXPECT_FALSE(blob_chunk_request(with_variant({0x00}, 31)));
  EXPECT_FALSE(blob_chunk_request({}));
}

std::vector<uint8_t> replication(uint8_t type, size_t len) {
  std::vector<uint8_t> m(len, 0);
  base::store_le<uint16_t>(m.data(), 0x0E00);
  m[2] = type;
  return m;
}

TEST(InboundWire, ReplicationAcceptance) {
  EXPECT_TRUE(replication_message_acceptable(replication(0x20, 55)));
  EXPECT_TRUE(replication_message_acceptable(replication(0x20, 56)));
  EXPECT_FALSE(replication_message_acceptable(replication(0x20, 54)));
  auto wrong_lead = replication(0x20, 56);
  wrong_lead[0] = 1;
  EXPECT_FALSE(replication_message_acceptable(wrong_lead));

  EXPECT_TRUE(replication_message_acceptable(replication(0x22, 52)));
  EXPECT_FALSE(replication_message_acceptable(replication(0x22, 51)));
  auto role4 = replication(0x22, 52);
  role4[43] = 4;
  EXPECT_FALSE(replication_message_acceptable(role4));

  // A response with one event of 3 bytes; bytes after it are ignored, as
  // the decoder ignores them, and one byte short is refused.
  auto resp = replication(0x21, 63 + 12 + 3);
  base::store_le<uint32_t>(resp.data() + 59, 1);
  base::store_le<uint32_t>(resp.data() + 63 + 8, 3);
  EXPECT_TRUE(replication_message_acceptable(resp));
  resp.push_back(0);
  EXPECT_TRUE(replication_message_acceptable(resp));
  resp.resize(63 + 12 + 2);
  EXPECT_FALSE(replication_message_acceptable(resp));
  auto huge_count = replication(0x21, 63);
  base::store_le<uint32_t>(huge_count.data() + 59, 0xFFFFFFFF);
  EXPECT_FALSE(replication_message_acceptable(huge_count));

  auto nack = replication(0x23, 62 + 4);
  base::store_le<uint16_t>(nack.data() + 60, 4);
  EXPECT_TRUE(replication_message_acceptable(nack));
  base::store_le<uint16_t>(nack.data() + 60, 3);
  EXPECT_TRUE(replication_message_acceptable(nack));  // trailing bytes ignored
  base::store_le<uint16_t>(nack.data() + 60, 5);
  EXPECT_FALSE(replication_message_acceptable(nack));

  EXPECT_FALSE(replication_message_acceptable(replication(0x24, 60)));
  EXPECT_FALSE(replication_message_acceptable(std::vector<uint8_t>{0x00, 0x0E}));
}

TEST(InboundWire, MigrationAnswerCodec) {
  std::vector<uint8_t> take(9);
  take[0] = kMigrationTakeSnapshot;
  base::store_le<uint64_t>(take.data() + 1, 0xABCDEF);
  EXPECT_EQ(snapshot_request_origin(take), 0xABCDEFu);
  take[0] = kMigrationSnapshotReady;
  EXPECT_EQ(snapshot_request_origin(take), 0xABCDEFu);
  take[0] = 4;  // CutoverNotify
  EXPECT_FALSE(snapshot_request_origin(take));
  EXPECT_FALSE(snapshot_request_origin(std::span(take.data(), 8)));

  const auto failed = encode_migration_failed(0x0102030405060708, kComputeNotSupported);
  const std::vector<uint8_t> want = {6, 8, 7, 6, 5, 4, 3, 2, 1, 2};
  EXPECT_EQ(failed, want);
}

}  // namespace
}  // namespace zav::zura::inbound
