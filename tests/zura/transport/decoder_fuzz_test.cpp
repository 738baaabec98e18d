#include <gtest/gtest.h>

#include <random>

#include "zura/transport/event_frame.h"
#include "zura/transport/noise_handshake.h"
#include "zura/transport/packet_builder.h"
#include "zura/transport/parsed_packet.h"
#include "zura/transport/traversal_msg.h"

namespace zav::zura {
namespace {

// Seeded, bounded mutation of valid inputs: flips, truncations, extensions
// and splices. The decoders must never read past their input (the sanitizer
// builds catch that) and must keep their invariants on whatever they accept.
class Mutator {
 public:
  explicit Mutator(uint64_t seed) : rng_(seed) {}
  std::vector<uint8_t> operator()(std::vector<uint8_t> v) {
    switch (rng_() % 5) {
      case 0:
        for (int i = 0, n = 1 + static_cast<int>(rng_() % 4); i < n && !v.empty(); ++i)
          v[rng_() % v.size()] ^= static_cast<uint8_t>(1u << (rng_() % 8));
        break;
      case 1: v.resize(v.empty() ? 0 : rng_() % v.size()); break;
      case 2: for (int i = 0, n = static_cast<int>(rng_() % 40); i < n; ++i) v.push_back(static_cast<uint8_t>(rng_())); break;
      case 3: if (!v.empty()) v[rng_() % v.size()] = static_cast<uint8_t>(rng_()); break;
      default: {
        std::vector<uint8_t> r(rng_() % 200);
        for (auto& b : r) b = static_cast<uint8_t>(rng_());
        v = r;
      }
    }
    return v;
  }

 private:
  std::mt19937_64 rng_;
};

TEST(DecoderFuzz, HostileDatagramsAndPayloads) {
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  Mutator mutate(seed);
  std::array<uint8_t, 32> key{};
  key[0] = 1;
  auto tx = PacketBuilder::with_shared_counter(key, 99, 0, new_shared_counter());
  PacketCipher rx(key, 99, new_shared_counter());
  std::vector<base::Bytes> events = {base::Bytes::copy_from("alpha"), base::Bytes::copy_from(""),
                                     base::Bytes::copy_from("gamma-gamma")};
  const auto seed_packet = tx->build(3, 4, events, 0).to_vec();
  const auto seed_addr = reflex::encode_response(base::SocketAddr::v4({1, 2, 3, 4}, 5));
  const auto seed_msg = RendezvousMsg{PunchRequest{1, 2, base::SocketAddr::v4({9, 9, 9, 9}, 9)}}.encode();

  for (int i = 0; i < 20000; ++i) {
    auto d = mutate(seed_packet);
    auto buf = base::Bytes::copy_from(d);
    if (auto p = ParsedPacket::parse(buf, base::SocketAddr::loopback_v4(1))) {
      ASSERT_LE(p->header.payload_len, kMaxPayload);
      ASSERT_EQ(p->payload.size(), d.size() - kHeaderSize);
      auto plain = rx.decrypt_to_bytes(p->header.nonce_counter, p->aad(), p->payload);
      // Whatever opened, or the raw bytes if not, go through the frame reader.
      const base::Bytes& body = plain ? *plain : p->payload;
      size_t total = 0;
      for (const auto& e : EventFrame::read_events(body, p->header.event_count)) total += e.size() + 4;
      ASSERT_LE(total, body.size());
    }
    auto a = mutate(seed_addr);
    if (auto addr = reflex::decode_response(a)) {
      ASSERT_EQ(a.size(), kAddrFormSize);
    }
    auto m = mutate(seed_msg);
    if (auto msg = RendezvousMsg::decode(m)) {
      ASSERT_EQ(msg->encode().size(), m.size());
    }
  }
}

TEST(DecoderFuzz, HostileHandshakeMessages) {
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  Mutator mutate(seed);
  auto kp = StaticKeypair::generate();
  std::array<uint8_t, 32> psk{};
  auto ini = NoiseHandshake::initiator_with_prologue(psk, kp.public_key, {});
  const auto m1 = *ini->write_message(std::vector<uint8_t>{1, 2, 3});
  int accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    auto res = NoiseHandshake::responder_with_prologue(psk, kp.private_key, {});
    auto m = mutate(m1);
    if (auto payload = res->read_message(m)) {
      ++accepted;
      ASSERT_EQ(m, m1) << "only the genuine message authenticates";
      ASSERT_TRUE(res->write_message({}));
    }
  }
  EXPECT_LE(accepted, 3000);
}

}  // namespace
}  // namespace zav::zura
