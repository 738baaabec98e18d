#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <random>

#include "base/hex.h"
#include "org_fixture.h"
#include "zura/org/authority.h"

namespace zav::zura::org {
namespace {

namespace fs = std::filesystem;
using namespace org_fixture;
using AK = OrgAuthorityErrorKind;

class AuthorityDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::canonical(fs::temp_directory_path()) /
            ("zav-authority-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directory(root_);
    ::chmod(root_.c_str(), 0700);
    dir_ = root_ / "auth";
    docs_.cert.not_before = current_timestamp() - 10;
    docs_.cert.not_after = docs_.cert.not_before + 86400;
    docs_.resign_cert();
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  EntityId node() const { return docs_.keys.member.entity_id(); }
  void put(const fs::path& p, std::string_view text, mode_t mode = 0600) const {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    ::chmod(p.c_str(), mode);
  }
  std::string membership(std::string_view extra = "", uint32_t version = 1) const {
    return fmt::format("{{\"version\":{},\"owner_org\":\"{}\",\"owner_cert\":\"{}\"{}}}", version,
                       docs_.cert.org_id.to_string(), docs_.cert.to_hex(), extra);
  }
  std::string key_file(uint8_t version = 2, size_t size = 97) const {
    std::string k(size, '\x5a');
    if (size) k[0] = static_cast<char>(version);
    return k;
  }
  void provision(std::string_view floors = "[]") const {
    fs::create_directory(dir_);
    ::chmod(dir_.c_str(), 0700);
    put(dir_ / "owner-membership.json", membership());
    put(dir_ / "owner-audience.key", key_file());
    put(dir_ / "revocation-state.json", fmt::format("{{\"version\":1,\"floors\":{}}}", floors));
  }
  std::string open_error() const {
    auto a = NodeAuthority::open(dir_, node());
    return a ? std::string("ok") : a.error().message;
  }
  std::string untrusted_text(const fs::path& p, std::string_view reason) const {
    return fmt::format("authority directory {} is not a trusted local boundary: {}; it must be a directory owned by "
                       "the current user and not group/other-writable (owner-only 0700) \u2014 refusing to "
                       "provision or open authority state inside it",
                       p.string(), reason);
  }

  fs::path root_, dir_;
  Documents docs_;
};

TEST_F(AuthorityDirTest, OpensAProvisionedDirectory) {
  provision();
  auto a = NodeAuthority::open(dir_, node());
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ((*a)->config().owner_org, docs_.cert.org_id);
  EXPECT_EQ((*a)->config().verification_skew_secs, 0u);
  EXPECT_EQ((*a)->owner_audience().audience_id[0], 0x5a);
  std::ostringstream shown;
  shown << (*a)->owner_audience().secret;
  EXPECT_EQ(shown.str().find("5a"), std::string::npos);
  // A relative spelling with "." parts and a trailing separator names the same directory.
  const fs::path cwd = fs::current_path();
  fs::current_path(root_);
  EXPECT_TRUE(NodeAuthority::open("./auth/", node()));
  fs::current_path(cwd);
}

TEST_F(AuthorityDirTest, DirectoryMatrix) {
  const uid_t euid = ::geteuid();
  struct Row {
    const char* name;
    mode_t mode;
    bool ok;
    std::string reason;
  };
  const Row rows[] = {
      {"0700", 0700, true, ""},
      {"0755", 0755, true, ""},
      {"0640", 0640, true, ""},
      {"0775", 0775, false, "group/other-writable (mode 0775)"},
      {"0757", 0757, false, "group/other-writable (mode 0757)"},
  };
  for (const auto& row : rows) {
    provision();
    ::chmod(dir_.c_str(), row.mode);
    const std::string got = open_error();
    EXPECT_EQ(got, row.ok ? "ok" : untrusted_text(dir_, row.reason)) << row.name;
    struct stat st {};
    ::stat(dir_.c_str(), &st);
    if (row.ok) {
      EXPECT_EQ(st.st_mode & 07777, 0700u) << row.name;
    }
  }

  // A symbolic link to a good directory is not a directory.
  provision();
  const fs::path link = root_ / "link";
  fs::create_directory_symlink(dir_, link);
  auto via_link = NodeAuthority::open(link, node());
  ASSERT_FALSE(via_link);
  EXPECT_EQ(via_link.error().message, untrusted_text(link, "path exists but is not a directory"));

  // A group-writable ancestor without the sticky bit, then with it.
  const fs::path mid = root_ / "mid", inner = mid / "auth";
  fs::create_directory(mid);
  ::chmod(mid.c_str(), 0777);
  auto loose = NodeAuthority::open(inner, node());
  ASSERT_FALSE(loose);
  EXPECT_EQ(loose.error().message,
            untrusted_text(inner, fmt::format("ancestor {} group/other-writable without the sticky bit (mode 0777) "
                                              "\u2014 another account could replace the authority directory entry "
                                              "through it",
                                              mid.string())));
  EXPECT_FALSE(fs::exists(inner));
  ::chmod(mid.c_str(), 01777);
  auto sticky = NodeAuthority::open(inner, node());
  ASSERT_FALSE(sticky);
  EXPECT_EQ(sticky.error().kind, AK::FileMissing);  // created, with nothing in it yet
  struct stat st {};
  ASSERT_EQ(::stat(inner.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Missing parents are created, each 0700, and the membership file is named.
  const fs::path deep = root_ / "a" / "b" / "auth";
  auto created = NodeAuthority::open(deep, node());
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message, "authority file missing: " + (deep / "owner-membership.json").string() +
                                         "; run `zav node adopt` to provision");
  ASSERT_EQ(::stat((root_ / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Ownership rows need another account: root can hand the directory to uid 65534.
  if (euid != 0) GTEST_SKIP() << "other owners need root to chown (uid " << euid << ")";
  provision();
  ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
  EXPECT_EQ(open_error(), untrusted_text(dir_, "owned by uid 65534, not the current effective user 0"));
  ASSERT_EQ(::chown(dir_.c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(root_.c_str(), 65534, 65534), 0);
  EXPECT_EQ(open_error(),
            untrusted_text(dir_, fmt::format("ancestor {} owned by uid 65534, neither the current user 0 nor root "
                                             "\u2014 another account could replace the authority directory entry "
                                             "through it",
                                             root_.string())));
  ASSERT_EQ(::chown(root_.c_str(), 0, 0), 0);
}

TEST_F(AuthorityDirTest, FileRows) {
  const std::string mpath = (dir_ / "owner-membership.json").string();
  const std::string kpath = (dir_ / "owner-audience.key").string();
  struct Row {
    const char* name;
    std::string membership;
    std::string key;
    mode_t key_mode;
    std::string want;  // exact, or a prefix ending in "*"
  };
  const Row rows[] = {
      {"skew given", membership(",\"verification_skew_secs\":300"), key_file(), 0600, "ok"},
      {"extra key", membership(",\"other\":1"), key_file(), 0600, "authority file corrupt: " + mpath + " (*"},
      {"version 2", membership("", 2), key_file(), 0600,
       "authority file " + mpath + " has unsupported version 2"},
      {"skew 301", membership(",\"verification_skew_secs\":301"), key_file(), 0600,
       "owner certificate invalid: clock-skew tolerance exceeds MAX_TOKEN_CLOCK_SKEW_SECS"},
      {"key 96", membership(), key_file(2, 96), 0600,
       "authority file corrupt: owner-audience.key (expected exactly 97 bytes, found 96)"},
      {"key 98", membership(), key_file(2, 98), 0600,
       "authority file corrupt: owner-audience.key (expected exactly 97 bytes, found 98)"},
      {"key v1", membership(), key_file(1), 0600, "authority file owner-audience.key has unsupported version 1"},
      {"key 0640", membership(), key_file(), 0640,
       "owner audience key " + kpath +
           " has permissive mode 0o640 (group/other readable); tighten to 0600 \u2014 refusing to treat a "
           "possibly-disclosed audience key as installed"},
  };
  for (const auto& row : rows) {
    provision();
    put(dir_ / "owner-membership.json", row.membership);
    put(dir_ / "owner-audience.key", row.key, row.key_mode);
    const std::string got = open_error();
    if (row.want.ends_with("*"))
      EXPECT_TRUE(got.starts_with(row.want.substr(0, row.want.size() - 1))) << row.name << ": " << got;
    else
      EXPECT_EQ(got, row.want) << row.name;
  }

  // A floor equal to the generation passes; one above refuses.
  const std::string org = docs_.cert.org_id.to_string(), member = base::hex::encode(node().bytes());
  provision(fmt::format("[{{\"org\":\"{}\",\"member\":\"{}\",\"floor\":7}}]", org, member));
  EXPECT_EQ(open_error(), "ok");
  provision(fmt::format("[{{\"org\":\"{}\",\"member\":\"{}\",\"floor\":8}}]", org, member));
  EXPECT_EQ(open_error(), "owner certificate generation 7 is below the persisted revocation floor 8");

  // Another node's certificate is refused before any signature work.
  provision();
  auto other = NodeAuthority::open(dir_, docs_.keys.provider.entity_id());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "owner certificate names " + node().to_string() + ", but this node is " +
                                       docs_.keys.provider.entity_id().to_string());

  // The state file's own refusals come through unchanged.
  provision();
  fs::remove(dir_ / "revocation-state.json");
  auto missing = NodeAuthority::open(dir_, node());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, AK::Revocation);
  EXPECT_TRUE(missing.error().message.starts_with("revocation state file missing at "));
}

TEST_F(AuthorityDirTest, WaitsForAnotherProcessHoldingTheLock) {
  provision();
  const fs::path lock = dir_ / "revocation-state.json.lock";
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT, 0600);
    ::flock(fd, LOCK_EX);
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    (void)!::read(go[0], &c, 1);
    ::_exit(0);  // the lock goes with the process
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  std::atomic<bool> opened{false};
  std::thread opener([&] {
    auto a = NodeAuthority::open(dir_, node());
    EXPECT_TRUE(a);
    opened = true;
  });
  // The opener cannot finish while the other process holds the lock.
  EXPECT_FALSE(opened.load());
  (void)!::write(go[1], &c, 1);
  opener.join();
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(opened.load());
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

TEST_F(AuthorityDirTest, GrantAudienceSecretFiles) {
  fs::create_directory(dir_);
  ::chmod(dir_.c_str(), 0700);
  std::string good(97, '\x33');
  good[0] = 1;
  const fs::path p = dir_ / "grant.secret";
  put(p, good);
  EXPECT_TRUE(load_grant_audience_secret(p));
  put(p, good + "x");
  EXPECT_EQ(load_grant_audience_secret(p).error().message,
            "authority file corrupt: " + p.string() + " (audience secret has trailing bytes after 97)");
  put(p, good.substr(0, 96));
  EXPECT_TRUE(load_grant_audience_secret(p).error().message.starts_with(
      "authority I/O at " + p.string() + ": audience secret is shorter than 97 bytes: "));
  put(p, good, 0644);
  EXPECT_EQ(load_grant_audience_secret(p).error().kind, AK::PermissiveKeyMode);
  std::string v2 = good;
  v2[0] = 2;
  put(p, v2);
  EXPECT_EQ(load_grant_audience_secret(p).error().message,
            "authority file corrupt: " + p.string() + " (audience secret failed to decode)");
  const fs::path link = dir_ / "link.secret";
  fs::create_symlink(p, link);
  EXPECT_EQ(load_grant_audience_secret(link).error().message,
            "authority I/O at " + link.string() +
                ": open audience secret: refusing symlink: authority files must be regular files");
}

}  // namespace
}  // namespace zav::zura::org
