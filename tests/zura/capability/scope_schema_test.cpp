#include <gtest/gtest.h>

#include "test_util.h"
#include "zura/capability/schema.h"
#include "zura/capability/scope.h"

namespace zav::zura {
namespace {

using test::set_of;
using SF = ScopeFilter;

TEST(PreparedScope, Table) {
  const std::vector<std::pair<std::string, ScopeFilter>> filters = {
      {"any", {SF::Any{}}},
      {"global", {SF::GlobalOnly{}}},
      {"subnet", {SF::SameSubnet{}}},
      {"tenant b", {SF::Tenant{"b"}}},
      {"tenants x,b", {SF::Tenants{{"x", "b"}}}},
      {"tenants none", {SF::Tenants{}}},
      {"region eu", {SF::Region{"eu"}}},
      {"regions us,eu", {SF::Regions{{"us", "eu"}}}},
      {"region us", {SF::Region{"us"}}},
  };
  struct Case {
    std::vector<std::string> tags;
    std::string matches;  // one letter per filter above: y or n
  };
  const Case cases[] = {
      {{}, "yynyyyyyy"},
      {{"hardware.gpu", "scope:tenant:", "scope:region:", "scope:other"}, "yynyyyyyy"},
      {{"scope:subnet-local", "scope:tenant:b"}, "nnnnnnnnn"},
      {{"scope:tenant:b", "scope:subnet-local"}, "nnnnnnnnn"},
      {{"scope:tenant:a", "scope:tenant:b"}, "ynnyynnnn"},
      {{"scope:tenant:a"}, "ynnnnnnnn"},
      {{"scope:region:eu"}, "ynnnnnyyn"},
      {{"scope:region:EU"}, "ynnnnnnnn"},
      {{"scope:tenant:b", "scope:region:us"}, "ynnyynnyy"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.matches.size(), filters.size());
    for (size_t i = 0; i < filters.size(); ++i) {
      PreparedScope scope(filters[i].second);
      EXPECT_EQ(scope.matches(c.tags), c.matches[i] == 'y')
          << filters[i].first << " on " << (c.tags.empty() ? "" : c.tags[0]);
    }
  }
}

std::string report_of(std::vector<std::string_view> tags, Metadata md = {}) {
  CapabilitySet s;
  for (auto t : tags) s.tags.insert(test::tag(t));
  s.metadata = std::move(md);
  return validate_capabilities_against(s).to_json();
}

TEST(Schema, TagTable) {
  struct Case {
    std::string_view tag;
    std::string_view json;  // the report
  };
  constexpr std::string_view kClean = R"({"errors":[],"warnings":[]})";
  const Case cases[] = {
      {"hardware.gpu", kClean},
      {"hardware.gpu=1",
       R"({"errors":[{"kind":"type_mismatch","axis":"hardware","key":"gpu","expected":"presence","actual":"1"}],"warnings":[]})"},
      {"hardware.memory_gb",
       R"({"errors":[{"kind":"type_mismatch","axis":"hardware","key":"memory_gb","expected":"number","actual":"<no value>"}],"warnings":[]})"},
      {"hardware.memory_gb=+64", kClean},
      {"hardware.memory_gb=-1",
       R"({"errors":[{"kind":"type_mismatch","axis":"hardware","key":"memory_gb","expected":"number","actual":"-1"}],"warnings":[]})"},
      {"hardware.storage_gb=18446744073709551615", kClean},
      {"hardware.storage_gb=18446744073709551616",
       R"({"errors":[{"kind":"type_mismatch","axis":"hardware","key":"storage_gb","expected":"number","actual":"18446744073709551616"}],"warnings":[]})"},
      {"hardware.gpu.vendor=", R"({"errors":[{"kind":"type_mismatch","axis":"hardware","key":"gpu.vendor","expected":"enumeration","actual":""}],"warnings":[]})"},
      {"software.model.0.loaded=yes",
       R"({"errors":[{"kind":"type_mismatch","axis":"software","key":"loaded","expected":"bool","actual":"yes"}],"warnings":[]})"},
      {"software.model.0.loaded=true", kClean},
      {"software.model.+3.id=m", kClean},
      {"software.model.x.id=m",
       R"({"errors":[{"kind":"index_malformed","axis":"software","prefix":"model.","index":"x","tag":"software.model.x.id=m"}],"warnings":[]})"},
      {"software.tool.4294967296.name=m",
       R"({"errors":[{"kind":"index_malformed","axis":"software","prefix":"tool.","index":"4294967296","tag":"software.tool.4294967296.name=m"}],"warnings":[]})"},
      {"software.model.0.colour=red",
       R"({"errors":[],"warnings":[{"kind":"unknown_key","axis":"software","key":"model.0.colour"}]})"},
      {"software.model.id=m", R"({"errors":[],"warnings":[{"kind":"unknown_key","axis":"software","key":"model.id"}]})"},
      {"software.runtime.python=3.11", kClean},
      {"software.runtime.python",
       R"({"errors":[{"kind":"type_mismatch","axis":"software","key":"runtime.","expected":"string","actual":"<no value>"}],"warnings":[]})"},
      {"software.runtime.=x", R"({"errors":[],"warnings":[{"kind":"unknown_key","axis":"software","key":"runtime."}]})"},
      {"software.tool.0.requires=", R"({"errors":[{"kind":"type_mismatch","axis":"software","key":"requires","expected":"csv","actual":""}],"warnings":[]})"},
      {"devices.camera", R"({"errors":[],"warnings":[{"kind":"unknown_key","axis":"devices","key":"camera"}]})"},
      {"brimholt.greedy.enabled", R"({"errors":[],"warnings":[{"kind":"unknown_key","axis":"brimholt","key":"greedy.enabled"}]})"},
      {"gpu", R"({"errors":[],"warnings":[{"kind":"legacy_tag","tag":"gpu"}]})"},
      {"scope:subnet-local", kClean},
  };
  for (const auto& c : cases) EXPECT_EQ(report_of({c.tag}), c.json) << c.tag;
  EXPECT_EQ(report_of({}), kClean);
}

TEST(Schema, Metadata) {
  Metadata md{{"owner", "x"}, {"Owner", "x"}, {"colocate-with-strict", ""}, {"colocate_with", ""},
              {"k", std::string(4096 - 46, 'v')}};
  // Keys 5+5+20+13+1 bytes and values 1+1+0+0, then the filler: 4096 in all.
  EXPECT_EQ(report_of({}, md),
            R"({"errors":[],"warnings":[{"kind":"metadata_reserved_key","key":"colocate-with-strict"},)"
            R"({"kind":"metadata_reserved_key","key":"owner"}]})");
  md["k"] += "v";
  EXPECT_EQ(report_of({}, md),
            R"({"errors":[],"warnings":[{"kind":"metadata_reserved_key","key":"colocate-with-strict"},)"
            R"({"kind":"metadata_reserved_key","key":"owner"},)"
            R"({"kind":"metadata_oversize","soft_cap_bytes":4096,"actual_bytes":4097}]})");
}

}  // namespace
}  // namespace zav::zura
