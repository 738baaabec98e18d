// Hashes and crypto primitives: each wrapper beside the raw library call it
// stands on, so the report shows what the wrapper costs. These are the
// floors that packet sealing, chunk hashing and signing compare against.
#include <benchmark/benchmark.h>
#include <blake2.h>
#include <blake3.h>
#include <sodium.h>
#include <xxhash.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/aead.h"
#include "base/blake2s.h"
#include "base/blake3.h"
#include "base/crypto_init.h"
#include "base/ed25519.h"
#include "base/x25519.h"
#include "base/xxh3.h"

namespace zav::base {
namespace {

std::vector<uint8_t> input(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + 7);
  return v;
}

void sizes(benchmark::internal::Benchmark* b) { b->Arg(64)->Arg(1024)->Arg(8192); }

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// ---- XXH3-64 ----

void BM_Xxh3_Wrapper(benchmark::State& state) {
  auto data = input(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(xxh3_64(data));
  set_bytes(state);
}
void BM_Xxh3_Raw(benchmark::State& state) {
  auto data = input(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(XXH3_64bits(data.data(), data.size()));
  set_bytes(state);
}
BENCHMARK(BM_Xxh3_Wrapper)->Apply(sizes);
BENCHMARK(BM_Xxh3_Raw)->Apply(sizes);

// ---- BLAKE3 ----

void BM_Blake3_Wrapper(benchmark::State& state) {
  auto data = input(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(blake3_hash(data));
  set_bytes(state);
}
void BM_Blake3_Raw(benchmark::State& state) {
  auto data = input(static_cast<size_t>(state.range(0)));
  uint8_t out[BLAKE3_OUT_LEN];
  for (auto _ : state) {
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, data.data(), data.size());
    blake3_hasher_finalize(&h, out, sizeof out);
    benchmark::DoNotOptimize(out);
  }
  set_bytes(state);
}
BENCHMARK(BM_Blake3_Wrapper)->Apply(sizes);
BENCHMARK(BM_Blake3_Raw)->Apply(sizes);

// ---- BLAKE2s ----

void BM_Blake2s_Wrapper(benchmark::State& state) {
  auto data = input(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(blake2s_256(data));
  set_bytes(state);
}
void BM_Blake2s_Raw(benchmark::State& state) {
  auto data = input(static_cast<size_t>(state.range(0)));
  uint8_t out[BLAKE2S_OUTBYTES];
  for (auto _ : state) {
    ::blake2s(out, data.data(), nullptr, sizeof out, data.size(), 0);
    benchmark::DoNotOptimize(out);
  }
  set_bytes(state);
}
BENCHMARK(BM_Blake2s_Wrapper)->Apply(sizes);
BENCHMARK(BM_Blake2s_Raw)->Apply(sizes);

// ---- ChaCha20-Poly1305 (IETF) ----

struct AeadInputs {
  std::array<uint8_t, kAeadKeySize> key{};
  std::array<uint8_t, kChaCha20Poly1305NonceSize> nonce{};
  std::array<uint8_t, 56> aad{};  // the size of a packet header's associated data
  std::vector<uint8_t> text;
  explicit AeadInputs(size_t n) : text(input(n)) {
    crypto_init();
    key.fill(0x42);
    nonce.fill(0x07);
  }
};

void BM_ChaChaSeal_Wrapper(benchmark::State& state) {
  AeadInputs in(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto tag = chacha20poly1305_seal_in_place(in.key, in.nonce, in.aad, in.text);
    benchmark::DoNotOptimize(tag);
  }
  set_bytes(state);
}
void BM_ChaChaSeal_Raw(benchmark::State& state) {
  AeadInputs in(static_cast<size_t>(state.range(0)));
  uint8_t tag[crypto_aead_chacha20poly1305_ietf_ABYTES];
  for (auto _ : state) {
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(in.text.data(), tag, nullptr, in.text.data(),
                                                       in.text.size(), in.aad.data(), in.aad.size(),
                                                       nullptr, in.nonce.data(), in.key.data());
    benchmark::DoNotOptimize(tag);
  }
  set_bytes(state);
}
BENCHMARK(BM_ChaChaSeal_Wrapper)->Apply(sizes);
BENCHMARK(BM_ChaChaSeal_Raw)->Apply(sizes);

// Opening in place consumes the ciphertext, so both forms restore it from a
// sealed copy first; the copy is part of both figures.
void BM_ChaChaOpen_Wrapper(benchmark::State& state) {
  AeadInputs in(static_cast<size_t>(state.range(0)));
  auto sealed = in.text;
  auto tag = chacha20poly1305_seal_in_place(in.key, in.nonce, in.aad, sealed);
  for (auto _ : state) {
    std::memcpy(in.text.data(), sealed.data(), sealed.size());
    auto r = chacha20poly1305_open_in_place(in.key, in.nonce, in.aad, in.text, tag);
    if (!r) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(in.text.data());
  }
  set_bytes(state);
}
void BM_ChaChaOpen_Raw(benchmark::State& state) {
  AeadInputs in(static_cast<size_t>(state.range(0)));
  auto sealed = in.text;
  auto tag = chacha20poly1305_seal_in_place(in.key, in.nonce, in.aad, sealed);
  for (auto _ : state) {
    std::memcpy(in.text.data(), sealed.data(), sealed.size());
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(
            in.text.data(), nullptr, in.text.data(), in.text.size(), tag.data(), in.aad.data(),
            in.aad.size(), in.nonce.data(), in.key.data()) != 0) {
      state.SkipWithError("open failed");
    }
    benchmark::DoNotOptimize(in.text.data());
  }
  set_bytes(state);
}
BENCHMARK(BM_ChaChaOpen_Wrapper)->Apply(sizes);
BENCHMARK(BM_ChaChaOpen_Raw)->Apply(sizes);

// ---- Ed25519 ----

constexpr std::array<uint8_t, 32> kSeed = {1, 2, 3, 4, 5, 6, 7, 8};
const std::vector<uint8_t> kMessage = input(105);  // a permission token's signed span

void BM_Ed25519Sign_Wrapper(benchmark::State& state) {
  auto kp = Ed25519Keypair::from_seed(kSeed);
  for (auto _ : state) benchmark::DoNotOptimize(kp.sign(kMessage));
}
void BM_Ed25519Sign_Raw(benchmark::State& state) {
  crypto_init();
  uint8_t pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], sig[crypto_sign_BYTES];
  crypto_sign_seed_keypair(pk, sk, kSeed.data());
  for (auto _ : state) {
    crypto_sign_detached(sig, nullptr, kMessage.data(), kMessage.size(), sk);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_Ed25519Sign_Wrapper);
BENCHMARK(BM_Ed25519Sign_Raw);

void BM_Ed25519Verify_Wrapper(benchmark::State& state) {
  auto kp = Ed25519Keypair::from_seed(kSeed);
  auto sig = kp.sign(kMessage);
  for (auto _ : state) {
    if (ed25519_verify(kp.public_key(), kMessage, sig) != VerifyOutcome::Valid) {
      state.SkipWithError("verify failed");
    }
  }
}
void BM_Ed25519Verify_Raw(benchmark::State& state) {
  auto kp = Ed25519Keypair::from_seed(kSeed);
  auto sig = kp.sign(kMessage);
  for (auto _ : state) {
    if (crypto_sign_verify_detached(sig.data(), kMessage.data(), kMessage.size(),
                                    kp.public_key().data()) != 0) {
      state.SkipWithError("verify failed");
    }
  }
}
BENCHMARK(BM_Ed25519Verify_Wrapper);
BENCHMARK(BM_Ed25519Verify_Raw);

// ---- X25519 ----

void BM_X25519_Wrapper(benchmark::State& state) {
  std::array<uint8_t, 32> secret{}, peer_secret{};
  secret.fill(0x11);
  peer_secret.fill(0x22);
  auto peer = x25519_public_key(peer_secret);
  for (auto _ : state) {
    auto shared = x25519(secret, peer);
    benchmark::DoNotOptimize(shared);
  }
}
void BM_X25519_Raw(benchmark::State& state) {
  crypto_init();
  std::array<uint8_t, 32> secret{}, peer_secret{};
  secret.fill(0x11);
  peer_secret.fill(0x22);
  uint8_t peer[crypto_scalarmult_BYTES], shared[crypto_scalarmult_BYTES];
  crypto_scalarmult_base(peer, peer_secret.data());
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_scalarmult(shared, secret.data(), peer));
    benchmark::DoNotOptimize(shared);
  }
}
BENCHMARK(BM_X25519_Wrapper);
BENCHMARK(BM_X25519_Raw);

}  // namespace
}  // namespace zav::base
