#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_util.h"
#include "zura/capability/capability_filter.h"

namespace zav::zura {
namespace {

using test::set_of;

struct MatchCase {
  const char* name;
  CapabilityFilter filter;
  CapabilitySet set;
  bool want;
};

CapabilityFilter tags(std::vector<std::string> t) {
  CapabilityFilter f;
  f.require_tags = std::move(t);
  return f;
}
CapabilityFilter memory(uint32_t gb) {
  CapabilityFilter f;
  f.min_memory_gb = gb;
  return f;
}
CapabilityFilter vendor(GpuVendor v) {
  CapabilityFilter f;
  f.gpu_vendor = v;
  return f;
}
CapabilityFilter vram(uint32_t gb) {
  CapabilityFilter f;
  f.min_vram_gb = gb;
  return f;
}
CapabilityFilter context(uint32_t n) {
  CapabilityFilter f;
  f.min_context_length = n;
  return f;
}

TEST(CapabilityFilter, MatchTable) {
  CapabilityFilter gpu;
  gpu.require_gpu = true;
  CapabilityFilter models;
  models.require_models = {"llama"};
  CapabilityFilter tools;
  tools.require_tools = {"search"};
  auto modalities = CapabilityFilter{}.require_modality(Modality::Text).require_modality(Modality::Image);
  const std::vector<MatchCase> cases = {
      {"empty filter, empty set", {}, {}, true},
      {"unparsable required tag", tags({""}), set_of({"x"}), false},
      {"bare tag is not a valued one", tags({"hardware.gpu"}), set_of({"hardware.gpu=1"}), false},
      {"separator ignored", tags({"software.os:linux"}), set_of({"software.os=linux"}), true},
      {"reserved tag allowed", tags({"scope:subnet-local"}), set_of({"scope:subnet-local"}), true},
      {"opaque", tags({"gpu", "x"}), set_of({"gpu"}), false},
      {"memory +64", memory(64), set_of({"hardware.memory_gb=+64"}), true},
      {"memory -1", memory(1), set_of({"hardware.memory_gb=-1"}), false},
      {"memory -1 vs 0", memory(0), set_of({"hardware.memory_gb=-1"}), true},
      {"memory over u32", memory(1), set_of({"hardware.memory_gb=4294967296"}), false},
      {"memory missing", memory(1), set_of({}), false},
      {"memory bare tag", memory(1), set_of({"hardware.memory_gb"}), false},
      {"gpu bare", gpu, set_of({"hardware.gpu"}), true},
      {"gpu valued", gpu, set_of({"hardware.gpu=1"}), false},
      {"vendor", vendor(GpuVendor::Nvidia), set_of({"hardware.gpu.vendor=nvidia"}), true},
      {"vendor colon", vendor(GpuVendor::Nvidia), set_of({"hardware.gpu.vendor:nvidia"}), false},
      {"vendor case", vendor(GpuVendor::Nvidia), set_of({"hardware.gpu.vendor=NVIDIA"}), false},
      {"vendor unknown by name", vendor(GpuVendor::Unknown), set_of({"hardware.gpu.vendor=unknown"}), true},
      {"vram tag", vram(24), set_of({"hardware.gpu.vram_gb=24"}), true},
      {"vram short", vram(25), set_of({"hardware.gpu.vram_gb=24"}), false},
      {"vram from view (last sorted wins)", vram(9), set_of({"hardware.gpu.vram_gb=9", "hardware.gpu.vram_gb=10"}), true},
      {"model id", models, set_of({"software.model.0.id=llama"}), true},
      {"model id any index text", models, set_of({"software.model.x.id:llama"}), true},
      {"model id nested key", models, set_of({"software.model.0.sub.id=llama"}), false},
      {"model id other axis", models, set_of({"hardware.model.0.id=llama"}), false},
      {"tool id", tools, set_of({"software.tool.3.tool_id=search"}), true},
      {"context without models", context(8192), set_of({}), false},
      {"context", context(8192),
       set_of({"software.model.0.context_length=4096", "software.model.1.context_length=8192"}), true},
      {"modalities split over models", modalities,
       set_of({"software.model.0.modalities=text", "software.model.1.modalities=audio,image"}), true},
      {"modality missing", modalities, set_of({"software.model.0.modalities=text"}), false},
      {"modality without models", CapabilityFilter{}.require_modality(Modality::Text), set_of({}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.filter.matches(c.set), c.want) << c.name;
}

TEST(CapabilityRequirement, ScoreIsExactF32) {
  auto score = [](CapabilityRequirement r, const CapabilitySet& s) { return r.score(s); };
  CapabilityRequirement none;
  EXPECT_EQ(score(none, {}), 1.0f);
  CapabilityRequirement unmatched;
  unmatched.filter.require_gpu = true;
  unmatched.prefer_more_memory = 1;
  EXPECT_EQ(score(unmatched, {}), 0.0f);

  CapabilityRequirement mem;
  mem.prefer_more_memory = 1;
  EXPECT_EQ(score(mem, set_of({"hardware.memory_gb=512"})), 2.0f);
  EXPECT_EQ(score(mem, set_of({"hardware.memory_gb=128"})), 1.5f);
  mem.prefer_more_memory = 0.3f;
  EXPECT_EQ(score(mem, set_of({"hardware.memory_gb=100"})), 0.3f * (100.0f * 0.00390625f) + 1.0f);

  CapabilityRequirement loaded;
  loaded.prefer_loaded_models = 1;
  auto three = set_of({"software.model.0.loaded=true", "software.model.1.id=b", "software.model.2.id=c"});
  EXPECT_EQ(score(loaded, three), 1.0f + 1.0f / 3.0f);
  EXPECT_EQ(score(loaded, {}), 1.0f);

  CapabilityRequirement all;
  all.prefer_more_memory = 0.7f;
  all.prefer_more_vram = 0.9f;
  all.prefer_faster_inference = 0.35f;
  all.prefer_loaded_models = 0.1f;
  auto rich = set_of({"hardware.memory_gb=77", "hardware.gpu.vram_gb=33", "software.model.0.tokens_per_sec=123",
                      "software.model.1.tokens_per_sec=7", "software.model.1.loaded=true"});
  float s = 0.7f * std::min(77.0f * 0.00390625f, 1.0f) + 1.0f;
  s += 0.9f * std::min(33.0f / 80.0f, 1.0f);
  s += 0.35f * std::min(123.0f / 1000.0f, 1.0f);
  s += 0.1f * (1.0f / 2.0f);
  EXPECT_EQ(std::bit_cast<uint32_t>(score(all, rich)), std::bit_cast<uint32_t>(s));

  CapabilityRequirement off;
  off.prefer_more_memory = std::numeric_limits<float>::quiet_NaN();
  off.prefer_more_vram = -1;
  EXPECT_EQ(score(off, set_of({"hardware.memory_gb=512", "hardware.gpu.vram_gb=80"})), 1.0f);
}

}  // namespace
}  // namespace zav::zura
