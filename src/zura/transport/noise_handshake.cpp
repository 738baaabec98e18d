#include "zura/transport/noise_handshake.h"

#include "base/byte_io.h"
#include "base/random.h"
#include "base/x25519.h"
#include "zura/transport/detail/noise_engine.h"

namespace zav::zura {

using detail::NoiseHandshakeState;
using detail::NoiseKey;
using detail::NoisePattern;

StaticKeypair StaticKeypair::generate() {
  StaticKeypair kp;
  base::random_bytes(kp.private_key.span(),
                     "getrandom failure ({}); aborting to avoid a weak noise static key");
  kp.public_key = base::x25519_public_key(kp.private_key.span());
  return kp;
}

NoiseHandshake::NoiseHandshake(std::unique_ptr<NoiseHandshakeState> st, bool initiator) noexcept
    : state_(std::move(st)), is_initiator_(initiator) {}
NoiseHandshake::NoiseHandshake(NoiseHandshake&&) noexcept = default;
NoiseHandshake& NoiseHandshake::operator=(NoiseHandshake&&) noexcept = default;
NoiseHandshake::~NoiseHandshake() = default;

base::Result<NoiseHandshake, base::CryptoError> NoiseHandshake::initiator_with_prologue(
    std::span<const uint8_t, 32> psk, std::span<const uint8_t, 32> responder_static_public,
    std::span<const uint8_t> prologue) {
  NoiseKey k(psk);
  detail::NoiseHash rs;
  std::copy(responder_static_public.begin(), responder_static_public.end(), rs.begin());
  auto st = NoiseHandshakeState::create(NoisePattern::NKpsk0, true, prologue, nullptr, &rs, &k);
  if (!st) return base::fail(base::CryptoError::handshake("failed to build initiator: " + st.error()));
  return NoiseHandshake(std::make_unique<NoiseHandshakeState>(std::move(*st)), true);
}

base::Result<NoiseHandshake, base::CryptoError> NoiseHandshake::responder_with_prologue(
    std::span<const uint8_t, 32> psk, std::span<const uint8_t, 32> local_static_private,
    std::span<const uint8_t> prologue) {
  NoiseKey k(psk);
  NoiseKey s(local_static_private);
  auto st = NoiseHandshakeState::create(NoisePattern::NKpsk0, false, prologue, &s, nullptr, &k);
  if (!st) return base::fail(base::CryptoError::handshake("failed to build responder: " + st.error()));
  return NoiseHandshake(std::make_unique<NoiseHandshakeState>(std::move(*st)), false);
}

base::Result<std::vector<uint8_t>, base::CryptoError> NoiseHandshake::write_message(
    std::span<const uint8_t> payload) {
  if (!state_) return base::fail(base::CryptoError::handshake("write_message failed: handshake consumed"));
  std::vector<uint8_t> out;
  out.reserve(payload.size() + 48);
  if (auto r = state_->write_message(payload, out); !r)
    return base::fail(base::CryptoError::handshake("write_message failed: " + r.error()));
  return out;
}

base::Result<std::vector<uint8_t>, base::CryptoError> NoiseHandshake::read_message(
    std::span<const uint8_t> message) {
  if (!state_) return base::fail(base::CryptoError::handshake("read_message failed: handshake consumed"));
  if (message.size() > kNoiseMaxMessageLen)
    return base::fail(base::CryptoError::handshake("read_message failed: message longer than 65535 bytes"));
  std::vector<uint8_t> out;
  out.reserve(message.size());
  if (auto r = state_->read_message(message, out); !r)
    return base::fail(base::CryptoError::handshake("read_message failed: " + r.error()));
  return out;
}

base::Result<SessionKeys, base::CryptoError> NoiseHandshake::into_session_keys() && {
  std::unique_ptr<NoiseHandshakeState> st = std::move(state_);
  if (!st || !st->is_finished()) return base::fail(base::CryptoError::handshake("handshake not finished"));
  const detail::NoiseHash& h = st->handshake_hash();
  const NoiseKey& ck = st->chaining_key();
  SessionKeys keys;
  if (auto rs = st->remote_static()) keys.remote_static = *rs;
  const bool ini = is_initiator_;
  derive_key(ck, ini ? kLabelInitiatorTx : kLabelInitiatorRx, keys.tx_key.span());
  derive_key(ck, ini ? kLabelInitiatorRx : kLabelInitiatorTx, keys.rx_key.span());
  derive_key(ck, ini ? kLabelRouteHopTx : kLabelRouteHopRx, keys.route_hop_tx_key.span());
  derive_key(ck, ini ? kLabelRouteHopRx : kLabelRouteHopTx, keys.route_hop_rx_key.span());
  keys.session_id = base::load_le<uint64_t>(h.data());
  return keys;
}

void NoiseHandshake::set_ephemeral_for_test(std::span<const uint8_t, 32> private_key) {
  if (state_) state_->set_ephemeral(private_key);
}

}  // namespace zav::zura
