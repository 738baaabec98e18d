// The device's enrollment file: its text, the owner and mode checks made on
// the opened file, the reader's verdicts and the renewal trigger.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/clock.h"
#include "base/hex.h"
#include "sdk/enroll/device_enrollment.h"
#include "sdk/trust/trust_file.h"
#include "trust_util.h"

namespace zav::sdk::enroll {
namespace {

using sdk::testing::mode_of;
using sdk::testing::read_text;
using sdk::testing::write_text;
namespace fs = std::filesystem;

constexpr int64_t kStart = 1'700'000'000;

class DeviceFileTest : public ::testing::Test {
 protected:
  base::ManualClock clock_{std::chrono::seconds(kStart)};
  base::ClockOverride guard_{clock_};
  zav::testing::TempDir dir_;
  fs::path path_ = dir_ / "enrollment.json";
  std::vector<uint8_t> seed_ = std::vector<uint8_t>(32, 0x42);
  Identity root_ = Identity::from_keypair(zura::EntityKeypair::generate());
  Identity device_ = *Identity::from_bytes(seed_);

  DeviceEnrollment record(uint64_t ttl = 7200) {
    return {device_, *DelegationChain::derive_device(root_, device_.entity_id(), ttl, 4), "127.0.0.1:1|" + std::string(64, 'b') + "|9", 1234};
  }
  std::string file_text(std::string_view seed_hex, std::string_view chain_hex, std::string_view extra = "") {
    return "{\"device_seed\":\"" + std::string(seed_hex) + "\",\"chain\":\"" + std::string(chain_hex) +
           "\",\"enrolled_at\":5" + std::string(extra) + "}";
  }
  void write_private(std::string_view text) {
    write_text(path_, text);
    ::chmod(path_.c_str(), 0600);
  }
};

TEST_F(DeviceFileTest, SaveWritesOwnerOnlyUnderAnyUmaskAndLoadsBack) {
  const DeviceEnrollment e = record();
  const mode_t old = ::umask(0);
  ASSERT_TRUE(e.save(path_));
  ::umask(old);
  EXPECT_EQ(mode_of(path_), 0600u);
  const std::string chain_hex = base::hex::encode(e.chain.to_bytes());
  EXPECT_EQ(read_text(path_), "{\n  \"device_seed\": \"" + base::hex::encode(seed_) + "\",\n  \"chain\": \"" +
                                  chain_hex + "\",\n  \"rendezvous\": \"" + e.rendezvous +
                                  "\",\n  \"enrolled_at\": 1234\n}");
  auto back = DeviceEnrollment::load(path_);
  ASSERT_TRUE(back && *back) << (back ? "none" : back.error().to_string());
  EXPECT_EQ((*back)->device.entity_id(), device_.entity_id());
  EXPECT_EQ((*back)->chain, e.chain);
  EXPECT_EQ((*back)->rendezvous, e.rendezvous);
  EXPECT_EQ((*back)->enrolled_at, 1234u);
  EXPECT_TRUE((*back)->is_valid(zura::RevocationRegistry{}, 0));
  // A second save replaces the file through a fresh temporary name.
  ASSERT_TRUE(e.save(path_));
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename(), "enrollment.json") << "no temporary file is left";
  }
}

TEST_F(DeviceFileTest, OnlyAPrivateRegularFileOfThisUserIsRead) {
  ASSERT_TRUE(record().save(path_));
  ::chmod(path_.c_str(), 0644);
  auto loose = DeviceEnrollment::load(path_);
  ASSERT_FALSE(loose);
  EXPECT_EQ(loose.error().to_string(),
            "device enrollment I/O at " + path_.string() + ": " + path_.string() +
                " has mode 0o644; it holds secret material and must not be group- or world-accessible. Run `chmod 600 " +
                path_.string() + "` (kind: permissive_mode)");
  ::chmod(path_.c_str(), 0600);
  EXPECT_TRUE(DeviceEnrollment::load(path_));

  const fs::path folder = dir_ / "folder";
  fs::create_directory(folder);
  auto dir = DeviceEnrollment::load(folder);
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().to_string().ends_with("(kind: not_regular_file)")) << dir.error().to_string();
  // A symbolic link, even to a private file of this user, is not followed:
  // the checks would otherwise judge a path that can change under them.
  const fs::path link = dir_ / "link.json";
  fs::create_symlink(path_, link);
  auto linked = DeviceEnrollment::load(link);
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().to_string().ends_with("(kind: not_regular_file)")) << linked.error().to_string();
  if (::chown(path_.c_str(), 65534, 65534) == 0) {  // only where this process may give files away
    auto foreign = DeviceEnrollment::load(path_);
    ASSERT_FALSE(foreign);
    EXPECT_TRUE(foreign.error().to_string().find("is owned by uid 65534, not by this process (uid " +
                                                 std::to_string(::geteuid()) + ")") != std::string::npos);
    EXPECT_TRUE(foreign.error().to_string().ends_with("(kind: foreign_owner)"));
  }
  auto none = DeviceEnrollment::load(dir_ / "absent.json");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// Saving into folders that do not exist yet makes them, owner-only whatever
// the umask: the folder of a secret seed is nobody else's to list.
TEST_F(DeviceFileTest, SaveMakesMissingFoldersOwnerOnly) {
  const mode_t old = ::umask(0);
  const fs::path nested = dir_ / "a" / "b" / "enrollment.json";
  auto saved = record().save(nested);
  ::umask(old);
  ASSERT_TRUE(saved) << saved.error().to_string();
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(nested), 0600u);
  auto back = DeviceEnrollment::load(nested);
  ASSERT_TRUE(back && *back);
  // A file where a folder should be is an I/O failure naming the path.
  write_text(dir_ / "plain", "x");
  auto blocked = record().save(dir_ / "plain" / "enrollment.json");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().to_string().starts_with("device enrollment I/O at " + (dir_ / "plain").string()));
}

// The seed never lands in a file someone else prepared at the temporary
// name: a link there is replaced, not followed.
TEST_F(DeviceFileTest, SavingIgnoresAPlantedTemporaryFile) {
  for (auto how : {sdk::testing::Planted::LooseFile, sdk::testing::Planted::Symlink}) {
    const fs::path temp =
        trust::temp_path_for(path_, trust::pid_temp_extension() + "." + std::to_string(SAVE_SEQ.load()));
    fs::remove(dir_ / "target");
    sdk::testing::plant(temp, dir_ / "target", how);
    ASSERT_TRUE(record().save(path_));
    EXPECT_EQ(mode_of(path_), 0600u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
    if (how == sdk::testing::Planted::Symlink) {
      EXPECT_EQ(read_text(dir_ / "target"), "target");
    }
  }
}

TEST_F(DeviceFileTest, ReaderVerdicts) {
  const std::string seed = base::hex::encode(seed_);
  const std::string chain = base::hex::encode(record().chain.to_bytes());
  struct Row {
    std::string text, verdict;  // "ok" or the message after "is corrupt: "
  };
  std::string upper = seed;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  const std::vector<Row> rows = {
      {file_text(seed, chain), "ok"},
      {file_text("0x" + seed, "0x" + chain), "ok"},
      {file_text(upper, chain), "ok"},
      {file_text(seed.substr(1), chain), "device_seed is not valid hex"},
      {file_text(seed.substr(2), chain), "device_seed is not a 32-byte ed25519 seed"},
      {file_text(seed, chain.substr(1)), "chain is not valid hex"},
      {file_text(seed, "00"), "chain: invalid token format"},
      {"{\"device_seed\":\"" + seed + "\",\"chain\":\"" + chain + "\"}", "missing field `enrolled_at`"},
      {file_text(seed, chain, ",\"enrolled_at\":6"), "duplicate field `enrolled_at`"},
  };
  for (const auto& row : rows) {
    write_private(row.text);
    auto r = DeviceEnrollment::load(path_);
    if (row.verdict == "ok") {
      ASSERT_TRUE(r && *r) << row.text;
      EXPECT_EQ((*r)->rendezvous, "") << "an absent locator reads as empty";
      EXPECT_EQ((*r)->device.entity_id(), device_.entity_id());
      continue;
    }
    ASSERT_FALSE(r) << row.text;
    EXPECT_TRUE(r.error().to_string().starts_with("device enrollment at " + path_.string() + " is corrupt: " + row.verdict))
        << r.error().to_string();
  }
}

TEST_F(DeviceFileTest, RenewalIsDueFromTheWindowBeforeTheEarliestExpiry) {
  const DeviceEnrollment e = record(7200);
  const uint64_t exp = kStart + 7200;
  EXPECT_EQ(e.expires_at(), exp);
  EXPECT_FALSE(e.needs_renewal(3600, exp - 3601));
  EXPECT_TRUE(e.needs_renewal(3600, exp - 3600));
  EXPECT_TRUE(e.needs_renewal(UINT64_MAX, 0));

  // Extended to a gateway whose link ends earlier: that expiry counts.
  clock_.advance(base::Duration::from_secs(100));
  const auto gateway = zura::EntityKeypair::generate();
  auto link = zura::PermissionToken::delegate_with_generation(e.chain.tokens()[0], device_.keypair(), 0,
                                                             gateway.entity_id(), zura::kScopeSubscribe);
  ASSERT_TRUE(link);
  std::vector<uint8_t> two = {2};
  for (const auto& t : {e.chain.tokens()[0], *link}) {
    const auto b = t.to_bytes();
    two.insert(two.end(), b.begin(), b.end());
  }
  const DeviceEnrollment extended{device_, *DelegationChain::from_bytes(two), "", 0};
  EXPECT_EQ(extended.expires_at(), std::min(link->not_after(), exp));
}

}  // namespace
}  // namespace zav::sdk::enroll
