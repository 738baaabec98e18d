#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hex.h"
#include "zura/node/replication_dispatch.h"

namespace zav::zura {
namespace {

using namespace replication;

ChannelId filled_id(uint8_t fill) {
  ChannelId id;
  id.bytes.fill(fill);
  return id;
}

std::vector<uint8_t> bytes_of(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

// Expected digests computed with python3 hashlib.blake2s(name, key=b"gvgna-dvcgafq-oz-b8").
TEST(ReplicationChannelId, MatchesKeyedBlake2s) {
  struct Case {
    std::string name;
    const char* hex;
  };
  const std::vector<Case> cases = {
      {"", "55f9a46963a32e602cce89b5142c4cc19bb3bfddcc34e3a6a87bd751f3c679c0"},
      {"orders", "6c4ff7f6b4f1c29ab9333424e34fc8d672289d2ebe226972d7018e5f8f2933d4"},
      {"ordert", "a09a19d161d8137a33aae4087342006fe15cb7b21f539f30d1cd369b6b8abaa8"},
      {"caf\xC3\xA9/log", "a91dba3b5dc631087611f96861806dcb3048c5f88c63c24c0d3cea2d866bdea1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::hex::encode(ChannelId::from_name(c.name).bytes), c.hex);
  }
}

TEST(ReplicationChannelId, DebugFormListsTheBytesInDecimal) {
  std::string want = "ChannelId([";
  for (int i = 0; i < 32; ++i) want += i ? ", 7" : "7";
  want += "])";
  EXPECT_EQ(debug_string(filled_id(7)), want);
}

TEST(ReplicationDecode, EncodedMessagesReadBack) {
  SyncResponse resp{{SyncEvent{10, base::Bytes::copy_from(std::string_view("abc"))}, SyncEvent{11, base::Bytes()}},
                    filled_id(2), 10, 4, 0xDEADBEEF};
  auto r = SyncResponse::from_bytes(encode(resp));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->channel_id, resp.channel_id);
  EXPECT_EQ(r->from_seq, 10u);
  EXPECT_EQ(r->first_retained_seq, 4u);
  EXPECT_EQ(r->request_id, 0xDEADBEEFu);
  ASSERT_EQ(r->events.size(), 2u);
  EXPECT_EQ(r->events[0].seq, 10u);
  EXPECT_EQ(bytes_of(r->events[0].payload.span()), (std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(r->events[1].payload.size(), 0u);

  SyncNack nack{"since_seq 3 below first retained event", filled_id(5), 3, 9, 77, 2};
  auto n = SyncNack::from_bytes(encode(nack));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->detail, nack.detail);
  EXPECT_EQ(n->channel_id, nack.channel_id);
  EXPECT_EQ(n->since_seq, 3u);
  EXPECT_EQ(n->first_retained_seq, 9u);
  EXPECT_EQ(n->request_id, 77u);
  EXPECT_EQ(n->reason, 2u);

  SyncRequest req{filled_id(6), 100, 262144, 555, 1};
  auto q = decode_sync_request(encode(req));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->since_seq, 100u);
  EXPECT_EQ(q->max_bytes, 262144u);
  EXPECT_EQ(q->request_id, 555u);
  EXPECT_EQ(q->traffic_class, 1u);

  ReplicationHeartbeat hb{filled_id(8), 42, 3, 1234};
  auto h = decode_heartbeat(encode(hb));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->tail_seq, 42u);
  EXPECT_EQ(h->role, 3u);
  EXPECT_EQ(h->sent_at_ms, 1234u);
}

TEST(ReplicationDecode, FixedSizeReadersApplyTheAcceptanceRules) {
  auto req = encode(SyncRequest{filled_id(1), 1, 2, 3, 2});
  auto shortened = [&](size_t n) { return std::vector<uint8_t>(req.begin(), req.begin() + n); };
  auto q55 = decode_sync_request(shortened(55));
  ASSERT_TRUE(q55);
  EXPECT_EQ(q55->traffic_class, 0u);
  EXPECT_FALSE(decode_sync_request(shortened(54)));
  for (uint8_t cls : {0, 1, 2, 3, 255}) {
    auto v = req;
    v[55] = cls;
    v.push_back(0xFF);  // trailing bytes are ignored
    auto q = decode_sync_request(v);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->traffic_class, (cls == 1 || cls == 2) ? cls : 0);
  }
  auto wrong_sub = req;
  wrong_sub[1] = 0x0F;
  EXPECT_FALSE(decode_sync_request(wrong_sub));

  auto hb = encode(ReplicationHeartbeat{filled_id(1), 1, 3, 0});
  EXPECT_TRUE(decode_heartbeat(hb));
  hb[43] = 4;
  EXPECT_FALSE(decode_heartbeat(hb));
  hb[43] = 0;
  EXPECT_FALSE(decode_heartbeat(std::span<const uint8_t>(hb).first(51)));
  EXPECT_FALSE(decode_heartbeat(req));  // type 0x20 is not a heartbeat
}

SyncDecodeError short_by(size_t expected, size_t actual) {
  return SyncDecodeError{SyncDecodeErrorKind::TooShort, expected, actual, 0, 0};
}

TEST(ReplicationDecode, MalformedResponsesAreRefusedWhole) {
  auto empty = encode(SyncResponse{{}, filled_id(1), 5, 0, 1});
  ASSERT_EQ(empty.size(), 63u);
  auto with_tail = empty;
  with_tail.insert(with_tail.end(), {1, 2, 3});
  auto r = SyncResponse::from_bytes(with_tail);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->events.empty());

  auto wrong_type = empty;
  wrong_type[2] = 0x23;
  EXPECT_EQ(SyncResponse::from_bytes(wrong_type).error(),
            (SyncDecodeError{SyncDecodeErrorKind::WrongType, 0, 63, 0x23, 0x21}));
  auto wrong_sub = empty;
  wrong_sub[0] = 0x01;
  EXPECT_EQ(SyncResponse::from_bytes(wrong_sub).error(),
            (SyncDecodeError{SyncDecodeErrorKind::WrongSubprotocol, 0, 63, 0x0E01, 0}));
  EXPECT_EQ(SyncResponse::from_bytes(std::span<const uint8_t>(empty).first(62)).error(), short_by(63, 62));

  // A million claimed entries in 100 bytes: the first fits (25 payload bytes),
  // the second head does not.
  std::vector<uint8_t> huge = empty;
  huge[59] = 0x40;
  huge[60] = 0x42;
  huge[61] = 0x0F;  // 1,000,000
  const uint8_t entry[12] = {1, 0, 0, 0, 0, 0, 0, 0, 25, 0, 0, 0};
  huge.insert(huge.end(), entry, entry + 12);
  huge.resize(100, 0xAB);
  EXPECT_EQ(SyncResponse::from_bytes(huge).error(), short_by(100 + 12, 100));

  // A payload length running past the end: expected saturates at offset + 12 + length.
  auto overlong = empty;
  overlong[59] = 1;
  const uint8_t big[12] = {1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  overlong.insert(overlong.end(), big, big + 12);
  EXPECT_EQ(SyncResponse::from_bytes(overlong).error(), short_by(75 + 0xFFFFFFFFull, 75));
}

TEST(ReplicationDecode, MalformedNacksAreRefused) {
  auto base_nack = encode(SyncNack{"", filled_id(1), 1, 0, 2, 1});
  ASSERT_EQ(base_nack.size(), 62u);
  auto n = SyncNack::from_bytes(base_nack);
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->detail.empty());

  for (uint8_t reason : {0, 5}) {
    auto v = base_nack;
    v[43] = reason;
    EXPECT_EQ(SyncNack::from_bytes(v).error(),
              (SyncDecodeError{SyncDecodeErrorKind::InvalidReason, 0, 62, reason, 0}));
  }
  auto claims_more = base_nack;
  claims_more[60] = 5;
  claims_more.insert(claims_more.end(), {'a', 'b'});
  EXPECT_EQ(SyncNack::from_bytes(claims_more).error(), short_by(67, 64));

  auto bad_utf8 = base_nack;
  bad_utf8[60] = 2;
  bad_utf8.insert(bad_utf8.end(), {0xE2, 0x82});  // a three-byte character cut short
  EXPECT_EQ(SyncNack::from_bytes(bad_utf8).error().kind, SyncDecodeErrorKind::InvalidUtf8);

  EXPECT_EQ(SyncNack::from_bytes(std::span<const uint8_t>(base_nack).first(61)).error(), short_by(62, 61));
}

TEST(ReplicationDecode, CutDetailStillDecodes) {
  std::string euros;
  for (int i = 0; i < 23334; ++i) euros += "\xE2\x82\xAC";
  auto n = SyncNack::from_bytes(encode(SyncNack{euros, filled_id(1), 1, 0, 2, 2}));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->detail.size(), 65535u);
  EXPECT_EQ(n->detail, euros.substr(0, 65535));
}

}  // namespace
}  // namespace zav::zura
