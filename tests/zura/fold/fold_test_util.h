// Builders shared by the fold tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rt/runtime.h"
#include "zura/fold/wire.h"
#include "zura/identity/entity_keypair.h"

namespace zav::zura::test {

inline std::shared_ptr<rt::Runtime> small_runtime() {
  return rt::Runtime::create({.name = "fold-test", .threads = 2});
}

inline std::string hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

template <class P>
SignedAnnouncement<P> envelope(uint16_t kind, uint64_t node_id, uint64_t generation, P payload,
                               std::optional<uint32_t> ttl = std::nullopt) {
  SignedAnnouncement<P> e;
  e.kind = kind;
  e.node_id = node_id;
  e.generation = generation;
  e.timestamp_us = 1'700'000'000'000'000;
  e.ttl_secs = ttl;
  e.payload = std::move(payload);
  e.signature.assign(64, 0);
  return e;
}

template <class P>
SignedAnnouncement<P> signed_by(const EntityKeypair& kp, SignedAnnouncement<P> e) {
  auto sig = kp.sign(to_sign(e));
  e.signature.assign(sig.begin(), sig.end());
  return e;
}

inline CapabilityMembership membership(std::vector<std::string> tags, uint64_t member_id = 0) {
  CapabilityMembership m;
  m.member_id = member_id;
  m.tags = std::move(tags);
  return m;
}

}  // namespace zav::zura::test
