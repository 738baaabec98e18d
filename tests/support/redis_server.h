// A private redis-server for one test: loopback only, on a free port, its
// files in a temporary folder; without persistence (nothing survives a
// restart) unless asked for. Not thread-safe: one test drives it.
//
//   class MyTest : public zav::testing::RedisServerTest {};
//   TEST_F(MyTest, X) { use(redis().url()); EXPECT_EQ(redis().cli("DBSIZE"), "0"); }
//
// Tests that build their own server start with ZAV_REQUIRE_REDIS(), which
// skips the test when redis-server is not installed.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "support/temp_dir.h"

namespace zav::testing {

struct RedisOptions {
  std::string password;      // non-empty: started with --requirepass
  bool unix_socket = false;  // also listen on a Unix socket in the server's folder
  // An append-only file synced before every reply: what the server answered
  // survives a kill and is there again after `start`.
  bool durable = false;
};

class RedisServer {
 public:
  // Whether redis-server and redis-cli can be found on PATH.
  [[nodiscard]] static bool available();

  // Starts the server and waits (bounded) until it answers. Throws
  // std::runtime_error carrying the server's log when it does not come up.
  explicit RedisServer(RedisOptions options = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  [[nodiscard]] uint16_t port() const { return port_; }
  // redis://127.0.0.1:N, with ":password@" when one is set.
  [[nodiscard]] std::string url() const;
  // The socket's path; empty unless RedisOptions::unix_socket.
  [[nodiscard]] const std::filesystem::path& unix_socket() const { return unix_socket_; }
  [[nodiscard]] bool running() const { return pid_ > 0; }

  // Stops the server (SIGTERM, then SIGKILL after 5 s) and reaps it.
  void stop();
  // Ends it at once (SIGKILL), as a crash would, and reaps it.
  void kill();
  // Starts it again on the same port: empty, or with what a durable server
  // had answered.
  void start();
  // SIGSTOP and SIGCONT: the server keeps its connections and answers
  // nothing meanwhile.
  void pause();
  void resume();

  // Runs `redis-cli -p N [-a password] args...` and returns its standard
  // output without the final newline. Throws when it does not finish in 10 s.
  template <class... Args>
  std::string cli(const Args&... args) const {
    return run_cli({std::string(std::string_view(args))...});
  }
  std::string run_cli(const std::vector<std::string>& args) const;

 private:
  bool launch();  // false when the port was taken before the server could bind it
  std::string log() const;

  RedisOptions options_;
  TempDir dir_;
  std::filesystem::path unix_socket_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// A test fixture with a running server; skipped when redis-server is missing.
// Override options() for a password or a Unix socket.
class RedisServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  virtual RedisOptions options() const { return {}; }
  RedisServer& redis() { return *server_; }

 private:
  std::optional<RedisServer> server_;
};

}  // namespace zav::testing

#define ZAV_REQUIRE_REDIS()                          \
  if (!::zav::testing::RedisServer::available())     \
  GTEST_SKIP() << "redis-server is not installed; " \
                  "install redis-server and redis-tools to run this test"
