#include "support/redis_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/ports.h"

extern char** environ;

namespace zav::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

bool on_path(const char* program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    if (::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// posix_spawnp with stdin from /dev/null and stdout/stderr to `out_fd`.
pid_t spawn(const std::vector<std::string>& argv, int out_fd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDERR_FILENO);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// True once the child has exited (and is reaped).
bool reap(pid_t pid, bool block) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    if (r == pid) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;  // not our child any more
  }
}

// Whether a server on 127.0.0.1:port answers PING, with a password or not.
bool answers_ping(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval tv{0, 200'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, "PING\r\n", 6, MSG_NOSIGNAL) == 6) {
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    std::string_view reply(buf, n > 0 ? static_cast<size_t>(n) : 0);
    ok = reply.starts_with("+PONG") || reply.starts_with("-NOAUTH");
  }
  ::close(fd);
  return ok;
}

}  // namespace

bool RedisServer::available() { return on_path("redis-server") && on_path("redis-cli"); }

RedisServer::RedisServer(RedisOptions options) : options_(std::move(options)) {
  if (options_.unix_socket) unix_socket_ = dir_ / "redis.sock";
  // The port is free when asked for but may be taken before the server binds
  // it; a few fresh ports settle that race.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_tcp_port();
    if (launch()) return;
  }
  throw std::runtime_error("redis-server could not bind a free port:\n" + log());
}

RedisServer::~RedisServer() { stop(); }

std::string RedisServer::url() const {
  std::string auth = options_.password.empty() ? "" : ":" + options_.password + "@";
  return "redis://" + auth + "127.0.0.1:" + std::to_string(port_);
}

void RedisServer::start() {
  if (running()) return;
  if (!launch()) throw std::runtime_error("redis-server could not bind its port again:\n" + log());
}

bool RedisServer::launch() {
  std::vector<std::string> argv = {"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                   "--save", "", "--appendonly", options_.durable ? "yes" : "no",
                                   "--dir", dir_.path().string()};
  if (options_.durable) argv.insert(argv.end(), {"--appendfsync", "always"});
  if (!options_.password.empty()) argv.insert(argv.end(), {"--requirepass", options_.password});
  if (!unix_socket_.empty()) argv.insert(argv.end(), {"--unixsocket", unix_socket_.string(), "--unixsocketperm", "700"});

  auto log_path = dir_ / "redis.log";
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log_fd < 0) throw std::runtime_error("cannot open " + log_path.string());
  pid_ = spawn(argv, log_fd);
  ::close(log_fd);

  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    if (answers_ping(port_)) return true;
    if (reap(pid_, false)) {
      pid_ = -1;
      if (log().find("Address already in use") != std::string::npos) return false;
      throw std::runtime_error("redis-server exited at start:\n" + log());
    }
    std::this_thread::sleep_for(20ms);
  }
  stop();
  throw std::runtime_error("redis-server did not answer PING within 10 s:\n" + log());
}

void RedisServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  reap(pid_, true);
  pid_ = -1;
}

void RedisServer::pause() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void RedisServer::resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

void RedisServer::stop() {
  if (pid_ <= 0) return;
  resume();  // a stopped server would not act on SIGTERM
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + 5s;
  bool gone = false;
  while (!(gone = reap(pid_, false)) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  if (!gone) {
    ::kill(pid_, SIGKILL);
    reap(pid_, true);
  }
  pid_ = -1;
}

std::string RedisServer::log() const {
  std::ifstream in(dir_ / "redis.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string RedisServer::run_cli(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"redis-cli", "-p", std::to_string(port_)};
  if (!options_.password.empty()) argv.insert(argv.end(), {"-a", options_.password, "--no-auth-warning"});
  argv.insert(argv.end(), args.begin(), args.end());

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid;
  try {
    pid = spawn(argv, fds[1]);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::close(fds[1]);

  std::string out;
  const auto deadline = Clock::now() + 10s;
  bool eof = false;
  while (!eof) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) break;
    char buf[4096];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<size_t>(n));
    else if (n == 0) eof = true;
    else if (errno != EINTR && errno != EAGAIN) break;
  }
  ::close(fds[0]);
  if (!eof) {
    ::kill(pid, SIGKILL);
    reap(pid, true);
    throw std::runtime_error("redis-cli did not finish within 10 s");
  }
  reap(pid, true);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void RedisServerTest::SetUp() {
  ZAV_REQUIRE_REDIS();
  server_.emplace(options());
}

}  // namespace zav::testing
