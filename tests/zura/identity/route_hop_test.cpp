#include <gtest/gtest.h>

#include "base/hex.h"
#include "zura/identity/route_hop.h"

namespace zav::zura {
namespace {

struct Inputs {
  std::array<uint8_t, 32> key;
  uint64_t session = 0x1122334455667788;
  uint64_t counter = 42;
  std::array<uint8_t, 18> header;
  std::vector<uint8_t> payload;
  Inputs() {
    for (size_t i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0x20 + i);
    for (size_t i = 0; i < 18; ++i) header[i] = static_cast<uint8_t>(i);
  }
  route_hop::RouteHopTag tag() const {
    return route_hop::compute_tag(key, session, counter, header, payload);
  }
};

TEST(RouteHop, MatchesKeyedBlake2sOverTheMessage) {
  // Python: blake2s(label + pack("<QQ", session, counter) + header + payload,
  //                 key=key).digest()[:16]
  Inputs in;
  EXPECT_EQ(base::hex::encode(in.tag()), "246d98e16961ca52b95820dac8f6d18c");
  const std::string p = "inner payload";
  in.payload.assign(p.begin(), p.end());
  EXPECT_EQ(base::hex::encode(in.tag()), "03c4ec8062fb7a260e90c23fa80919a0");
}

TEST(RouteHop, EveryInputCounts) {
  Inputs base;
  base.payload = {1, 2, 3};
  const auto ref = base.tag();
  EXPECT_EQ(base.tag(), ref);
  std::vector<std::pair<const char*, Inputs>> changed;
  for (size_t i = 0; i < 32; i += 31) {
    auto c = base;
    c.key[i] ^= 1;
    changed.emplace_back("key", c);
  }
  for (size_t i = 0; i < 18; ++i) {
    auto c = base;
    c.header[i] ^= 0x80;
    changed.emplace_back("header", c);
  }
  {
    auto c = base;
    std::swap(c.session, c.counter);
    changed.emplace_back("session and counter swapped", c);
    c = base;
    c.payload.push_back(0);
    changed.emplace_back("payload extended", c);
    c = base;
    c.payload[2] ^= 1;
    changed.emplace_back("payload byte", c);
    c = base;
    ++c.counter;
    changed.emplace_back("counter", c);
  }
  for (auto& [name, c] : changed) EXPECT_NE(c.tag(), ref) << name;
}

}  // namespace
}  // namespace zav::zura
