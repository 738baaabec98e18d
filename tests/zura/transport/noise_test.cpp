#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/byte_io.h"
#include "base/hex.h"
#include "base/json_reader.h"
#include "zura/transport/detail/noise_engine.h"
#include "zura/transport/noise_handshake.h"

namespace zav::zura {
namespace {

using detail::NoiseHandshakeState;
using detail::NoiseKey;
using detail::NoisePattern;

std::vector<uint8_t> unhex(std::string_view s) { return *base::hex::decode(s); }
template <size_t N>
std::array<uint8_t, N> unhex_array(std::string_view s) {
  return *base::hex::decode_array<N>(s);
}
std::string hex(std::span<const uint8_t> b) { return base::hex::encode(b); }

base::json::Value load_vectors() {
  std::ifstream in(std::filesystem::path(ZAV_TESTDATA_DIR) / "noise" /
                   "cacophony-nk-25519-chachapoly-blake2s.json");
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = base::json::parse(ss.str());
  EXPECT_TRUE(v) << (v ? "" : v.error().to_string());
  return v ? *v : base::json::Value();
}

std::string str(const base::json::Value& v, std::string_view key) {
  auto* m = v.find(key);
  return m && m->as_string() ? *m->as_string() : std::string();
}

// Every published vector of the family this engine speaks: the handshake
// messages, the handshake hash, and the transport messages after the split.
TEST(NoiseEngine, CacophonyVectors) {
  auto doc = load_vectors();
  const auto* field = doc.find("vectors");
  ASSERT_TRUE(field) << "the Noise vector file is missing or empty";
  const auto* vectors = field->as_array();
  ASSERT_TRUE(vectors);
  int run = 0;
  for (const auto& v : *vectors) {
    const std::string name = str(v, "protocol_name");
    std::optional<NoisePattern> pattern;
    for (auto p : {NoisePattern::NK, NoisePattern::NKpsk0, NoisePattern::NKpsk2})
      if (detail::noise_protocol_name(p) == name) pattern = p;
    if (!pattern) continue;  // a pattern this engine does not speak
    SCOPED_TRACE(name);
    ++run;
    std::optional<NoiseKey> psk;
    if (auto* psks = v.find("init_psks")) psk = NoiseKey(unhex_array<32>(*(*psks->as_array())[0].as_string()));
    auto rs = unhex_array<32>(str(v, "init_remote_static"));
    NoiseKey s(unhex_array<32>(str(v, "resp_static")));
    auto prologue = unhex(str(v, "init_prologue"));
    auto ini = NoiseHandshakeState::create(*pattern, true, prologue, nullptr, &rs, psk ? &*psk : nullptr);
    auto res = NoiseHandshakeState::create(*pattern, false, unhex(str(v, "resp_prologue")), &s,
                                           nullptr, psk ? &*psk : nullptr);
    ASSERT_TRUE(ini && res);
    ini->set_ephemeral(unhex_array<32>(str(v, "init_ephemeral")));
    res->set_ephemeral(unhex_array<32>(str(v, "resp_ephemeral")));

    const auto& msgs = *v.find("messages")->as_array();
    std::optional<std::pair<detail::NoiseCipherState, detail::NoiseCipherState>> ci, cr;
    for (size_t i = 0; i < msgs.size(); ++i) {
      auto payload = unhex(str(msgs[i], "payload"));
      const std::string want = str(msgs[i], "ciphertext");
      const bool from_initiator = i % 2 == 0;
      std::vector<uint8_t> wire, got;
      if (i < 2) {
        auto& w = from_initiator ? *ini : *res;
        auto& r = from_initiator ? *res : *ini;
        ASSERT_TRUE(w.write_message(payload, wire));
        ASSERT_TRUE(r.read_message(wire, got));
        if (i == 1) {
          EXPECT_EQ(hex(ini->handshake_hash()), str(v, "handshake_hash"));
          EXPECT_EQ(hex(res->handshake_hash()), str(v, "handshake_hash"));
          ci = *ini->split();
          cr = *res->split();
        }
      } else {
        auto& w = from_initiator ? ci->first : cr->second;
        auto& r = from_initiator ? cr->first : ci->second;
        ASSERT_TRUE(w.encrypt_with_ad({}, payload, wire));
        ASSERT_TRUE(r.decrypt_with_ad({}, wire, got));
      }
      EXPECT_EQ(hex(wire), want) << "message " << i;
      EXPECT_EQ(got, payload) << "message " << i;
    }
  }
  EXPECT_EQ(run, 3);
}

TEST(NoiseEngine, HmacAndHkdfFollowTheFramework) {
  // HMAC-BLAKE2s of RFC 4231 test case 2's key and data, cross-checked with
  // Python's hmac over hashlib.blake2s.
  const std::string key = "Jefe", data = "what do ya want for nothing?";
  std::span<const uint8_t> parts[] = {
      {reinterpret_cast<const uint8_t*>(data.data()), data.size()}};
  EXPECT_EQ(hex(detail::hmac_blake2s({reinterpret_cast<const uint8_t*>(key.data()), key.size()}, parts)),
            "90b6281e2f3038c9056af0b4a7e763cae6fe5d9eb4386a0ec95237890c104ff0");
}

// The vector's parties, through the public interface.
struct VectorParties {
  std::array<uint8_t, 32> psk = unhex_array<32>("54686973206973206d7920417573747269616e20706572737065637469766521");
  std::array<uint8_t, 32> resp_static = unhex_array<32>("4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893");
  std::array<uint8_t, 32> resp_public = unhex_array<32>("31e0303fd6418d2f8c0e78b91f22e8caed0fbe48656dcf4767e4834f701b8f62");
  std::vector<uint8_t> prologue = unhex("4a6f686e2047616c74");

  NoiseHandshake initiator() {
    auto h = NoiseHandshake::initiator_with_prologue(psk, resp_public, prologue);
    h->set_ephemeral_for_test(unhex_array<32>("893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a"));
    return std::move(*h);
  }
  NoiseHandshake responder() {
    auto h = NoiseHandshake::responder_with_prologue(psk, resp_static, prologue);
    h->set_ephemeral_for_test(unhex_array<32>("bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b"));
    return std::move(*h);
  }
};

struct Finished {
  SessionKeys initiator, responder;
  std::vector<uint8_t> msg1, msg2;
};

Finished run_handshake(NoiseHandshake ini, NoiseHandshake res, std::span<const uint8_t> p1 = {},
                       std::span<const uint8_t> p2 = {}) {
  Finished f;
  f.msg1 = *ini.write_message(p1);
  EXPECT_EQ(*res.read_message(f.msg1), std::vector<uint8_t>(p1.begin(), p1.end()));
  f.msg2 = *res.write_message(p2);
  EXPECT_EQ(*ini.read_message(f.msg2), std::vector<uint8_t>(p2.begin(), p2.end()));
  f.responder = *std::move(res).into_session_keys();
  f.initiator = *std::move(ini).into_session_keys();
  return f;
}

TEST(NoiseHandshake, ReproducesTheVectorAndMirrorsKeys) {
  VectorParties v;
  auto p1 = unhex("4c756477696720766f6e204d69736573");
  auto p2 = unhex("4d757272617920526f746862617264");
  auto f = run_handshake(v.initiator(), v.responder(), p1, p2);
  EXPECT_EQ(hex(f.msg1),
            "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c794427635ede06947b2d3acd"
            "77a36788aaaf17e9f5a8ac252e560fb421ba161a2cf8");
  EXPECT_EQ(hex(f.msg2),
            "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f144808843d682eb9cf4fee6816c8c"
            "8cfd34c15774321e234e3a426d7cfd3f13e5e84d04");
  // Session id: the vector's handshake hash 6bd69bd4066f41f3..., bytes 0..7 LE.
  EXPECT_EQ(f.initiator.session_id, 0xf3416f06d49bd66bu);
  EXPECT_EQ(f.responder.session_id, f.initiator.session_id);
  EXPECT_EQ(f.initiator.tx_key, f.responder.rx_key);
  EXPECT_EQ(f.initiator.rx_key, f.responder.tx_key);
  EXPECT_EQ(f.initiator.route_hop_tx_key, f.responder.route_hop_rx_key);
  EXPECT_EQ(f.initiator.route_hop_rx_key, f.responder.route_hop_tx_key);
  EXPECT_FALSE(f.initiator.tx_key == f.initiator.rx_key);
  EXPECT_EQ(f.initiator.remote_static, v.resp_public);
  EXPECT_EQ(f.responder.remote_static, (std::array<uint8_t, 32>{}));
}

// Session keys come from the secret chaining key, not from the handshake
// hash: whoever holds the PSK and records both messages learns h, and must
// still not be able to compute the keys.
TEST(NoiseHandshake, KeysComeFromTheChainingKeyNotTheHandshakeHash) {
  VectorParties v;
  auto f = run_handshake(v.initiator(), v.responder());
  // Expected keys from an independent key schedule (Python's hmac and
  // hashlib.blake2s with X25519) over the vector's keys: derive_key of the
  // final chaining key, which absorbed both DH results.
  EXPECT_EQ(hex(f.initiator.tx_key.span()), "620451f676d09c679a8d50583bc61c83910d9874582b8449bf2276651d644450");
  EXPECT_EQ(hex(f.initiator.rx_key.span()), "e8c7111985b6c59548373b12e7cb7d94517d0f469ce8c5671354010c2cb5ea3b");
  EXPECT_EQ(hex(f.initiator.route_hop_tx_key.span()), "ae20f61844fd5fdf868cb3d18b0dc48612316a5433725d8c9451300eb00e1192");
  EXPECT_EQ(hex(f.initiator.route_hop_rx_key.span()), "e8a90deafafe7502168c91f72895d3199eb65629ea7b7c4308d593f7f40f54ae");

  // What a PSK holder can compute from the recording: h (the same public
  // transcript), and every derivation of h or the PSK with the labels.
  const auto h = unhex_array<32>("e5fda3dc2539d685a6fe8228a8d865730abb0f2cf8491233298cec343ac5fdc1");
  EXPECT_EQ(f.initiator.session_id, base::load_le<uint64_t>(h.data()));
  const SessionKeys& k = f.initiator;
  for (auto label : {kLabelInitiatorTx, kLabelInitiatorRx, kLabelRouteHopTx, kLabelRouteHopRx}) {
    for (const auto& ikm : {h, v.psk}) {
      std::array<uint8_t, 32> guess;
      derive_key(ikm, label, guess);
      for (const auto* key : {&k.tx_key, &k.rx_key, &k.route_hop_tx_key, &k.route_hop_rx_key})
        EXPECT_NE(hex(guess), hex(key->span())) << label;
    }
  }
}

TEST(NoiseHandshake, MismatchesAndOrder) {
  VectorParties v;
  auto fresh_pair = [&] {
    auto ini = NoiseHandshake::initiator_with_prologue(v.psk, v.resp_public, v.prologue);
    auto res = NoiseHandshake::responder_with_prologue(v.psk, v.resp_static, v.prologue);
    return std::pair(std::move(*ini), std::move(*res));
  };
  // Random ephemerals: two handshakes differ, both complete.
  auto a = fresh_pair();
  auto b = fresh_pair();
  auto fa = run_handshake(std::move(a.first), std::move(a.second));
  auto fb = run_handshake(std::move(b.first), std::move(b.second));
  EXPECT_EQ(fa.msg1.size(), 48u);
  EXPECT_EQ(fa.msg2.size(), 48u);
  EXPECT_NE(fa.initiator.session_id, fb.initiator.session_id);

  auto other = v.psk;
  other[0] ^= 1;
  auto other_prologue = v.prologue;
  other_prologue.push_back(0);
  auto other_static = v.resp_static;
  other_static[5] ^= 1;
  struct Case {
    const char* name;
    std::array<uint8_t, 32> psk, static_key;
    std::vector<uint8_t> prologue;
  };
  for (const Case& c : {Case{"psk", other, v.resp_static, v.prologue},
                        Case{"prologue", v.psk, v.resp_static, other_prologue},
                        Case{"responder key", v.psk, other_static, v.prologue}}) {
    auto ini = NoiseHandshake::initiator_with_prologue(v.psk, v.resp_public, v.prologue);
    auto res = NoiseHandshake::responder_with_prologue(c.psk, c.static_key, c.prologue);
    auto m1 = *ini->write_message({});
    auto r = res->read_message(m1);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, base::CryptoErrorKind::Handshake);
    EXPECT_EQ(r.error().to_string(), "handshake error: read_message failed: decryption failed")
        << c.name;
  }

  // Tampering with message 2 fails the initiator.
  {
    auto [ini, res] = fresh_pair();
    (void)res.read_message(*ini.write_message({}));
    auto m2 = *res.write_message({});
    m2[40] ^= 0x20;
    EXPECT_EQ(ini.read_message(m2).error().to_string(),
              "handshake error: read_message failed: decryption failed");
    EXPECT_FALSE(ini.read_message(*res.write_message({})));  // unusable after an error
  }
  // Not finished, out of order, oversized.
  {
    auto [ini, res] = fresh_pair();
    EXPECT_EQ(NoiseHandshake(std::move(res)).into_session_keys().error().to_string(),
              "handshake error: handshake not finished");
    EXPECT_FALSE(ini.read_message(std::vector<uint8_t>(48)));
    auto [ini2, res2] = fresh_pair();
    (void)res2.read_message(*ini2.write_message({}));
    EXPECT_EQ(std::move(ini2).into_session_keys().error().to_string(),
              "handshake error: handshake not finished");
    EXPECT_EQ(std::move(res2).into_session_keys().error().to_string(),
              "handshake error: handshake not finished");
  }
  {
    auto [ini, res] = fresh_pair();
    auto r = res.read_message(std::vector<uint8_t>(65536));
    EXPECT_EQ(r.error().to_string(),
              "handshake error: read_message failed: message longer than 65535 bytes");
    // The engine was not reached, so the responder still reads a real message.
    EXPECT_TRUE(res.read_message(*ini.write_message({})));
    EXPECT_FALSE(ini.write_message(std::vector<uint8_t>(65535 - 48 + 1)));
  }
  {
    auto [ini, res] = fresh_pair();
    EXPECT_TRUE(ini.write_message(std::vector<uint8_t>(65535 - 48)));
    EXPECT_FALSE(res.read_message(std::vector<uint8_t>(31)));
  }
}

TEST(DeriveKey, TwoKeyedSteps) {
  // Python: k = blake2s(b"zav-kdf-v1", key=ikm); blake2s(label, key=k).
  std::array<uint8_t, 32> ikm;
  for (size_t i = 0; i < ikm.size(); ++i) ikm[i] = static_cast<uint8_t>(i);
  std::array<uint8_t, 32> out, again, changed;
  derive_key(ikm, "initiator-tx", out);
  derive_key(ikm, "initiator-tx", again);
  derive_key(ikm, "initiator-tX", changed);
  EXPECT_EQ(hex(out), "778e111a229ca856bd2ebcbdd7527fd200371c1de3cf9f299138a8c1be92d34e");
  EXPECT_EQ(out, again);
  EXPECT_NE(out, changed);
}

TEST(StaticKeypair, GeneratesMatchingPublicKeys) {
  auto a = StaticKeypair::generate();
  auto b = StaticKeypair::generate();
  EXPECT_NE(a.public_key, b.public_key);
  auto res = NoiseHandshake::responder_with_prologue(std::array<uint8_t, 32>{}, a.private_key, {});
  auto ini = NoiseHandshake::initiator_with_prologue(std::array<uint8_t, 32>{}, a.public_key, {});
  EXPECT_TRUE(res->read_message(*ini->write_message({})));
}

}  // namespace
}  // namespace zav::zura
