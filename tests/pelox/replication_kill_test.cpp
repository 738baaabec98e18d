// A pinned log over three processes, each a node on 127.0.0.1, .2 or .3
// with a persistent log manager (this test binary run again, see
// ReplicationMember.Serve). The leader is killed with SIGKILL, a survivor
// takes over and goes on appending, and the killed member comes back with
// its identity and its data folder, catches up and holds what the others
// hold. Five seeded rounds.
//
// Members take one command per line on stdin and answer one line on fd 3.
// Every wait is on those answers, bounded.
//
// Records are appended only on a leader that every live member follows,
// and a leader is killed only once the others hold all it has: without
// election terms, records two leaders take under one seq are never
// reconciled, and records a dead leader never shipped come back with it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "base/xxh3.h"
#include "pelox/manager.h"
#include "pelox_test_util.h"
#include "support/seed.h"
#include "zura/node/node_fixture.h"


namespace zav::pelox {
namespace {

constexpr const char* kMemberEnv = "ZAV_PELOX_REPLICATION_MEMBER";
constexpr int kReplyFd = 3;
constexpr std::string_view kChannel = "orders";

// A record's bytes follow from its seq and the writer's salt, so two
// writers of one seq never agree by accident.
std::vector<uint8_t> member_record(uint64_t seq, uint64_t salt) {
  const uint64_t h = base::xxh3_64(std::string_view(reinterpret_cast<const char*>(&seq), sizeof seq)) ^ salt;
  std::vector<uint8_t> out(16 + static_cast<size_t>(h % 97));
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>((h >> (i % 8 * 8)) + i);
  return out;
}

uint64_t log_digest(const PeloxFile& f) {
  std::vector<uint8_t> all;
  for (const auto& e : f.read_range(0, ~uint64_t{0})) {
    const uint64_t seq = e.seq();
    const auto* p = reinterpret_cast<const uint8_t*>(&seq);
    all.insert(all.end(), p, p + sizeof seq);
    const auto b = e.payload.span();
    all.insert(all.end(), b.begin(), b.end());
  }
  return base::xxh3_64(std::string_view(reinterpret_cast<const char*>(all.data()), all.size()));
}

void reply(const std::string& line) {
  const std::string out = line + "\n";
  if (::write(kReplyFd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) std::_Exit(3);
}

class ReplicationMember : public zura::testing::NodeTest {};

// The member's side; runs only when started by the test below.
TEST_F(ReplicationMember, Serve) {
  const char* env = std::getenv(kMemberEnv);
  if (env == nullptr) GTEST_SKIP() << "runs only as a member of the leader-kill test";
  std::istringstream in(env);
  unsigned octet = 0;
  std::string dir, seed_hex;
  in >> octet >> dir >> seed_hex;
  auto seed = base::hex::decode_array<32>(seed_hex);
  ASSERT_TRUE(seed);
  auto keys = zura::EntityKeypair::from_bytes(*seed);
  auto node = build(zura::testing::config_at(static_cast<uint8_t>(octet)), keys.clone());
  ASSERT_TRUE(node);
  const auto bound = base::Duration::from_secs(40);
  reply("hello " + std::to_string(node->node_id) + " " + std::to_string(node->socket->local_addr().port) + " " +
        base::hex::encode(node->noise_static.public_key));

  std::shared_ptr<Pelox> pelox;
  std::optional<PeloxFile> file;
  const auto name = testing::channel(kChannel);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream cmd(line);
    std::string verb;
    cmd >> verb;
    if (verb == "accept") {
      uint64_t peer = 0;
      cmd >> peer;
      auto r = zav::testing::run_within(rt_, bound, zura::testing::accept_task(node, peer));
      reply(r ? "ok" : "err " + r.error().to_string());
    } else if (verb == "connect") {
      uint64_t peer = 0;
      unsigned peer_octet = 0, port = 0;
      std::string key_hex;
      cmd >> peer >> peer_octet >> port >> key_hex;
      const auto k = base::hex::decode_array<32>(key_hex).value_or(std::array<uint8_t, 32>{});
      const auto addr = base::SocketAddr::v4({127, 0, 0, static_cast<uint8_t>(peer_octet)}, static_cast<uint16_t>(port));
      auto r = zav::testing::run_within(rt_, bound, [](std::shared_ptr<zura::ZuraNode> n, base::SocketAddr a,
                                                       std::array<uint8_t, 32> pk, uint64_t id)
                                                        -> rt::Task<base::Result<uint64_t, bus::AdapterError>> {
                                          co_return co_await n->connect(a, pk, id);
                                        }(node, addr, k, peer));
      reply(r ? "ok" : "err " + r.error().to_string());
    } else if (verb == "start") {
      start(node);
      reply("ok");
    } else if (verb == "open") {
      std::vector<uint64_t> pinned;
      for (uint64_t id = 0; cmd >> id;) pinned.push_back(id);
      pelox = Pelox::create({.persistent_dir = dir});
      pelox->enable_replication(node);
      PeloxFileConfig fc = testing::persistent();
      ReplicationConfig rc;
      rc.heartbeat_ms = 100;
      rc.placement = PlacementStrategy::pinned_to(pinned);
      fc.replication = rc;
      auto f = run(pelox->open_file(name, fc));
      if (!f) {
        reply("err " + f.error().to_string());
        continue;
      }
      file = *f;
      reply("ok " + std::to_string(file->next_seq()));
    } else if (verb == "status") {
      if (!file) {
        reply("status 9 0 0 0");
        continue;
      }
      reply("status " + std::to_string(pelox->replication_role(name).value_or(9)) + " " +
            std::to_string(pelox->replication_leader(name).value_or(0)) + " " + std::to_string(file->next_seq()) +
            " " + std::to_string(log_digest(*file)));
    } else if (verb == "append") {
      // Only while leading, and only at the seq the test expects.
      uint64_t first = 0, count = 0, salt = 0;
      cmd >> first >> count >> salt;
      uint64_t done = 0;
      if (file && file->next_seq() == first) {
        for (; done < count; ++done) {
          if (pelox->replication_role(name) != uint8_t{0}) break;
          auto r = file->append(member_record(first + done, salt));
          if (!r) break;
        }
      }
      reply("appended " + std::to_string(done) + " " + std::to_string(file ? file->next_seq() : 0));
    } else if (verb == "metrics") {
      const std::string text = pelox ? pelox->replication_prometheus_text() : std::string();
      const auto at = text.find("brimholt_leader_changes_total{channel=\"orders\"} ");
      reply("metrics " + (at == std::string::npos ? std::string("none") : text.substr(at + 48, text.find('\n', at) - at - 48)));
    } else {
      reply("err unknown command");
    }
  }
  file.reset();
  pelox.reset();
  shutdown(node);
}

using Clock = std::chrono::steady_clock;

// One member process seen from the test: its pipes and what it said.
class Member {
 public:
  Member(unsigned octet, std::filesystem::path dir, std::string seed_hex)
      : octet_(octet), dir_(std::move(dir)), seed_hex_(std::move(seed_hex)) {}
  ~Member() { kill(); }
  Member(const Member&) = delete;
  Member& operator=(const Member&) = delete;

  // Starts the process and reads its greeting.
  [[nodiscard]] bool spawn() {
    int cmd[2], rep[2];
    if (::pipe2(cmd, O_CLOEXEC) != 0 || ::pipe2(rep, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, cmd[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, rep[1], kReplyFd);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_ = testing::spawn_test_child(
        "ReplicationMember.Serve",
        std::string(kMemberEnv) + "=" + std::to_string(octet_) + " " + dir_.string() + " " + seed_hex_, &fa);
    posix_spawn_file_actions_destroy(&fa);
    ::close(cmd[0]);
    ::close(rep[1]);
    to_ = cmd[1];
    from_ = rep[0];
    buf_.clear();
    if (pid_ <= 0) return false;
    auto hello = read_line(std::chrono::seconds(30));
    std::istringstream h(hello.value_or(""));
    std::string word, key;
    h >> word >> id >> port >> key;
    key_hex = key;
    return word == "hello";
  }

  // SIGKILL, then reaped.
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    to_ = from_ = -1;
  }
  [[nodiscard]] bool alive() const { return pid_ > 0; }

  void send(const std::string& line) {
    const std::string out = line + "\n";
    ASSERT_EQ(::write(to_, out.data(), out.size()), static_cast<ssize_t>(out.size())) << "member " << octet_;
  }
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // One command and its answer.
  std::string ask(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    send(line);
    return read_line(limit).value_or("no answer");
  }

  struct Status {
    unsigned role = 9;
    uint64_t belief = 0;
    uint64_t next_seq = 0;
    uint64_t digest = 0;
  };
  Status status() {
    std::istringstream s(ask("status"));
    std::string word;
    Status st;
    s >> word >> st.role >> st.belief >> st.next_seq >> st.digest;
    return st;
  }

  const unsigned octet_;
  uint64_t id = 0;
  unsigned port = 0;
  std::string key_hex;

 private:
  std::filesystem::path dir_;
  std::string seed_hex_;
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buf_;
};

class ReplicationLeaderKill : public ::testing::Test {
 protected:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }

  // `responder` accepts while `initiator` connects; the responder has not
  // started yet (a started node answers only handshakes it began).
  static void join(Member& responder, Member& initiator) {
    responder.send("accept " + std::to_string(initiator.id));
    EXPECT_EQ(initiator.ask("connect " + std::to_string(responder.id) + " " + std::to_string(responder.octet_) + " " +
                            std::to_string(responder.port) + " " + responder.key_hex),
              "ok");
    EXPECT_EQ(responder.read_line(std::chrono::seconds(60)).value_or("no answer"), "ok");
  }

  std::string open_command() const {
    std::string c = "open";
    for (const auto& m : members_) c += " " + std::to_string(m->id);
    return c;
  }

  // The one live member that leads while every other live member follows
  // it; waits for it at most `limit`.
  std::optional<size_t> followed_leader(std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      std::vector<Member::Status> st(members_.size());
      std::optional<size_t> leader;
      size_t leaders = 0;
      for (size_t i = 0; i < members_.size(); ++i) {
        if (!members_[i]->alive()) continue;
        st[i] = members_[i]->status();
        if (st[i].role == 0) {
          leader = i;
          ++leaders;
        }
      }
      bool followed = leaders == 1;
      for (size_t i = 0; followed && i < members_.size(); ++i) {
        if (members_[i]->alive() && i != *leader) {
          followed = st[i].role == 1 && st[i].belief == members_[*leader]->id;
        }
      }
      if (followed) return leader;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  // Waits until every live member holds `next_seq` records with the same
  // digest; the digest, or nothing after `limit`.
  std::optional<uint64_t> converged(uint64_t next_seq, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      std::optional<uint64_t> digest;
      bool same = true;
      for (auto& m : members_) {
        if (!m->alive()) continue;
        const auto st = m->status();
        if (st.next_seq != next_seq || (digest && *digest != st.digest)) {
          same = false;
          break;
        }
        digest = st.digest;
      }
      if (same) return digest;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  // Appends `count` records on the followed leader, finding it again if
  // leadership moves; the seq after them.
  uint64_t append(uint64_t next, uint64_t count, uint64_t salt) {
    uint64_t left = count;
    for (int tries = 0; left > 0 && tries < 20; ++tries) {
      auto leader = followed_leader(std::chrono::seconds(30));
      if (!leader) {
        ADD_FAILURE() << "no followed leader while appending";
        return next;
      }
      while (left > 0) {
        const uint64_t chunk = std::min<uint64_t>(left, 1000);
        std::istringstream r(members_[*leader]->ask("append " + std::to_string(next) + " " + std::to_string(chunk) +
                                                    " " + std::to_string(salt)));
        std::string word;
        uint64_t done = 0, now_next = 0;
        r >> word >> done >> now_next;
        EXPECT_EQ(word, "appended");
        next += done;
        left -= done;
        if (done < chunk) break;
      }
    }
    EXPECT_EQ(left, 0u);
    return next;
  }

  std::vector<std::unique_ptr<Member>> members_;
};

TEST_F(ReplicationLeaderKill, SurvivorsTakeOverAndTheKilledMemberCatchesUp) {
  const uint64_t seed = zav::testing::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::vector<testing::TempDir> dirs(3);
  for (unsigned octet = 1; octet <= 3; ++octet) {
    std::array<uint8_t, 32> s{};
    for (auto& b : s) b = static_cast<uint8_t>(rng());
    members_.push_back(std::make_unique<Member>(octet, dirs[octet - 1].path(), base::hex::encode(s)));
    ASSERT_TRUE(members_.back()->spawn()) << "member " << octet << " did not start";
  }
  join(*members_[1], *members_[0]);
  join(*members_[2], *members_[0]);
  join(*members_[2], *members_[1]);
  for (auto& m : members_) ASSERT_EQ(m->ask("start"), "ok");
  for (auto& m : members_) ASSERT_EQ(m->ask(open_command()), "ok 0");
  ASSERT_TRUE(followed_leader(std::chrono::seconds(30))) << "no leader emerged";

  uint64_t next = 0;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    next = append(next, round == 0 ? 10000 : 500 + rng() % 2500, rng());
    ASSERT_TRUE(converged(next, std::chrono::seconds(120))) << "replicas did not reach " << next;
    auto leader = followed_leader(std::chrono::seconds(30));
    ASSERT_TRUE(leader);
    const size_t dead = *leader;
    members_[dead]->kill();

    // A survivor takes over and takes more records.
    auto next_leader = followed_leader(std::chrono::seconds(30));
    ASSERT_TRUE(next_leader) << "no leader after the kill";
    EXPECT_NE(*next_leader, dead);
    const uint64_t at_kill = next;
    next = append(next, 200 + rng() % 800, rng());

    // The killed member returns with its identity and its log.
    Member& back = *members_[dead];
    ASSERT_TRUE(back.spawn()) << "member did not restart";
    for (auto& m : members_) {
      if (m.get() != &back) join(back, *m);
    }
    ASSERT_EQ(back.ask("start"), "ok");
    ASSERT_EQ(back.ask(open_command()), "ok " + std::to_string(at_kill));
    ASSERT_TRUE(converged(next, std::chrono::seconds(120))) << "the returning member did not catch up to " << next;
    ASSERT_TRUE(followed_leader(std::chrono::seconds(30)));
  }
  auto leader = followed_leader(std::chrono::seconds(30));
  ASSERT_TRUE(leader);
  EXPECT_NE(members_[*leader]->ask("metrics"), "metrics 0");
}

}  // namespace
}  // namespace zav::pelox
