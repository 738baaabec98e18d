#include <gtest/gtest.h>

#include <random>

#include "base/aead.h"
#include "base/hex.h"
#include "zura/transport/event_frame.h"
#include "zura/transport/packet_builder.h"
#include "zura/transport/parsed_packet.h"

namespace zav::zura {
namespace {

std::vector<uint8_t> unhex(std::string_view s) { return *base::hex::decode(s); }

std::array<uint8_t, 32> seq_key(uint8_t first) {
  std::array<uint8_t, 32> k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(first + i);
  return k;
}

base::Bytes bytes_of(std::string_view s) { return base::Bytes::copy_from(s); }

const base::SocketAddr kSource = base::SocketAddr::loopback_v4(4242);

// A sender and a receiver of one session, keyed alike.
struct Session {
  std::array<uint8_t, 32> key = seq_key(0);
  uint64_t session_id = 0x0102030405060708;
  SharedCounter counter = new_shared_counter();
  std::unique_ptr<PacketBuilder> tx =
      PacketBuilder::with_shared_counter(key, session_id, 0, counter);
  PacketCipher rx{key, session_id, new_shared_counter()};

  // Opens a datagram the way every receive path does; nullopt if it fails.
  std::optional<std::vector<base::Bytes>> receive(const base::Bytes& datagram) {
    auto p = ParsedPacket::parse(datagram, kSource);
    if (!p) return std::nullopt;
    if (p->payload.size() != p->header.payload_len + kTagSize) return std::nullopt;
    auto plain = rx.open_fresh(p->header.nonce_counter, p->aad(), p->payload);
    if (!plain) return std::nullopt;
    return EventFrame::read_events(*plain, p->header.event_count);
  }
};

TEST(PacketCipher, Rfc8439AeadVector) {
  // RFC 8439 section 2.8.2, through the AEAD the cipher seals with.
  const std::string pt =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  auto key = seq_key(0x80);
  auto nonce = unhex("070000004041424344454647");
  auto aad = unhex("50515253c0c1c2c3c4c5c6c7");
  auto sealed = base::chacha20poly1305_seal(
      key, std::span<const uint8_t, 12>(nonce.data(), 12), aad,
      std::span(reinterpret_cast<const uint8_t*>(pt.data()), pt.size()));
  EXPECT_EQ(base::hex::encode(sealed),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fa"
            "fb69da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4"
            "fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
            "1ae10b594f09e26a7e902ecbd0600691");
}

TEST(PacketCipher, NonceIsPrefixThenCounterLittleEndian) {
  // Prefix 7 comes from session id 7; the counter is the RFC's IV bytes.
  auto key = seq_key(0x80);
  auto counter = new_shared_counter();
  counter->store(0x4746454443424140);
  PacketCipher c(key, 7, counter);
  EXPECT_EQ(c.nonce_prefix(), 7u);
  Aad aad{};
  aad[0] = 0xAB;
  std::vector<uint8_t> buf = {'h', 'i'};
  ASSERT_EQ(*c.seal_in_place(aad, buf, 0), 0x4746454443424140u);
  auto nonce = unhex("070000004041424344454647");
  auto opened = base::chacha20poly1305_open(key, std::span<const uint8_t, 12>(nonce.data(), 12),
                                            aad, buf);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "hi");
  EXPECT_EQ(nonce_prefix_of(0x0102030405060708), 0x01020304u ^ 0x05060708u);
}

TEST(PacketBuilder, GoldenDataPacket) {
  // Expected bytes sealed independently from the header layout.
  Session s;
  std::vector<base::Bytes> events = {bytes_of("hello"), bytes_of("")};
  base::Bytes pkt = s.tx->build(9, 10, events, FLAG_RELIABLE);
  EXPECT_EQ(base::hex::encode(pkt.span()),
            "415a010100000000000000000c0404040000000000000000080706050403020109000000000000000a00"
            "000000000000000000000000000000000000000000000d000200435a75628fed9ad31e3dd9e03ae389fc"
            "2e32e925e3c79275b3bd506d8f");
  auto got = s.receive(pkt);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].as_string_view(), "hello");
  EXPECT_TRUE((*got)[1].empty());
}

TEST(PacketBuilder, SizesAndCounters) {
  Session s;
  base::Bytes empty = s.tx->build(1, 0, {}, 0);
  ASSERT_EQ(empty.size(), kHeaderSize + kTagSize);
  auto h = ZavHeader::read(empty.data());
  EXPECT_EQ(h.payload_len, 0);
  EXPECT_EQ(h.event_count, 0);
  EXPECT_EQ(h.nonce_counter, 0u);

  std::vector<base::Bytes> full(MAX_EVENTS_PER_PACKET);
  base::Bytes big = s.tx->build(1, 1, full, 0);
  EXPECT_EQ(big.size(), kMaxPacket);
  EXPECT_EQ(ZavHeader::read(big.data()).payload_len, kMaxPayload);
  EXPECT_EQ(ZavHeader::read(big.data()).nonce_counter, 1u);
  EXPECT_TRUE(ParsedPacket::parse(big, kSource));
  auto events = s.receive(big);
  ASSERT_TRUE(events);
  EXPECT_EQ(events->size(), MAX_EVENTS_PER_PACKET);

  // A second builder of the session continues the same sequence.
  auto other = PacketBuilder::with_shared_counter(s.key, s.session_id, 0, s.counter);
  EXPECT_EQ(ZavHeader::read(other->build(1, 2, {}, 0).data()).nonce_counter, 2u);
  EXPECT_EQ(ZavHeader::read(s.tx->build_subprotocol(1, 3, {}, 0, 0x0D00).data()).nonce_counter,
            3u);
}

TEST(PacketBuilderDeathTest, ContractViolationsAreFatal) {
  Session s;
  std::vector<base::Bytes> too_many(MAX_EVENTS_PER_PACKET + 1);
  EXPECT_DEATH((void)s.tx->build(1, 0, too_many, 0),
               "FATAL: PacketBuilder::build called with 2028 events; MAX_EVENTS_PER_PACKET is "
               "2027. The batching layer must split before calling build\\(\\).");
  EXPECT_DEATH((void)s.tx->build_subprotocol(1, 0, too_many, 0, 7),
               "FATAL: PacketBuilder::build_subprotocol called with 2028 events; "
               "MAX_EVENTS_PER_PACKET is 2027");
}

TEST(PacketBuilder, HandshakePacket) {
  PacketBuilder b(std::array<uint8_t, 32>{});
  base::Bytes empty = b.build_handshake({});
  std::vector<uint8_t> want(kHeaderSize, 0);
  want[0] = 0x41, want[1] = 0x5A, want[2] = 0x01, want[3] = 0x10;
  EXPECT_EQ(empty.to_vec(), want);

  std::vector<uint8_t> msg(48, 0xEE);
  base::Bytes pkt = b.build_handshake(msg);
  ASSERT_EQ(pkt.size(), 116u);
  auto p = ParsedPacket::parse(pkt, kSource);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->header.flags, FLAG_HANDSHAKE);
  EXPECT_EQ(p->header.payload_len, 48);
  EXPECT_EQ(p->payload.to_vec(), msg);
  for (size_t i = 4; i < 64; ++i) EXPECT_EQ(pkt[i], 0) << i;
}

TEST(ParsedPacket, RefusesMalformedHeaders) {
  Session s;
  std::vector<uint8_t> good = s.tx->build(1, 0, {}, 0).to_vec();
  auto with = [&](size_t off, std::vector<uint8_t> bytes) {
    auto d = good;
    std::copy(bytes.begin(), bytes.end(), d.begin() + static_cast<ptrdiff_t>(off));
    return d;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"67 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 67), false},
      {"exactly a header", std::vector<uint8_t>(good.begin(), good.begin() + 68), true},
      {"byte-swapped magic", with(0, {0x5A, 0x41}), false},
      {"version 2", with(2, {2}), false},
      {"payload_len 8109", with(64, {0xAD, 0x1F}), false},
      {"event_count 2028", with(66, {0xEC, 0x07}), false},
      {"payload_len 8108 and event_count 2027", with(64, {0xAC, 0x1F, 0xEB, 0x07}), true},
  };
  for (const auto& c : cases) {
    auto p = ParsedPacket::parse(base::Bytes::copy_from(c.datagram), kSource);
    EXPECT_EQ(p.has_value(), c.accepted) << c.name;
    if (p) {
      EXPECT_EQ(p->source, kSource);
      EXPECT_EQ(p->payload.size(), c.datagram.size() - kHeaderSize);
    }
  }
}

TEST(EventFrame, LenientReader) {
  // Frames of lengths 5, 0 and 2.
  std::vector<uint8_t> frames = {5, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 0, 0, 0, 0, 2, 0, 0, 0, 'x', 'y'};
  auto payload = base::Bytes::copy_from(frames);
  auto sizes = [](const std::vector<base::Bytes>& ev) {
    std::vector<size_t> out;
    for (auto& e : ev) out.push_back(e.size());
    return out;
  };
  EXPECT_EQ(sizes(EventFrame::read_events(payload, 3)), (std::vector<size_t>{5, 0, 2}));
  EXPECT_EQ(sizes(EventFrame::read_events(payload, 5)), (std::vector<size_t>{5, 0, 2}));
  EXPECT_EQ(sizes(EventFrame::read_events(payload, 1)), (std::vector<size_t>{5}));
  EXPECT_TRUE(EventFrame::read_events(payload, 0).empty());
  auto ev = EventFrame::read_events(payload, 3);
  EXPECT_EQ(ev[0].as_string_view(), "abcde");
  EXPECT_EQ(ev[0].data(), payload.data() + 4) << "events are views into the payload";

  std::vector<uint8_t> overlong = {1, 0, 0, 0, 'a', 9, 0, 0, 0, 'b', 'c'};
  EXPECT_EQ(sizes(EventFrame::read_events(base::Bytes::copy_from(overlong), 4)),
            (std::vector<size_t>{1}));
  std::vector<uint8_t> short_len = {1, 0, 0, 0, 'a', 9, 0};
  EXPECT_EQ(sizes(EventFrame::read_events(base::Bytes::copy_from(short_len), 4)),
            (std::vector<size_t>{1}));
}

TEST(PacketCipher, OpenFailuresLeaveTheWindowAlone) {
  Session s;
  base::Bytes pkt = s.tx->build(1, 0, std::vector<base::Bytes>{bytes_of("abc")}, 0);
  auto p = ParsedPacket::parse(pkt, kSource);
  ASSERT_TRUE(p);
  auto short_payload = p->payload.slice(0, 15);
  EXPECT_EQ(s.rx.decrypt_to_bytes(0, p->aad(), short_payload).error().to_string(),
            "decryption error: buffer too small");
  // A forged packet claiming counter 0 fails and must not burn the counter.
  auto forged = pkt.to_vec();
  forged.back() ^= 1;
  EXPECT_FALSE(s.receive(base::Bytes::copy_from(forged)));
  auto p2 = ParsedPacket::parse(base::Bytes::copy_from(forged), kSource);
  EXPECT_EQ(s.rx.decrypt_to_bytes(0, p2->aad(), p2->payload).error().to_string(),
            "decryption error: decryption failed");
  EXPECT_TRUE(s.receive(pkt));
  EXPECT_FALSE(s.receive(pkt)) << "a replay is refused";

  // A tag alone opens to an empty plaintext.
  std::vector<uint8_t> hb;
  Aad aad{};
  uint64_t c = *s.tx->cipher().seal_in_place(aad, hb, 0);
  ASSERT_EQ(hb.size(), kTagSize);
  auto plain = s.rx.decrypt_to_bytes(c, aad, base::Bytes::copy_from(hb));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->empty());
}

TEST(PacketCipher, SharedBufferIsOpenedInACopyOwnedOneInPlace) {
  Session s;
  base::Bytes pkt = s.tx->build(1, 0, std::vector<base::Bytes>{bytes_of("secret")}, 0);
  auto p = ParsedPacket::parse(pkt, kSource);
  const auto before = pkt.to_vec();
  auto plain = s.rx.decrypt_to_bytes(0, p->aad(), p->payload);
  ASSERT_TRUE(plain);
  EXPECT_EQ(pkt.to_vec(), before) << "the other holder's bytes are unchanged";

  base::BytesMut owned;
  owned.append(p->payload.span());
  const uint8_t* where = owned.data();
  auto in_place = s.rx.decrypt_to_bytes(0, p->aad(), std::move(owned));
  ASSERT_TRUE(in_place);
  EXPECT_EQ(in_place->data(), where);
  EXPECT_EQ(*in_place, *plain);
  EXPECT_EQ(EventFrame::read_events(*in_place, 1)[0].as_string_view(), "secret");
}

// Flip every bit position of every header, payload and tag byte of a sealed
// packet: only header byte 6 (outside authentication) and bytes 12..15 (the
// receiver uses its own nonce prefix) may still open.
TEST(PacketCipher, FlipSweep) {
  std::vector<base::Bytes> events = {bytes_of("first event"), bytes_of("second")};
  Session probe;
  const std::vector<uint8_t> pkt = probe.tx->build(77, 5, events, FLAG_RELIABLE).to_vec();
  for (size_t i = 0; i < pkt.size(); ++i) {
    for (uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}}) {
      Session s;  // a fresh window each time, so only authentication decides
      auto d = pkt;
      d[i] ^= mask;
      const bool may_open = i == 6 || (i >= 12 && i < 16);
      auto got = s.receive(base::Bytes::copy_from(d));
      EXPECT_EQ(got.has_value(), may_open) << "byte " << i << " mask " << int(mask);
      if (got) {
        ASSERT_EQ(got->size(), 2u);
        EXPECT_EQ((*got)[0].as_string_view(), "first event");
      }
    }
  }
}

}  // namespace
}  // namespace zav::zura
