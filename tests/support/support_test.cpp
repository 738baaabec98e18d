// The fixtures themselves: a broken fixture would make every test built on it
// meaningless.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>

#include "support/ports.h"
#include "support/redis_server.h"
#include "support/temp_dir.h"

namespace zav::testing {
namespace {

bool can_bind(int type, uint16_t port) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool tcp_connects(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Sends one inline command over the Unix socket and returns the first reply line.
std::string unix_command(const std::filesystem::path& path, std::string_view cmd) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string line = std::string(cmd) + "\r\n";
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
      char buf[128];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) reply.assign(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

TEST(FreePort, IsNonZeroAndBindableOnLoopback) {
  for (auto [type, next] : {std::pair{SOCK_STREAM, &free_tcp_port}, std::pair{SOCK_DGRAM, &free_udp_port}}) {
    std::set<uint16_t> seen;
    for (int i = 0; i < 5; ++i) {
      uint16_t port = next();
      EXPECT_NE(port, 0);
      EXPECT_TRUE(can_bind(type, port)) << port;
      seen.insert(port);
    }
    EXPECT_GT(seen.size(), 1u) << "the kernel keeps handing out one port";
  }
}

TEST(TempDirTest, FreshPrivateFolderRemovedWithItsContents) {
  std::filesystem::path kept;
  {
    TempDir a, b;
    EXPECT_NE(a.path(), b.path());
    ASSERT_TRUE(std::filesystem::is_directory(a.path()));
    EXPECT_EQ(std::filesystem::status(a.path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    std::filesystem::create_directories(a / "x" / "y");
    std::ofstream(a / "x" / "y" / "f") << "data";
    kept = a.path();

    TempDir moved = std::move(a);
    EXPECT_EQ(moved.path(), kept);
    EXPECT_TRUE(a.path().empty());
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

class RedisServerFixtureTest : public RedisServerTest {};

TEST_F(RedisServerFixtureTest, AnswersOnLoopbackAndForgetsEverythingOnRestart) {
  auto& r = redis();
  EXPECT_EQ(r.url(), "redis://127.0.0.1:" + std::to_string(r.port()));
  EXPECT_EQ(r.cli("PING"), "PONG");
  EXPECT_EQ(r.cli("SET", "k", "a value"), "OK");
  EXPECT_EQ(r.cli("GET", "k"), "a value");
  EXPECT_EQ(r.cli("CONFIG", "GET", "bind"), "bind\n127.0.0.1");
  EXPECT_EQ(r.cli("CONFIG", "GET", "appendonly"), "appendonly\nno");

  r.stop();
  EXPECT_FALSE(r.running());
  EXPECT_FALSE(tcp_connects(r.port()));
  r.stop();  // a second stop is harmless

  uint16_t port = r.port();
  r.start();
  EXPECT_EQ(r.port(), port);
  EXPECT_EQ(r.cli("PING"), "PONG");
  EXPECT_EQ(r.cli("EXISTS", "k"), "0");
}

class RedisWithPasswordTest : public RedisServerTest {
  RedisOptions options() const override { return {.password = "s3cret", .unix_socket = true}; }
};

TEST_F(RedisWithPasswordTest, RequiresThePasswordAndListensOnTheSocket) {
  auto& r = redis();
  EXPECT_EQ(r.url(), "redis://:s3cret@127.0.0.1:" + std::to_string(r.port()));
  EXPECT_EQ(r.cli("PING"), "PONG");  // cli() authenticates
  ASSERT_FALSE(r.unix_socket().empty());
  EXPECT_TRUE(unix_command(r.unix_socket(), "PING").starts_with("-NOAUTH")) << unix_command(r.unix_socket(), "PING");
}

TEST(RedisServerLifetime, DestructorStopsTheServer) {
  ZAV_REQUIRE_REDIS();
  uint16_t port;
  {
    RedisServer r;
    port = r.port();
    ASSERT_TRUE(tcp_connects(port));
  }
  EXPECT_FALSE(tcp_connects(port));
}

}  // namespace
}  // namespace zav::testing
