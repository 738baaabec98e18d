#include <gtest/gtest.h>

#include "test_util.h"
#include "zura/capability/capability_views.h"
#include "zura/capability/sections.h"
#include "zura/capability/tag_codec.h"

namespace zav::zura {
namespace {

using test::set_of;
using test::tag;

TEST(Sections, HardwareWriterAndView) {
  HardwareCapabilities hw;
  hw.cpu_cores = 16;
  hw.memory_gb = 64;
  hw.gpu = GpuInfo{GpuVendor::Nvidia, "RTX 4090=x:y", 24, 0, 512, 826};
  hw.additional_gpus.push_back(GpuInfo{GpuVendor::Amd, "m", 48, 0, 0, 0});
  hw.add_accelerator({AcceleratorKind::Tpu, "v4", 32, 10});
  hw.storage_gb = 5'000'000'000;
  auto s = set_of({"hardware.rack=7", "hardware.limits.max_batch_size=8", "hardware.gpu.color=red"})
               .with_hardware(hw);
  EXPECT_EQ(s.sorted_tag_texts(),
            (std::vector<std::string>{"hardware.cpu_cores=16", "hardware.gpu", "hardware.gpu.fp16_tflops_x10=826",
                                      "hardware.gpu.model=RTX 4090=x:y", "hardware.gpu.tensor_cores=512",
                                      "hardware.gpu.vendor=nvidia", "hardware.gpu.vram_gb=24",
                                      "hardware.limits.max_batch_size=8", "hardware.memory_gb=64",
                                      "hardware.storage_gb=5000000000"}));
  CapabilityViews v(s);
  HardwareCapabilities back = hw;
  back.additional_gpus.clear();  // never encoded
  back.accelerators.clear();
  EXPECT_EQ(v.hardware(), back);
  EXPECT_EQ(&v.hardware(), &v.hardware());  // decoded once per view

  s.set_hardware({});
  EXPECT_EQ(s, set_of({"hardware.limits.max_batch_size=8"}));
  s.set_hardware({.gpu = GpuInfo{}});
  EXPECT_EQ(s, set_of({"hardware.limits.max_batch_size=8", "hardware.gpu"}));
}

TEST(Sections, LimitsAndSoftwareWriters) {
  auto s = set_of({"hardware.limits.rate_limit_rpm=5", "hardware.cpu_cores=2"});
  s.set_limits({.max_concurrent_requests = 3, .max_output_bytes = 9});
  EXPECT_EQ(s, set_of({"hardware.cpu_cores=2", "hardware.limits.max_concurrent_requests=3",
                       "hardware.limits.max_output_bytes=9"}));
  s.set_limits({});
  EXPECT_EQ(s, set_of({"hardware.cpu_cores=2"}));

  SoftwareCapabilities sw;
  sw.os = "linux";
  sw.runtimes = {{"python", "3.11"}, {"py.thon", "1"}, {"", "2"}, {"a:b", "3"}, {"a=b", "4"}};
  sw.frameworks = {{"torch", ""}};
  sw.drivers = {{"nvidia", "550"}};
  sw.cuda_version = "";
  auto t = set_of({"software.model.0.id=m", "software.tool.0.name=t", "software.foo=bar"}).with_software(sw);
  EXPECT_EQ(t.sorted_tag_texts(),
            (std::vector<std::string>{"software.cuda_version=", "software.driver.nvidia=550",
                                      "software.framework.torch=", "software.model.0.id=m", "software.os=linux",
                                      "software.runtime.python=3.11", "software.tool.0.name=t"}));
}

TEST(Sections, ModelsWriterRenumbersAndViewDecodes) {
  ModelCapability m;
  m.model_id = "llama";
  m.family = "meta";
  m.parameters_b_x10 = 70;
  m.context_length = 8192;
  m.quantization = "";
  m.modalities = {Modality::Image, Modality::Text};
  m.tokens_per_sec = 40;
  auto s = set_of({"software.model.0.id=a", "software.model.0.loaded=true", "software.model.5.id=b",
                   "software.model.5.loaded=false", "software.model.5.junk=1", "software.model.x.id=c"})
               .add_model(m);
  EXPECT_EQ(s.sorted_tag_texts(),
            (std::vector<std::string>{"software.model.0.id=a", "software.model.0.loaded=true", "software.model.1.id=b",
                                      "software.model.2.context_length=8192", "software.model.2.family=meta",
                                      "software.model.2.id=llama", "software.model.2.modalities=image,text",
                                      "software.model.2.parameters_b_x10=70", "software.model.2.quantization=",
                                      "software.model.2.tokens_per_sec=40"}));
  CapabilityViews v(s);
  ASSERT_EQ(v.models().size(), 3u);
  EXPECT_EQ(v.models()[2], m);
  EXPECT_TRUE(v.models()[0].loaded);
}

struct ViewCase {
  std::vector<std::string_view> tags;
  HardwareCapabilities want;
};

TEST(CapabilityViews, HardwareNumberRules) {
  auto gpu = [](GpuVendor v, uint32_t vram = 0) { return std::optional<GpuInfo>(GpuInfo{v, "", vram, 0, 0, 0}); };
  const ViewCase cases[] = {
      {{}, {}},
      {{"hardware.cpu_cores=+8"}, {.cpu_cores = 8}},
      {{"hardware.cpu_cores=-8"}, {}},
      {{"hardware.cpu_cores=abc"}, {}},
      {{"hardware.cpu_cores=70000"}, {}},
      {{"hardware.cpu_cores"}, {}},
      {{"hardware.cpu_cores=++8"}, {}},
      {{"hardware.cpu_cores= 8"}, {}},
      {{"hardware.cpu_cores=16", "hardware.cpu_cores=8"}, {.cpu_cores = 8}},  // sorts last, wins
      {{"hardware.cpu_cores=8", "hardware.cpu_cores:9"}, {.cpu_cores = 9}},
      {{"hardware.gpu.vendor=amd"}, {.gpu = gpu(GpuVendor::Amd)}},
      {{"hardware.gpu.vendor=NVIDIA"}, {.gpu = gpu(GpuVendor::Unknown)}},
      {{"hardware.gpu.vendor"}, {.gpu = gpu(GpuVendor::Unknown)}},
      {{"hardware.gpu.color=red"}, {.gpu = gpu(GpuVendor::Unknown)}},
      {{"hardware.gpu=ignored", "hardware.gpu.vram_gb=16"}, {.gpu = gpu(GpuVendor::Unknown, 16)}},
      {{"hardware.limits.max_batch_size=8", "software.memory_gb=4"}, {}},
      {{"hardware.storage_gb=18446744073709551615"}, {.storage_gb = UINT64_MAX}},
  };
  for (const auto& c : cases) {
    CapabilitySet s;
    for (auto t : c.tags) s.tags.insert(tag(t));
    CapabilityViews v(s);
    EXPECT_EQ(v.hardware(), c.want) << s.to_json();
  }
}

TEST(CapabilityViews, ModelsDecoderTable) {
  auto models = [](std::vector<std::string_view> texts) {
    std::vector<Tag> tags;
    for (auto t : texts) tags.push_back(tag(t));
    return tag_codec::models_from_tags(tags);
  };
  auto one = models({"software.model.3.id=a"});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].model_id, "a");
  one = models({"software.model.2.foo=1"});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], ModelCapability{});
  EXPECT_TRUE(models({"software.model.x.id=a", "software.model.id=a", "hardware.model.0.id=a"}).empty());
  one = models({"software.model.0.loaded=yes", "software.model.0.context_length=4k",
                "software.model.0.modalities=text,,audio", "software.model.0.quantization"});
  EXPECT_FALSE(one[0].loaded);
  EXPECT_EQ(one[0].context_length, 0u);
  EXPECT_EQ(one[0].modalities, (std::vector<Modality>{Modality::Text, Modality::Text, Modality::Audio}));
  EXPECT_EQ(one[0].quantization, "");
  EXPECT_EQ(models({"software.model.0.modalities="})[0].modalities, (std::vector<Modality>{Modality::Text}));
  // A modality the decoder does not know comes back as text after a rewrite.
  auto s = set_of({"software.model.0.modalities=tool-use"}).add_model({});
  EXPECT_TRUE(s.tags.contains(tag("software.model.0.modalities=text")));
}

TEST(CapabilityViews, ToolsIgnoreOrphanSchemasAndViewsAreIndependent) {
  auto s = set_of({"software.tool.0.tool_id=t"}, {{"tool::ghost::input_schema", "{}"},
                                                  {"tool::t::input_schema", "{\"a\":1}"}});
  CapabilityViews v(s);
  ASSERT_EQ(v.tools().size(), 1u);
  EXPECT_EQ(v.tools()[0].input_schema, "{\"a\":1}");
  CapabilityViews w(s);
  EXPECT_NE(&v.sorted_tags(), &w.sorted_tags());
  EXPECT_EQ(v.sorted_tags(), w.sorted_tags());
}

}  // namespace
}  // namespace zav::zura
