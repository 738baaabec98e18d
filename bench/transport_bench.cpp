// Packet sealing and opening against the raw AEAD call, handshakes against
// the X25519 operations they need, and builder-pool throughput.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstring>
#include <mutex>

#include "base/crypto_init.h"
#include "zura/transport/noise_handshake.h"
#include "zura/transport/packet_builder.h"
#include "zura/transport/parsed_packet.h"
#include "zura/transport/replay_window.h"
#include "zura/transport/thread_local_pool.h"

namespace {

using namespace zav;
using namespace zav::zura;

const std::array<uint8_t, 32> kKey = {7, 7, 7};
constexpr uint64_t kSession = 0x1234567890ABCDEF;

// 8108 bytes is the largest payload a packet may carry.
void sizes(benchmark::internal::Benchmark* b) { b->Arg(64)->Arg(1024)->Arg(8108); }

// Floor: one in-place libsodium seal with a 56-byte associated data.
void BM_RawAeadSeal(benchmark::State& st) {
  base::crypto_init();
  std::vector<uint8_t> buf(static_cast<size_t>(st.range(0)) + 16);
  uint8_t aad[56] = {}, nonce[12] = {};
  uint64_t n = 0;
  for (auto _ : st) {
    std::memcpy(nonce + 4, &n, 8);
    ++n;
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(buf.data(), buf.data() + st.range(0),
                                                       nullptr, buf.data(), st.range(0), aad, 56,
                                                       nullptr, nonce, kKey.data());
    benchmark::DoNotOptimize(buf.data());
  }
  st.SetBytesProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_RawAeadSeal)->Apply(sizes);

// The cipher alone: counter draw, nonce, seal in place, tag appended.
void BM_CipherSeal(benchmark::State& st) {
  PacketCipher c(kKey, kSession, new_shared_counter());
  Aad aad{};
  std::vector<uint8_t> buf;
  buf.reserve(static_cast<size_t>(st.range(0)) + 16);
  for (auto _ : st) {
    buf.resize(static_cast<size_t>(st.range(0)));
    benchmark::DoNotOptimize(*c.seal_in_place(aad, buf, 0));
  }
  st.SetBytesProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_CipherSeal)->Apply(sizes);

// A whole packet: framing one event so the payload is the given size, the
// header, sealing and the returned buffer.
void BM_BuildPacket(benchmark::State& st) {
  auto b = PacketBuilder::with_shared_counter(kKey, kSession, 0, new_shared_counter());
  std::vector<base::Bytes> ev = {base::Bytes::copy_from(
      std::vector<uint8_t>(static_cast<size_t>(st.range(0)) - 4, 0x5A))};
  for (auto _ : st) benchmark::DoNotOptimize(b->build(1, 2, ev, 0));
  st.SetBytesProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_BuildPacket)->Apply(sizes);

// Floor: one libsodium open from a received buffer into a fresh one.
void BM_RawAeadOpen(benchmark::State& st) {
  base::crypto_init();
  const size_t n = static_cast<size_t>(st.range(0));
  std::vector<uint8_t> sealed(n + 16), out(n);
  uint8_t aad[56] = {}, nonce[12] = {};
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(sealed.data(), sealed.data() + n, nullptr,
                                                     sealed.data(), n, aad, 56, nullptr, nonce,
                                                     kKey.data());
  for (auto _ : st) {
    int rc = crypto_aead_chacha20poly1305_ietf_decrypt_detached(
        out.data(), nullptr, sealed.data(), n, sealed.data() + n, aad, 56, nonce, kKey.data());
    benchmark::DoNotOptimize(rc);
  }
  st.SetBytesProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_RawAeadOpen)->Apply(sizes);

// The receive path up to the plaintext: parse the datagram, form the
// associated data, open the shared payload into a buffer of its own.
void BM_ParseAndOpen(benchmark::State& st) {
  auto b = PacketBuilder::with_shared_counter(kKey, kSession, 0, new_shared_counter());
  std::vector<base::Bytes> ev = {base::Bytes::copy_from(
      std::vector<uint8_t>(static_cast<size_t>(st.range(0)) - 4, 0x5A))};
  base::Bytes pkt = b->build(1, 2, ev, 0);
  PacketCipher rx(kKey, kSession, new_shared_counter());
  const base::SocketAddr from = base::SocketAddr::loopback_v4(9);
  for (auto _ : st) {
    auto p = ParsedPacket::parse(pkt, from);
    if (!p) {
      st.SkipWithError("parse failed");
      break;
    }
    auto plain = rx.decrypt_to_bytes(p->header.nonce_counter, p->aad(), p->payload);
    if (!plain) st.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain);
  }
  st.SetBytesProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_ParseAndOpen)->Apply(sizes);

// The replay window on an in-order stream, under a lock as the cipher keeps it.
void BM_ReplayCommit(benchmark::State& st) {
  std::mutex mu;
  ReplayWindow w;
  uint64_t c = 0;
  for (auto _ : st) {
    std::lock_guard lock(mu);
    benchmark::DoNotOptimize(w.commit(c++));
  }
}
BENCHMARK(BM_ReplayCommit);

// Floor: the X25519 work of one handshake, both sides: two ephemeral
// keypairs and four exchanges (es and ee on each side).
void BM_HandshakeX25519Floor(benchmark::State& st) {
  base::crypto_init();
  uint8_t a[32] = {1}, b[32] = {2}, s[32] = {3}, pa[32], pb[32], ps[32], out[32];
  crypto_scalarmult_base(ps, s);
  for (auto _ : st) {
    crypto_scalarmult_base(pa, a);
    crypto_scalarmult_base(pb, b);
    benchmark::DoNotOptimize(crypto_scalarmult(out, a, ps));
    benchmark::DoNotOptimize(crypto_scalarmult(out, s, pa));
    benchmark::DoNotOptimize(crypto_scalarmult(out, b, pa));
    benchmark::DoNotOptimize(crypto_scalarmult(out, a, pb));
    a[0]++;
    b[0]++;
  }
}
BENCHMARK(BM_HandshakeX25519Floor);

// Both sides of a full handshake in one process, through session keys.
void BM_Handshake(benchmark::State& st) {
  auto responder_key = StaticKeypair::generate();
  const std::array<uint8_t, 32> psk = {9};
  const std::array<uint8_t, 32> prologue = {1, 2, 3};
  for (auto _ : st) {
    auto ini = *NoiseHandshake::initiator_with_prologue(psk, responder_key.public_key, prologue);
    auto res = *NoiseHandshake::responder_with_prologue(psk, responder_key.private_key, prologue);
    auto m1 = *ini.write_message({});
    (void)*res.read_message(m1);
    auto m2 = *res.write_message({});
    (void)*ini.read_message(m2);
    auto kr = std::move(res).into_session_keys();
    auto ki = std::move(ini).into_session_keys();
    if (!kr || !ki || kr->session_id != ki->session_id) st.SkipWithError("handshake failed");
    benchmark::DoNotOptimize(ki->session_id);
  }
}
BENCHMARK(BM_Handshake);

// Borrow, build a 64-byte event packet, return: one pool shared by all
// threads, as a session's senders share theirs.
std::shared_ptr<ThreadLocalPool> g_pool;

void BM_PoolBuild(benchmark::State& st) {
  if (st.thread_index() == 0) g_pool = ThreadLocalPool::create(kKey, kSession, 64);
  const base::Bytes ev = base::Bytes::copy_from(std::vector<uint8_t>(60, 1));
  // Every thread waits at the start of the loop until the pool exists.
  for (auto _ : st) {
    auto b = ThreadLocalPool::get(g_pool);
    benchmark::DoNotOptimize(b.build(1, 2, std::span(&ev, 1), 0));
  }
  st.SetItemsProcessed(st.iterations());
  if (st.thread_index() == 0) g_pool.reset();
}
BENCHMARK(BM_PoolBuild)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
