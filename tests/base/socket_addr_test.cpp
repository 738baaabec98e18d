// Socket addresses: the text form nodes announce and parse back, with
// RFC 5952 IPv6 text and the scope inside the brackets.
#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "base/socket_addr.h"

namespace zav::base {
namespace {

TEST(SocketAddr, TextForms) {
  using A = std::array<uint8_t, 16>;
  struct Case {
    SocketAddr addr;
    std::string_view text;
  };
  const Case cases[] = {
      {SocketAddr::v4({127, 0, 0, 1}, 9000), "127.0.0.1:9000"},
      {SocketAddr::v4({0, 0, 0, 0}, 0), "0.0.0.0:0"},
      {SocketAddr::v6(A{}, 1), "[::]:1"},
      {SocketAddr::v6(A{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443), "[::1]:443"},
      {SocketAddr::v6(A{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, 80), "[2001:db8:0:1::1]:80"},
      {SocketAddr::v6(A{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, 80), "[2001:db8::1:0:0:1]:80"},
      {SocketAddr::v6(A{0x20, 0x01, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 0}, 80), "[2001:1:2:3:4:5:6:0]:80"},
      {SocketAddr::v6(A{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAB, 0xCD}, 5, 0, 3), "[fe80::abcd%3]:5"},
      {SocketAddr::v6(A{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 2}, 9), "[::ffff:10.0.0.2]:9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.addr.to_string(), c.text);
    auto back = SocketAddr::parse(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.addr);
  }
  for (auto bad : {"", "1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "1.2.3.4:+1", "[::1]", "[::1]80", "::1:80",
                   "[::1%x]:1", "01.2.3.4:1", "a.b.c.d:1"})
    EXPECT_FALSE(SocketAddr::parse(bad)) << bad;
}

// Flow info is not part of the text, so equality needs every field.
TEST(SocketAddr, EqualityCoversEveryField) {
  std::array<uint8_t, 16> ip{};
  ip[15] = 1;
  EXPECT_EQ(SocketAddr::v6(ip, 1, 0, 0), SocketAddr::v6(ip, 1, 0, 0));
  EXPECT_NE(SocketAddr::v6(ip, 1, 7, 0), SocketAddr::v6(ip, 1, 0, 0));
  EXPECT_NE(SocketAddr::v6(ip, 1, 0, 2), SocketAddr::v6(ip, 1, 0, 0));
  EXPECT_NE(SocketAddr::loopback_v4(1), SocketAddr::loopback_v4(2));
  EXPECT_TRUE(SocketAddr::loopback_v4(1).is_v4());
  EXPECT_FALSE(SocketAddr::v6(ip, 1).is_v4());
}

}  // namespace
}  // namespace zav::base
