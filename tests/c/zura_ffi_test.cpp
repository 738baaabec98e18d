// The mesh family's writers and readers, and what a C host cannot reach:
// a subscriber whose announcement the publisher holds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "ffi/zura.h"
#include "rt/task.h"
#include "zav/zav.h"
#include "zura/capability/capability_filter.h"
#include "zura/capability/capability_names.h"
#include "zura/capability/capability_set.h"
#include "zura/node/publish.h"
#include "zura/node/sessions.h"
#include "zura/node/zura_node.h"

namespace zav::ffi {
namespace {

constexpr const char* kPsk = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Hand-out after a destructive take cannot fail: ids or messages holding a
// NUL or control bytes come out escaped, never as -99.
TEST(MeshWriters, EventsAndReportsWithNulBytesAreHandedOut) {
  bus::StoredEvent e;
  e.id = std::string("7\0x", 3);
  e.raw = base::Bytes::copy_from(std::string_view("\0\x01\xff", 3));
  e.insertion_ts = 18446744073709551615ull;
  e.shard_id = 65535;
  bus::StoredEvent empty;
  empty.id = "0:1";
  std::vector<bus::StoredEvent> events{e, empty};
  char* out = nullptr;
  size_t len = 0;
  ASSERT_EQ(write_json_out(recv_events_json(events), &out, &len), 0);
  EXPECT_STREQ(out,
               "[{\"id\":\"7\\u0000x\",\"payload_b64\":\"AAH/\",\"insertion_ts\":18446744073709551615,"
               "\"shard_id\":65535},{\"id\":\"0:1\",\"payload_b64\":\"\",\"insertion_ts\":0,\"shard_id\":0}]");
  EXPECT_EQ(len, std::strlen(out));
  zav_free_string(out);

  zura::PublishReport report;
  report.attempted = 3;
  report.delivered = 1;
  report.errors.emplace_back(0x2a, bus::AdapterError::connection("publish: no session for subscriber 0x2a"));
  report.errors.emplace_back(7, bus::AdapterError::fatal(std::string("a\0b", 3)));
  ASSERT_EQ(write_json_out(publish_report_json(report), &out, &len), 0);
  EXPECT_STREQ(out,
               "{\"attempted\":3,\"delivered\":1,\"errors\":[{\"node_id\":42,\"message\":\"connection error: publish: "
               "no session for subscriber 0x2a\"},{\"node_id\":7,\"message\":\"fatal error: a\\u0000b\"}]}");
  zav_free_string(out);
}

TEST(CapabilityFilterJson, ReadsObjectsAndArraysAndRefusesTheRest) {
  auto f = capability_filter_from_json(
      R"({"require_tags":["a"],"gpu_vendor":"NVIDIA","min_vram_gb":0,"require_modalities":["TEXT","image"]})");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->require_tags, std::vector<std::string>{"a"});
  EXPECT_TRUE(f->require_gpu);
  EXPECT_EQ(f->gpu_vendor, zura::parse_gpu_vendor("nvidia"));
  EXPECT_EQ(f->min_vram_gb, 0u);
  EXPECT_EQ(f->require_modalities.size(), 2u);

  auto unknown_vendor = capability_filter_from_json(R"({"gpu_vendor":""})");
  ASSERT_TRUE(unknown_vendor);
  EXPECT_TRUE(unknown_vendor->require_gpu);

  auto eight = capability_filter_from_json("[[],[],[],null,false,null,null,null]");
  ASSERT_TRUE(eight);
  EXPECT_EQ(*eight, zura::CapabilityFilter{});
  EXPECT_TRUE(capability_filter_from_json("[[],[],[],null,null,null,null,null,[\"code\"]]"));

  for (const char* bad : {"[[],[],[]]", R"({"min_memory_gb":-1})", R"({"min_memory_gb":1.5})",
                          R"({"require_modalities":["smell"]})", R"({"require_tags":[],"require_tags":[]})",
                          R"({"require_gpu":1})", "{} x"}) {
    EXPECT_FALSE(capability_filter_from_json(bad)) << bad;
  }
}

struct Node {
  ZavZura* zura = nullptr;
  std::string addr;
  std::string key;
  uint64_t id = 0;
};

Node make_node(const std::string& ip, int offset) {
  Node n;
  for (int i = 0; i < 64 && n.zura == nullptr; ++i) {
    n.addr = ip + ":" + std::to_string(21000 + (::getpid() + offset + i * 131) % 30000);
    std::string cfg = R"({"bind_addr":")" + n.addr + R"(","psk_hex":")" + kPsk + R"("})";
    (void)zav_zura_new(cfg.c_str(), &n.zura);
  }
  char* key = nullptr;
  size_t len = 0;
  EXPECT_EQ(zav_zura_public_key_hex(n.zura, &key, &len), 0);
  n.key = key;
  zav_free_string(key);
  n.id = zav_zura_node_id(n.zura);
  return n;
}

std::shared_ptr<zura::ZuraNode> node_of(ZavZura* z) {
  auto entry = as_zura(z)->enter();
  return entry ? (**entry).node : nullptr;
}

rt::Task<bool> announce(std::shared_ptr<zura::ZuraNode> node) {
  auto r = co_await node->announce_capabilities(zura::CapabilitySet{}.add_tag("role.test"));
  co_return r.has_value();
}

TEST(MeshChannels, ATokenFromAListedRootAdmitsAnAnnouncedSubscriber) {
  Node pub = make_node("127.0.0.1", 0);
  Node sub = make_node("127.0.0.2", 17);
  ASSERT_NE(pub.zura, nullptr);
  ASSERT_NE(sub.zura, nullptr);
  int32_t accept_rc = 1;
  std::thread accepting([&] {
    char* from = nullptr;
    size_t len = 0;
    accept_rc = zav_zura_accept(pub.zura, sub.id, &from, &len);
    if (accept_rc == 0) zav_free_string(from);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(zav_zura_connect(sub.zura, pub.addr.c_str(), pub.key.c_str(), pub.id), 0);
  accepting.join();
  ASSERT_EQ(accept_rc, 0);
  ASSERT_EQ(zav_zura_start(pub.zura), 0);
  ASSERT_EQ(zav_zura_start(sub.zura), 0);

  ZavIdentity* root = nullptr;
  ASSERT_EQ(zav_identity_generate(&root), 0);
  uint8_t root_id[32], sub_entity[32];
  ASSERT_EQ(zav_identity_entity_id(root, root_id), 0);
  ASSERT_EQ(zav_zura_entity_id(sub.zura, sub_entity), 0);
  std::string root_hex;
  for (uint8_t b : root_id) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    root_hex += two;
  }
  std::string cfg = R"({"name":"secure","token_roots":[")" + root_hex + R"("]})";
  ASSERT_EQ(zav_zura_register_channel(pub.zura, cfg.c_str()), 0);

  // The publisher admits by the subscriber's entity, which it learns from
  // the subscriber's announcement.
  auto sub_node = node_of(sub.zura);
  auto pub_node = node_of(pub.zura);
  auto announced = block_on_mesh(announce(sub_node));
  ASSERT_TRUE(announced && *announced);
  bool known = false;
  for (int i = 0; i < 2000 && !known; ++i) {
    known = pub_node->sessions->node_entities.get(sub.id).has_value();
    if (!known) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(known);

  EXPECT_EQ(zav_zura_subscribe_channel(sub.zura, pub.id, "secure"), -116);
  uint8_t* token = nullptr;
  size_t token_len = 0;
  ASSERT_EQ(zav_identity_issue_token(root, sub_entity, 32, R"(["subscribe"])", "secure", 600, 0, &token, &token_len),
            0);
  EXPECT_EQ(zav_zura_subscribe_channel_with_token(sub.zura, pub.id, "secure", token, token_len), 0);
  // A token of all zeros passes the export's checks and is refused there.
  std::vector<uint8_t> zeros(169, 0);
  EXPECT_EQ(zav_zura_subscribe_channel_with_token(sub.zura, pub.id, "secure", zeros.data(), zeros.size()), -116);
  EXPECT_EQ(zav_zura_unsubscribe_channel(sub.zura, pub.id, "secure"), 0);
  zav_free_bytes(token, token_len);
  zav_identity_free(root);

  sub_node.reset();
  pub_node.reset();
  EXPECT_EQ(zav_zura_shutdown(sub.zura), 0);
  EXPECT_EQ(zav_zura_shutdown(pub.zura), 0);
  zav_zura_free(sub.zura);
  zav_zura_free(pub.zura);
}

}  // namespace
}  // namespace zav::ffi
