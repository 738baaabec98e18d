// The capability-set document, read into the set the node announces, and
// the requirement and scope documents of the queries, read through the
// exports on a node that announces nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ffi/zura_caps.h"
#include "zav/zav.h"

namespace zav::ffi {
namespace {

constexpr const char* kPsk = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char* kEmpty = R"({"tags":[],"metadata":{}})";
constexpr const char* kRefused = "";

struct SetCase {
  const char* doc;
  const char* canonical;  // the set's JSON form; empty when the document is refused
};

std::string canonical(const char* doc) {
  auto set = capability_set_from_json(doc);
  return set ? set->to_json() : std::string();
}

TEST(CapabilitySetJson, ReadingRules) {
  const std::vector<SetCase> cases = {
      {"{}", kEmpty},
      {"[]", kEmpty},
      {" {} \t\r\n", kEmpty},
      {"", kRefused},
      {"  ", kRefused},
      {"{} x", kRefused},
      {"{}{}", kRefused},
      {R"({"hardware":null,"software":null,"limits":null})", kEmpty},
      {R"({"models":null})", kRefused},
      {R"({"tags":null})", kRefused},
      {R"({"hardware":{},"software":{},"limits":{}})", kEmpty},
      {R"({"tags":["a"],"tags":["b"]})", kRefused},
      {R"({"hardware":{"cpu_cores":1,"cpu_cores":2}})", kRefused},
      {R"({"future":{"deep":[1,{"x":null}]},"tags":["gpu"]})", R"({"tags":["gpu"],"metadata":{}})"},
      // Integers: range, fraction, exponent, sign.
      {R"({"hardware":{"memory_gb":16.0}})", kRefused},
      {R"({"hardware":{"memory_gb":1e0}})", kRefused},
      {R"({"hardware":{"memory_gb":-1}})", kRefused},
      {R"({"hardware":{"memory_gb":4294967296}})", kRefused},
      {R"({"hardware":{"memory_gb":4294967295}})", R"({"tags":["hardware.memory_gb=4294967295"],"metadata":{}})"},
      {R"({"hardware":{"storage_gb":4294967296}})", R"({"tags":["hardware.storage_gb=4294967296"],"metadata":{}})"},
      // CPU facts only with a core count; 16-bit fields saturate.
      {R"({"hardware":{"cpu_threads":16}})", kEmpty},
      {R"({"hardware":{"cpu_cores":8}})", R"({"tags":["hardware.cpu_cores=8","hardware.cpu_threads=8"],"metadata":{}})"},
      {R"({"hardware":{"cpu_cores":100000,"cpu_threads":70000}})",
       R"({"tags":["hardware.cpu_cores=65535","hardware.cpu_threads=65535"],"metadata":{}})"},
      // GPUs: vendor names without regard to case, nothing trimmed.
      {R"({"hardware":{"gpu":{}}})", R"({"tags":["hardware.gpu"],"metadata":{}})"},
      {R"({"hardware":{"gpu":{"vendor":"NVIDIA","model":"A100","vram_gb":80}}})", R"({"tags":["hardware.gpu","hardware.gpu.model=A100","hardware.gpu.vendor=nvidia","hardware.gpu.vram_gb=80"],"metadata":{}})"},
      {R"({"hardware":{"gpu":{"vendor":"nvidia "}}})", R"({"tags":["hardware.gpu"],"metadata":{}})"},
      {R"({"hardware":{"gpu":{"vendor":""}}})", R"({"tags":["hardware.gpu"],"metadata":{}})"},
      {R"({"hardware":{"gpu":{"vendor":null,"compute_units":70000,"tensor_cores":null}}})", R"({"tags":["hardware.gpu","hardware.gpu.compute_units=65535"],"metadata":{}})"},
      {R"({"hardware":{"gpu":{"model":null}}})", kRefused},
      {R"({"hardware":{"gpu":{"vram_gb":null}}})", kRefused},
      {R"({"hardware":{"additional_gpus":null}})", kRefused},
      {R"({"hardware":{"additional_gpus":[{"vendor":"amd","vram_gb":24}]}})", kEmpty},
      // Accelerators are read and checked but reach no tag.
      {R"({"hardware":{"accelerators":[{"kind":"TPU","tops_x10":70000}]}})", kEmpty},
      {R"({"hardware":{"accelerators":[{"kind":"tpu","memory_gb":"8"}]}})", kRefused},
      // Array forms: a GPU has six fields, every one of the last three
      // nullable, so exactly six values.
      {R"({"hardware":{"gpu":["nvidia","A100",80,null,null]}})", kRefused},
      {R"({"hardware":{"gpu":["nvidia","A100",80,null,null,null]}})", R"({"tags":["hardware.gpu","hardware.gpu.model=A100","hardware.gpu.vendor=nvidia","hardware.gpu.vram_gb=80"],"metadata":{}})"},
      {R"({"hardware":{"gpu":["nvidia","A100",80,null,null,null,1]}})", kRefused},
      // Hardware: the eighth field (accelerators) may go, the seventh may not.
      {R"({"hardware":[8,null,null,null,[],null]})", kRefused},
      {R"({"hardware":[8,null,null,null,[],null,null]})", R"({"tags":["hardware.cpu_cores=8","hardware.cpu_threads=8"],"metadata":{}})"},
      {R"({"hardware":[8,null,null,null,[],null,null,[]]})", R"({"tags":["hardware.cpu_cores=8","hardware.cpu_threads=8"],"metadata":{}})"},
      {R"({"hardware":[8,null,null,null,[],null,null,[],1]})", kRefused},
      // The top level may stop anywhere, but has six fields.
      {R"([null,null,[],[],["gpu"]])", R"({"tags":["gpu"],"metadata":{}})"},
      {R"([null,null,[],[],[],null])", kEmpty},
      {R"([null,null,[],[],[],null,1])", kRefused},
      // Software: name/version pairs keep the first two strings.
      {R"({"software":{"os":"linux","runtimes":[["python"],["python","3.11","x"],[]]}})", R"({"tags":["software.os=linux","software.runtime.python=3.11"],"metadata":{}})"},
      // Models: modalities once each, text first; an unknown one refuses all.
      {R"({"models":[{}]})", R"({"tags":["software.model.0.modalities=text"],"metadata":{}})"},
      {R"({"models":[{"model_id":"m","modalities":["IMAGE","image","Tool-Use","text"]}]})", R"({"tags":["software.model.0.id=m","software.model.0.modalities=text,image,tool_use"],"metadata":{}})"},
      {R"({"models":[{"model_id":"m","modalities":["smell"]}]})", kRefused},
      {R"({"models":[{"model_id":"m","modalities":[""]}]})", kRefused},
      // Tools: defaults, schemas as strings only, the schema entries of a
      // repeated tool id keep the last.
      {R"({"tools":[{"tool_id":"t"}]})", R"({"tags":["software.tool.0.stateless=true","software.tool.0.tool_id=t","software.tool.0.version=1.0.0"],"metadata":{}})"},
      {R"({"tools":[{"tool_id":"t","input_schema":{"type":"object"}}]})", kRefused},
      {R"({"tools":[{"tool_id":"t","input_schema":"a"},{"tool_id":"t","input_schema":"b"}]})", 
       R"({"tags":["software.tool.0.stateless=true","software.tool.0.tool_id=t","software.tool.0.version=1.0.0",)"
       R"("software.tool.1.stateless=true","software.tool.1.tool_id=t","software.tool.1.version=1.0.0"],)"
       R"("metadata":{"tool::t::input_schema":"b"}})"},
      // Tags: the three scope forms, reserved prefixes dropped, a set.
      {R"({"tags":["scope:tenant:","scope:tenant:acme","scope:region:eu","scope:subnet-local","scope:other",)"
       R"("heat:x","causal:y","","gpu","gpu"]})",
       R"({"tags":["gpu","scope:region:eu","scope:subnet-local","scope:tenant:acme"],"metadata":{}})"},
      // Limits replace a limit tag given among the tags.
      {R"({"tags":["hardware.limits.rate_limit_rpm=5"],"limits":{"rate_limit_rpm":60}})", R"({"tags":["hardware.limits.rate_limit_rpm=60"],"metadata":{}})"},
  };
  for (const SetCase& c : cases) EXPECT_EQ(canonical(c.doc), c.canonical) << c.doc;
}

struct QueryCase {
  const char* requirement;
  const char* scope;  // null: the unscoped query
  int32_t code;
};

class CapabilityQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string cfg = std::string(R"({"bind_addr":"127.0.0.1:0","psk_hex":")") + kPsk + "\"}";
    ASSERT_EQ(zav_zura_new(cfg.c_str(), &zura_), 0);
  }
  void TearDown() override { zav_zura_free(zura_); }
  ZavZura* zura_ = nullptr;
};

// The node has announced nothing, so every accepted query finds nothing.
TEST_F(CapabilityQueries, RequirementAndScopeDocuments) {
  const std::vector<QueryCase> cases = {
      {"{}", nullptr, 0},
      {"[]", nullptr, 0},
      {R"([{},0,0,0,0])", nullptr, 0},
      {R"([{},0,0,0,0,0])", nullptr, -3},
      {R"({"prefer_more_memory":2.5,"prefer_more_vram":-1,"prefer_loaded_models":1})", nullptr, 0},
      {R"({"prefer_more_memory":"high"})", nullptr, -3},
      {R"({"prefer_more_memory":null})", nullptr, -3},
      {R"({"filter":null})", nullptr, -3},
      {R"({"filter":{"min_memory_gb":-1}})", nullptr, -3},
      {R"({"filter":{"min_memory_gb":1.5}})", nullptr, -3},
      {R"({"filter":{"min_memory_gb":null,"gpu_vendor":"NVIDIA","min_vram_gb":0}})", nullptr, 0},
      {R"({"filter":{"require_modalities":["text","smell"]}})", nullptr, -3},
      {R"({"filter":[[],[],[],null,null,null,null,null]})", nullptr, 0},
      {R"({"filter":[[],[],[]]})", nullptr, -3},
      {"{} x", nullptr, -3},
      {R"({"filter":{},"filter":{}})", nullptr, -3},
      {"{}", R"({"kind":"any"})", 0},
      {"{}", R"({"kind":"Any"})", -12},
      {"{}", R"({"tenant":"acme"})", -3},
      {"{}", R"({"kind":"global_only"})", 0},
      {"{}", R"({"kind":"globalOnly"})", 0},
      {"{}", R"({"kind":"same_subnet"})", 0},
      {"{}", R"({"kind":"sameSubnet"})", 0},
      {"{}", R"({"kind":"tenant","tenant":"acme","region":"eu"})", 0},
      {"{}", R"({"kind":"tenant","tenant":""})", -12},
      {"{}", R"({"kind":"tenant"})", -12},
      {"{}", R"({"kind":"tenants","tenants":["",""]})", -12},
      {"{}", R"({"kind":"tenants","tenants":["","a"]})", 0},
      {"{}", R"({"kind":"tenants","tenants":null})", -12},
      {"{}", R"({"kind":"region","region":"eu"})", 0},
      {"{}", R"({"kind":"regions","regions":[]})", -12},
      {"{}", R"(["regions",null,null,null,["eu"]])", 0},
      {"{}", R"([])", -3},
      {"{}", R"(["any",null,null,null,null,null])", -3},
      {"{}", R"({"kind":"region","region":"eu"} x)", -3},
      // A broken requirement is reported ahead of a scope it did not reach.
      {R"({"filter":{"require_modalities":["smell"]}})", R"({"kind":"nope"})", -3},
      {"{}", R"({"kind":"nope"})", -12},
  };
  for (const QueryCase& c : cases) {
    uint64_t id = 77;
    int32_t found = 5;
    int32_t rc = c.scope ? zav_zura_find_best_node_scoped(zura_, c.requirement, c.scope, &id, &found)
                         : zav_zura_find_best_node(zura_, c.requirement, &id, &found);
    EXPECT_EQ(rc, c.code) << c.requirement << " " << (c.scope ? c.scope : "");
    EXPECT_EQ(id, 77u);
    EXPECT_EQ(found, rc == 0 ? 0 : 5) << "out-parameters written on failure";
  }
}

TEST_F(CapabilityQueries, NodeListsAndArgumentChecks) {
  char* out = nullptr;
  size_t len = 7;
  ASSERT_EQ(zav_zura_find_nodes(zura_, "{}", &out, &len), 0);
  EXPECT_STREQ(out, "[]");
  EXPECT_EQ(len, 2u);
  zav_free_string(out);
  out = nullptr;
  EXPECT_EQ(zav_zura_find_nodes(zura_, R"({"require_modalities":["smell"]})", &out, &len), -3);
  EXPECT_EQ(zav_zura_find_nodes(zura_, "\xff", &out, &len), -2);
  EXPECT_EQ(zav_zura_find_nodes_scoped(zura_, "{}", "\xff", &out, &len), -2);
  EXPECT_EQ(zav_zura_find_nodes_scoped(zura_, R"({"min_memory_gb":-1})", R"({"kind":"nope"})", &out, &len), -3);
  EXPECT_EQ(zav_zura_find_nodes_scoped(zura_, "{}", R"({"kind":"nope"})", &out, &len), -12);
  EXPECT_EQ(zav_zura_find_nodes_scoped(zura_, "{}", R"({"kind":"any"})", nullptr, &len), -1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(zav_zura_find_nodes(nullptr, "{}", &out, &len), -1);
  uint64_t id = 0;
  int32_t found = 0;
  EXPECT_EQ(zav_zura_find_best_node(zura_, nullptr, &id, &found), -1);
  EXPECT_EQ(zav_zura_find_best_node_scoped(zura_, "{}", "\xff", &id, &found), -2);
  EXPECT_EQ(zav_zura_announce_capabilities(zura_, nullptr), -1);
  EXPECT_EQ(zav_zura_announce_capabilities(nullptr, "{}"), -1);
  EXPECT_EQ(zav_zura_announce_capabilities(zura_, "\xff"), -2);
  EXPECT_EQ(zav_zura_announce_capabilities(zura_, ""), -3);
  EXPECT_EQ(zav_zura_announce_capabilities(zura_, R"({"models":[{"modalities":["smell"]}]})"), -3);
}

TEST(CapabilityQueriesFreed, FreedHandleReadsNoTextAndWritesNothing) {
  ZavZura* zura = nullptr;
  std::string cfg = std::string(R"({"bind_addr":"127.0.0.1:0","psk_hex":")") + kPsk + "\"}";
  ASSERT_EQ(zav_zura_new(cfg.c_str(), &zura), 0);
  zav_zura_free(zura);
  uint64_t id = 0;
  int32_t found = 0;
  char* out = nullptr;
  size_t len = 0;
  EXPECT_EQ(zav_zura_announce_capabilities(zura, "\xff"), -8);
  EXPECT_EQ(zav_zura_find_best_node(zura, "\xff", &id, &found), -8);
  EXPECT_EQ(zav_zura_find_best_node_scoped(zura, "{}", "{}", &id, &found), -8);
  EXPECT_EQ(zav_zura_find_nodes(zura, "{}", &out, &len), -8);
  EXPECT_EQ(zav_zura_find_nodes_scoped(zura, "{}", "{}", &out, &len), -8);
  EXPECT_EQ(zav_zura_nat_type(zura, &out, &len), -8);
  EXPECT_EQ(zav_zura_peer_nat_type(zura, 1, &out, &len), -8);
  EXPECT_EQ(zav_zura_probe_reflex(zura, 1, &out, &len), -8);
  EXPECT_EQ(zav_zura_reflex_addr(zura, &out, &len), -8);
  EXPECT_EQ(zav_zura_reclassify_nat(zura), -8);
  EXPECT_EQ(zav_zura_clear_reflex_override(zura), -8);
  EXPECT_EQ(zav_zura_set_reflex_override(zura, "\xff"), -8);
  EXPECT_EQ(zav_zura_connect_direct(zura, 1, "\xff", 0), -8);
  EXPECT_EQ(zav_zura_connect_direct_auto(zura, 1, "\xff"), -8);
  uint64_t c1 = 5;
  ZavTraversalStats st{};
  st.punches_attempted = 5;
  EXPECT_EQ(zav_zura_traversal_stats(zura, &c1, nullptr, nullptr), -8);
  EXPECT_EQ(zav_zura_traversal_stats_v2(zura, &st), -8);
  EXPECT_EQ(c1, 5u);
  EXPECT_EQ(st.punches_attempted, 5u);
  EXPECT_EQ(out, nullptr);
  uint64_t ids[1] = {5};
  size_t count = 5;
  int32_t outcome = 5;
  int32_t claimed = 5;
  uint64_t island = 5;
  EXPECT_EQ(zav_zura_match_islands(zura, "{}", ids, 1, &count), -8);
  EXPECT_EQ(zav_zura_publish_island_topology(zura, R"({"id":1})", &count), -8);
  EXPECT_EQ(zav_zura_reserve_island(zura, 1, 1, &outcome), -8);
  EXPECT_EQ(zav_zura_release_island(zura, 1, &outcome), -8);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(ids[0], 5u);
  EXPECT_EQ(outcome, 5);
  EXPECT_EQ(zav_zura_claim_island(zura, "{}", 1, &claimed, &island), -8);
  EXPECT_EQ(claimed, 0);  // zeroed before the handle is entered
  EXPECT_EQ(island, 0u);
}

}  // namespace
}  // namespace zav::ffi
