// The revocation store and the device registry on real files: their text
// byte for byte, the tolerant and fail-closed readers, the locked updates
// and saves that never write through a planted temporary file.
#include <gtest/gtest.h>

#include "base/hex.h"
#include "sdk/trust/device_registry.h"
#include "sdk/trust/revocation_store.h"
#include "sdk/trust/trust_file.h"
#include "trust_util.h"

namespace zav::sdk::trust {
namespace {

using sdk::testing::mode_of;
using sdk::testing::read_text;
using sdk::testing::write_text;
namespace fs = std::filesystem;

zura::EntityId id_of(uint8_t fill) {
  std::array<uint8_t, 32> b{};
  b.fill(fill);
  return zura::EntityId(b);
}
std::string hex_of(uint8_t fill) { return base::hex::encode(id_of(fill).bytes()); }

class TrustFileTest : public ::testing::Test {
 protected:
  zav::testing::TempDir dir_;
  fs::path store_ = dir_ / "zav-zura" / "delegation-revocations.json";
  fs::path devices_ = dir_ / "zav-zura" / "devices.json";
};

TEST_F(TrustFileTest, SideFileNamesFollowTheExtensionRule) {
  EXPECT_EQ(sidecar_lock_path("/a/mcp-pins.json"), fs::path("/a/mcp-pins.json.lock"));
  EXPECT_EQ(temp_path_for("/a/mcp-pins.json", "tmp.4242"), fs::path("/a/mcp-pins.tmp.4242"));
  EXPECT_EQ(temp_path_for("/a/devices", "tmp.7"), fs::path("/a/devices.tmp.7"));
  EXPECT_EQ(temp_path_for("/a/.hidden", "tmp.7"), fs::path("/a/.hidden.tmp.7"));
  EXPECT_EQ(temp_path_for("/a/x.y.json", "tmp.7"), fs::path("/a/x.y.tmp.7"));
}

TEST_F(TrustFileTest, EntityHexAcceptsOneLowerPrefixAndEitherCase) {
  const std::string h = hex_of(0xab);
  struct Row {
    std::string text, verdict;
  };
  std::string upper = h;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  std::string bad6 = h;
  bad6[5] = 'g';
  const std::vector<Row> rows = {
      {h, "ok"},
      {"0x" + h, "ok"},
      {upper, "ok"},
      {"0X" + h, "issuer must be 64 hex chars, got 66"},
      {h.substr(1), "issuer must be 64 hex chars, got 63"},
      {"0", "issuer must be 64 hex chars, got 1"},
      {bad6, "issuer has non-hex char at 5"},
  };
  for (const auto& row : rows) {
    auto r = decode_entity_hex(row.text, "issuer");
    EXPECT_EQ(r ? "ok" : r.error(), row.verdict) << row.text;
    if (r) {
      EXPECT_EQ(*r, id_of(0xab));
    }
  }
}

TEST_F(TrustFileTest, RevocationStoreTextIsByteExact) {
  ASSERT_TRUE(RevocationStore::revoke_below(store_, id_of(0xbb), 1));
  const std::string one = "{\n  \"floors\": [\n    {\n      \"issuer\": \"" + hex_of(0xbb) +
                          "\",\n      \"generation\": 1\n    }\n  ]\n}";
  EXPECT_EQ(read_text(store_), one);
  EXPECT_EQ(std::count(one.begin(), one.end(), '\n'), 7) << "eight lines, no newline after the brace";
  EXPECT_EQ(mode_of(store_), 0600u);
  EXPECT_TRUE(fs::exists(sidecar_lock_path(store_)));
  EXPECT_FALSE(fs::exists(temp_path_for(store_, pid_temp_extension())));

  // Issuers ascending; a lower raise keeps the floor and still rewrites.
  ASSERT_TRUE(RevocationStore::revoke_below(store_, id_of(0xaa), 5));
  ASSERT_TRUE(RevocationStore::revoke_below(store_, id_of(0xaa), 1));
  auto s = RevocationStore::load(store_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->floors.at(id_of(0xaa)), 5u);
  RevocationStore want;
  want.floors = {{id_of(0xaa), 5}, {id_of(0xbb), 1}};
  EXPECT_EQ(read_text(store_), want.to_text());
  EXPECT_LT(read_text(store_).find(hex_of(0xaa)), read_text(store_).find(hex_of(0xbb)));
  EXPECT_EQ(RevocationStore{}.to_text(), "{\n  \"floors\": []\n}");

  zura::RevocationRegistry reg;
  s->apply_to(reg);
  EXPECT_EQ(reg.floor(id_of(0xaa)), 5u);
  EXPECT_EQ(reg.floor(id_of(0xbb)), 1u);
}

TEST_F(TrustFileTest, RevocationReaderIsTolerantButFailsClosed) {
  auto missing = RevocationStore::load(store_);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->floors.empty());
  EXPECT_FALSE(fs::exists(store_.parent_path())) << "loading creates nothing";
  fs::create_directories(store_.parent_path());
  const std::string a = hex_of(0xaa);
  struct Row {
    std::string text;
    std::string verdict;  // "empty", "floor N" or the corrupt text's tail
  };
  const std::vector<Row> rows = {
      {"{}", "empty"},
      {"{\"floors\":[]}", "empty"},
      {"[]", "empty"},
      {"{\"other\":1,\"floors\":[{\"issuer\":\"" + a + "\",\"generation\":3,\"x\":0},[\"" + a + "\",1]]}", "floor 3"},
      {"{\"floors\":[{\"issuer\":\"0x" + a + "\",\"generation\":2}]}", "floor 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"floors\":[{\"issuer\":\"" + a + "\",\"generation\":-1}]}", "corrupt"},
      {"{\"floors\":[{\"issuer\":\"" + a + "\",\"generation\":4294967296}]}", "corrupt"},
      {"{\"floors\":[],\"floors\":[]}", "duplicate field `floors`"},
      {"{\"floors\":[{\"issuer\":\"0X" + a + "\",\"generation\":1}]}", "issuer must be 64 hex chars, got 66"},
  };
  for (const auto& row : rows) {
    write_text(store_, row.text);
    auto s = RevocationStore::load(store_);
    if (row.verdict == "empty") {
      ASSERT_TRUE(s) << row.text;
      EXPECT_TRUE(s->floors.empty());
    } else if (row.verdict.starts_with("floor ")) {
      ASSERT_TRUE(s) << row.text << ": " << s.error().to_string();
      EXPECT_EQ(s->floors.at(id_of(0xaa)), static_cast<uint32_t>(std::stoul(row.verdict.substr(6))));
    } else {
      ASSERT_FALSE(s) << row.text;
      EXPECT_EQ(s.error().kind, RevocationStoreErrorKind::Corrupt);
      const std::string text = s.error().to_string();
      EXPECT_TRUE(text.starts_with("revocation store at " + store_.string() + " is corrupt: ")) << text;
      if (row.verdict != "corrupt") {
        EXPECT_NE(text.find(row.verdict), std::string::npos) << text;
      }
    }
  }
  // A corrupt store refuses a revocation rather than overwrite it.
  write_text(store_, "garbage");
  EXPECT_FALSE(RevocationStore::revoke_below(store_, id_of(1), 1));
  EXPECT_EQ(read_text(store_), "garbage");
}

TEST_F(TrustFileTest, DeviceRegistryTextIsByteExact) {
  ASSERT_TRUE(DeviceRegistry::record(devices_, {std::nullopt, "laptop", {"a", "b"}, id_of(0x02), 100}));
  ASSERT_TRUE(DeviceRegistry::record(devices_, {std::nullopt, "phone", {}, id_of(0x01), 200}));
  ASSERT_TRUE(DeviceRegistry::mark_revoked(devices_, id_of(0x01), 300));
  const std::string want = "{\n  \"devices\": [\n    {\n      \"device\": \"" + hex_of(0x01) +
                           "\",\n      \"name\": \"phone\",\n      \"tags\": [],\n      \"enrolled_at\": 200,\n"
                           "      \"revoked_at\": 300\n    },\n    {\n      \"device\": \"" + hex_of(0x02) +
                           "\",\n      \"name\": \"laptop\",\n      \"tags\": [\n        \"a\",\n        \"b\"\n"
                           "      ],\n      \"enrolled_at\": 100\n    }\n  ]\n}";
  EXPECT_EQ(read_text(devices_), want);
  EXPECT_EQ(mode_of(devices_), 0600u);
  EXPECT_EQ(DeviceRegistry{}.to_text(), "{\n  \"devices\": []\n}");

  // A revoked record is replaced whole; forget tells whether one existed.
  ASSERT_TRUE(DeviceRegistry::record(devices_, {std::nullopt, "phone2", {"t"}, id_of(0x01), 400}));
  auto reg = DeviceRegistry::load(devices_);
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->devices.at(id_of(0x01)), (DeviceRecord{std::nullopt, "phone2", {"t"}, id_of(0x01), 400}));
  EXPECT_EQ(*DeviceRegistry::forget(devices_, id_of(0x01)), true);
  EXPECT_EQ(*DeviceRegistry::forget(devices_, id_of(0x01)), false);
  EXPECT_EQ(DeviceRegistry::load(devices_)->devices.size(), 1u);
}

TEST_F(TrustFileTest, DeviceReaderTable) {
  fs::create_directories(devices_.parent_path());
  const std::string d = hex_of(0x07);
  struct Row {
    std::string text, verdict;
  };
  const std::vector<Row> rows = {
      {"{}", "0"},
      {"{\"devices\":[]}", "0"},
      {"{\"devices\":[{\"device\":\"0x" + d + "\",\"name\":\"n\",\"enrolled_at\":1,\"revoked_at\":null}]}", "1"},
      {"{\"devices\":[[\"" + d + "\",\"n\",[\"x\"],1,9]]}", "1"},
      {"{\"devices\":[{\"device\":\"" + d + "\",\"name\":\"a\",\"enrolled_at\":1},{\"device\":\"" + d +
           "\",\"name\":\"b\",\"enrolled_at\":2}]}",
       "1"},
      {"", "EOF while parsing a value"},
      {"{\"devices\":[{\"device\":\"" + d + "\",\"enrolled_at\":1}]}", "missing field `name`"},
      {"{\"devices\":[{\"device\":\"" + d.substr(2) + "\",\"name\":\"n\",\"enrolled_at\":1}]}",
       "device id must be 64 hex chars, got 62"},
      {"{\"devices\":[{\"device\":\"z" + d.substr(1) + "\",\"name\":\"n\",\"enrolled_at\":1}]}",
       "device id has non-hex char at 0"},
  };
  for (const auto& row : rows) {
    write_text(devices_, row.text);
    auto r = DeviceRegistry::load(devices_);
    if (row.verdict.size() == 1) {
      ASSERT_TRUE(r) << row.text << ": " << r.error().to_string();
      EXPECT_EQ(r->devices.size(), std::stoul(row.verdict)) << row.text;
    } else {
      ASSERT_FALSE(r) << row.text;
      EXPECT_TRUE(r.error().to_string().starts_with("device registry at " + devices_.string() + " is corrupt: "));
      EXPECT_NE(r.error().to_string().find(row.verdict), std::string::npos) << r.error().to_string();
    }
  }
  write_text(devices_, rows[4].text);
  auto later = DeviceRegistry::load(devices_);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->devices.begin()->second.name, "b") << "the later entry wins";
  write_text(devices_, rows[3].text);
  auto arr = DeviceRegistry::load(devices_);
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->devices.begin()->second.revoked_at, 9u);
  EXPECT_EQ(arr->devices.begin()->second.tags, std::vector<std::string>{"x"});
}

// A temporary name planted by someone else is neither written through nor
// allowed to set the saved file's mode.
TEST_F(TrustFileTest, SavesIgnoreAPlantedTemporaryFile) {
  const mode_t old = ::umask(0);
  for (auto how : {sdk::testing::Planted::LooseFile, sdk::testing::Planted::Symlink}) {
    for (const fs::path& file : {store_, devices_}) {
      fs::create_directories(file.parent_path());
      fs::remove(file);
      const fs::path temp = temp_path_for(file, pid_temp_extension());
      const fs::path target = dir_ / "target";
      fs::remove(temp);
      fs::remove(target);
      sdk::testing::plant(temp, target, how);
      if (file == store_) {
        ASSERT_TRUE(RevocationStore::revoke_below(file, id_of(3), 2));
      } else {
        ASSERT_TRUE(DeviceRegistry::record(file, {std::nullopt, "n", {}, id_of(3), 1}));
      }
      EXPECT_EQ(mode_of(file), 0600u) << file;
      EXPECT_FALSE(fs::exists(fs::symlink_status(temp))) << temp;
      if (how == sdk::testing::Planted::Symlink) {
        EXPECT_EQ(read_text(target), "target");
        EXPECT_EQ(mode_of(target), 0644u);
      }
    }
  }
  ::umask(old);
}

}  // namespace
}  // namespace zav::sdk::trust
