#include "zura/transport/detail/noise_engine.h"

#include <blake2.h>

#include <cstring>

#include "base/aead.h"
#include "base/byte_io.h"
#include "base/random.h"
#include "base/x25519.h"

namespace zav::zura::detail {

namespace {

constexpr size_t kBlockLen = 64;
constexpr size_t kNonceLen = 12;

std::unexpected<std::string> err(std::string text) { return std::unexpected(std::move(text)); }

class Blake2s {
 public:
  Blake2s() noexcept { blake2s_init(&st_, kNoiseHashLen); }
  ~Blake2s() { base::secure_zero({reinterpret_cast<uint8_t*>(&st_), sizeof st_}); }
  Blake2s& update(std::span<const uint8_t> d) noexcept {
    blake2s_update(&st_, d.data(), d.size());
    return *this;
  }
  void final(uint8_t* out) noexcept { blake2s_final(&st_, out, kNoiseHashLen); }

 private:
  blake2s_state st_;
};

void chacha_nonce(uint64_t n, uint8_t out[kNonceLen]) noexcept {
  std::memset(out, 0, 4);
  base::store_le(out + 4, n);
}


}  // namespace

std::string noise_protocol_name(NoisePattern p) {
  const char* name = p == NoisePattern::NK ? "NK" : p == NoisePattern::NKpsk0 ? "NKpsk0" : "NKpsk2";
  return std::string("Noise_") + name + "_25519_ChaChaPoly_BLAKE2s";
}

NoiseHash hmac_blake2s(std::span<const uint8_t> key,
                       std::span<const std::span<const uint8_t>> parts) {
  base::SecretBytes<kBlockLen> pad;
  std::memcpy(pad.data(), key.data(), key.size());
  for (auto& b : pad.span()) b ^= 0x36;
  NoiseHash inner;
  {
    Blake2s hs;
    hs.update(pad.span());
    for (auto p : parts) hs.update(p);
    hs.final(inner.data());
  }
  for (auto& b : pad.span()) b ^= 0x36 ^ 0x5c;
  NoiseHash out;
  Blake2s hs;
  hs.update(pad.span()).update(inner);
  hs.final(out.data());
  base::secure_zero(inner);
  return out;
}

void noise_hkdf(std::span<const uint8_t, 32> ck, std::span<const uint8_t> ikm,
                std::span<NoiseKey> out) {
  std::span<const uint8_t> ikm_parts[] = {ikm};
  NoiseKey temp(hmac_blake2s(ck, ikm_parts));
  NoiseHash prev{};
  for (size_t i = 0; i < out.size(); ++i) {
    const uint8_t idx = static_cast<uint8_t>(i + 1);
    std::span<const uint8_t> first[] = {std::span(&idx, 1)};
    std::span<const uint8_t> next[] = {prev, std::span(&idx, 1)};
    prev = i == 0 ? hmac_blake2s(temp.span(), first) : hmac_blake2s(temp.span(), next);
    out[i] = NoiseKey(prev);
  }
  base::secure_zero(prev);
}

// ---- cipher state ----

void NoiseCipherState::initialize_key(std::span<const uint8_t, 32> k) noexcept {
  k_ = NoiseKey(k);
  has_key_ = true;
  n_ = 0;
}

NoiseResult NoiseCipherState::encrypt_with_ad(std::span<const uint8_t> ad,
                                              std::span<const uint8_t> pt,
                                              std::vector<uint8_t>& out) {
  if (!has_key_) {
    out.insert(out.end(), pt.begin(), pt.end());
    return {};
  }
  if (n_ == UINT64_MAX) return err("nonce exhausted");
  uint8_t nonce[kNonceLen];
  chacha_nonce(n_, nonce);
  const size_t at = out.size();
  out.insert(out.end(), pt.begin(), pt.end());
  base::AeadTag tag =
      base::chacha20poly1305_seal_in_place(k_.span(), nonce, ad, std::span(out).subspan(at));
  out.insert(out.end(), tag.begin(), tag.end());
  ++n_;
  return {};
}

NoiseResult NoiseCipherState::decrypt_with_ad(std::span<const uint8_t> ad,
                                              std::span<const uint8_t> ct,
                                              std::vector<uint8_t>& out) {
  if (!has_key_) {
    out.insert(out.end(), ct.begin(), ct.end());
    return {};
  }
  if (n_ == UINT64_MAX) return err("nonce exhausted");
  if (ct.size() < kNoiseTagLen) return err("ciphertext shorter than its tag");
  uint8_t nonce[kNonceLen];
  chacha_nonce(n_, nonce);
  const size_t at = out.size();
  const size_t len = ct.size() - kNoiseTagLen;
  out.insert(out.end(), ct.begin(), ct.begin() + static_cast<ptrdiff_t>(len));
  if (!base::chacha20poly1305_open_in_place(
          k_.span(), nonce, ad, std::span(out).subspan(at),
          std::span<const uint8_t, kNoiseTagLen>(ct.data() + len, kNoiseTagLen))) {
    out.resize(at);
    return err("decryption failed");
  }
  ++n_;
  return {};
}

// ---- handshake state ----

base::Result<NoiseHandshakeState, std::string> NoiseHandshakeState::create(
    NoisePattern pattern, bool initiator, std::span<const uint8_t> prologue,
    const NoiseKey* local_static, const NoiseHash* remote_static, const NoiseKey* psk) {
  NoiseHandshakeState st;
  st.pattern_ = pattern;
  st.initiator_ = initiator;
  st.psk_mode_ = pattern != NoisePattern::NK;
  if (st.psk_mode_ != (psk != nullptr)) return err("psk given for a pattern without one, or missing");
  if (psk) st.psk_ = *psk;
  NoiseHash s_pub;
  if (initiator) {
    if (!remote_static) return err("initiator needs the responder's static key");
    st.rs_ = *remote_static;
    st.has_rs_ = true;
    s_pub = st.rs_;
  } else {
    if (!local_static) return err("responder needs its static key");
    st.s_ = *local_static;
    st.s_pub_ = base::x25519_public_key(st.s_.span());
    s_pub = st.s_pub_;
  }
  // The name is longer than HASHLEN, so h starts as its hash.
  std::string name = noise_protocol_name(pattern);
  static_assert(sizeof("Noise_NKpsk0_25519_ChaChaPoly_BLAKE2s") - 1 > kNoiseHashLen);
  Blake2s hs;
  hs.update({reinterpret_cast<const uint8_t*>(name.data()), name.size()});
  hs.final(st.h_.data());
  st.ck_ = NoiseKey(st.h_);
  st.mix_hash(prologue);
  st.mix_hash(s_pub);  // pre-message "<- s"
  return st;
}

void NoiseHandshakeState::set_ephemeral(std::span<const uint8_t, 32> private_key) {
  e_ = NoiseKey(private_key);
  e_pub_ = base::x25519_public_key(e_.span());
  has_e_ = true;
}

void NoiseHandshakeState::generate_ephemeral() {
  base::random_bytes(e_.span(),
                     "getrandom failure ({}); aborting to avoid a weak noise ephemeral key");
  e_pub_ = base::x25519_public_key(e_.span());
  has_e_ = true;
}

std::span<const NoiseHandshakeState::Token> NoiseHandshakeState::tokens(size_t msg) const {
  static constexpr Token kNk[2][3] = {{Token::E, Token::Es}, {Token::E, Token::Ee}};
  static constexpr Token kPsk0[2][3] = {{Token::Psk, Token::E, Token::Es}, {Token::E, Token::Ee}};
  static constexpr Token kPsk2[2][3] = {{Token::E, Token::Es}, {Token::E, Token::Ee, Token::Psk}};
  switch (pattern_) {
    case NoisePattern::NK: return {kNk[msg], 2};
    case NoisePattern::NKpsk0: return {kPsk0[msg], msg == 0 ? 3u : 2u};
    case NoisePattern::NKpsk2: return {kPsk2[msg], msg == 0 ? 2u : 3u};
  }
  return {};
}

void NoiseHandshakeState::mix_hash(std::span<const uint8_t> data) {
  Blake2s hs;
  hs.update(h_).update(data);
  hs.final(h_.data());
}

void NoiseHandshakeState::mix_key(std::span<const uint8_t> ikm) {
  NoiseKey out[2];
  noise_hkdf(ck_.span(), ikm, out);
  ck_ = std::move(out[0]);
  cs_.initialize_key(out[1].span());
}

void NoiseHandshakeState::mix_key_and_hash(std::span<const uint8_t> ikm) {
  NoiseKey out[3];
  noise_hkdf(ck_.span(), ikm, out);
  ck_ = std::move(out[0]);
  mix_hash(out[1].span());
  cs_.initialize_key(out[2].span());
}

NoiseResult NoiseHandshakeState::mix_dh(const NoiseKey& priv, const NoiseHash& pub) {
  auto shared = base::x25519(priv.span(), pub);
  if (!shared) return err(shared.error().detail);
  mix_key(shared->span());
  return {};
}

// The tokens both sides process alike, whoever sends the message.
NoiseResult NoiseHandshakeState::mix_shared_token(Token t) {
  switch (t) {
    case Token::Es:
      return initiator_ ? mix_dh(e_, rs_) : mix_dh(s_, re_);
    case Token::Ee:
      return mix_dh(e_, re_);
    case Token::Psk:
      mix_key_and_hash(psk_.span());
      return {};
    case Token::E:
      break;
  }
  return {};
}

NoiseResult NoiseHandshakeState::encrypt_and_hash(std::span<const uint8_t> pt,
                                                  std::vector<uint8_t>& out) {
  const size_t at = out.size();
  if (auto r = cs_.encrypt_with_ad(h_, pt, out); !r) return r;
  mix_hash(std::span<const uint8_t>(out).subspan(at));
  return {};
}

NoiseResult NoiseHandshakeState::decrypt_and_hash(std::span<const uint8_t> ct,
                                                  std::vector<uint8_t>& out) {
  if (auto r = cs_.decrypt_with_ad(h_, ct, out); !r) return r;
  mix_hash(ct);
  return {};
}

NoiseResult NoiseHandshakeState::check_turn(bool writing) const {
  if (failed_) return err("handshake already failed");
  if (msg_index_ >= 2) return err("handshake already finished");
  const bool my_turn = (msg_index_ == 0) == initiator_;
  if (writing != my_turn) return err(writing ? "not this side's turn to write" : "not this side's turn to read");
  return {};
}

NoiseResult NoiseHandshakeState::write_message(std::span<const uint8_t> payload,
                                               std::vector<uint8_t>& out) {
  if (auto r = check_turn(true); !r) return r;
  const size_t at = out.size();
  auto fail_with = [&](std::string text) {
    failed_ = true;
    out.resize(at);
    return err(std::move(text));
  };
  for (Token t : tokens(msg_index_)) {
    switch (t) {
      case Token::E:
        if (!has_e_) generate_ephemeral();
        out.insert(out.end(), e_pub_.begin(), e_pub_.end());
        mix_hash(e_pub_);
        if (psk_mode_) mix_key(e_pub_);
        break;
      default:
        if (auto r = mix_shared_token(t); !r) return fail_with(r.error());
        break;
    }
  }
  const size_t overhead = out.size() - at + (cs_.has_key() ? kNoiseTagLen : 0);
  if (payload.size() > kNoiseMaxMessage - overhead)
    return fail_with("payload too large for a 65535-byte message");
  if (auto r = encrypt_and_hash(payload, out); !r) return fail_with(r.error());
  ++msg_index_;
  return {};
}

NoiseResult NoiseHandshakeState::read_message(std::span<const uint8_t> message,
                                              std::vector<uint8_t>& out) {
  if (auto r = check_turn(false); !r) return r;
  auto fail_with = [&](std::string text) {
    failed_ = true;
    return err(std::move(text));
  };
  if (message.size() > kNoiseMaxMessage) return fail_with("message longer than 65535 bytes");
  size_t pos = 0;
  for (Token t : tokens(msg_index_)) {
    switch (t) {
      case Token::E:
        if (message.size() - pos < kNoiseKeyLen) return fail_with("message too short");
        std::memcpy(re_.data(), message.data() + pos, kNoiseKeyLen);
        pos += kNoiseKeyLen;
        mix_hash(re_);
        if (psk_mode_) mix_key(re_);
        break;
      default:
        if (auto r = mix_shared_token(t); !r) return fail_with(r.error());
        break;
    }
  }
  if (cs_.has_key() && message.size() - pos < kNoiseTagLen) return fail_with("message too short");
  if (auto r = decrypt_and_hash(message.subspan(pos), out); !r) return fail_with(r.error());
  ++msg_index_;
  return {};
}

std::optional<NoiseHash> NoiseHandshakeState::remote_static() const {
  if (!has_rs_) return std::nullopt;
  return rs_;
}

base::Result<std::pair<NoiseCipherState, NoiseCipherState>, std::string>
NoiseHandshakeState::split() const {
  if (!is_finished()) return err("handshake not finished");
  NoiseKey k[2];
  noise_hkdf(ck_.span(), {}, k);
  std::pair<NoiseCipherState, NoiseCipherState> out;
  out.first.initialize_key(k[0].span());
  out.second.initialize_key(k[1].span());
  return out;
}

}  // namespace zav::zura::detail
