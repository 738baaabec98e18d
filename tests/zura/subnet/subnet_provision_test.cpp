#include <gtest/gtest.h>

#include "zura/subnet/subnet_provision.h"

namespace zav::zura {
namespace {

using PK = SubnetProvisionErrorKind;
using base::json::decode;

const std::string kA(64, 'a');
const std::string kB(64, 'B');
const std::string kC = "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789";

std::string authority_json(const std::string& a, const std::string& roots, const std::string& life) {
  return R"({"authority_hex":")" + a + R"(","root_hexes":[)" + roots +
         R"(],"maximum_grant_lifetime_secs":)" + life + "}";
}

TEST(SubnetProvisionError, CodesAndTexts) {
  EXPECT_EQ(SubnetProvisionError(PK::InvalidIdHex).to_string(), "subnet:invalid_id_hex");
  EXPECT_EQ(SubnetProvisionError(PK::InvalidIdHex).code(), 30);
  EXPECT_EQ(SubnetProvisionError(SubnetAuthError{SubnetAuthErrorKind::UnknownAuthority}).to_string(),
            "subnet:unknown_authority");
  struct Case {
    uint8_t code;
    const char* kind;
  };
  for (const Case& c : std::initializer_list<Case>{
           {0, "unknown_authority"}, {5, "invalid_rights"}, {11, "issuer_attenuation_broadened"},
           {12, "right_not_granted"}, {16, "identity_pin_conflict"}, {17, "too_many_gateway_contexts"},
           {21, "invalid_validity_window"}, {22, "clock_skew_too_large"}, {23, "empty_export_name"},
           {28, "duplicate_authority"}, {29, "zero_grant_lifetime"}, {33, "invalid_access"}})
    EXPECT_EQ(subnet_error_kind_text(c.code), c.kind) << int(c.code);
  EXPECT_EQ(SubnetAuthError{SubnetAuthErrorKind::ClockSkewTooLarge}.code(), 22);
  EXPECT_EQ(SubnetProvisionError(PK::InvalidAccess).kind_text(), "invalid_access");
  EXPECT_TRUE(subnet_error_kind_text(34).empty());
}

TEST(SubnetProvision, AuthorityKeyHex) {
  struct Case {
    std::string authority, roots;
    std::optional<PK> error;
  };
  const std::string q = "\"";
  for (const Case& c : std::vector<Case>{
           {kA, q + kB + q, std::nullopt},
           {kC, q + kC + q + "," + q + kA + q, std::nullopt},
           {std::string(63, 'a'), q + kB + q, PK::InvalidIdHex},
           {std::string(65, 'a'), q + kB + q, PK::InvalidIdHex},
           {std::string(62, 'a') + "ag", q + kB + q, PK::InvalidIdHex},
           {std::string(62, 'a') + " a", q + kB + q, PK::InvalidIdHex},
           {kA, q + kB + q + "," + q + std::string(64, 'z') + q, PK::InvalidIdHex},
       }) {
    auto dto = decode<SubnetAuthorityConfigDto>(authority_json(c.authority, c.roots, "60"));
    ASSERT_TRUE(dto) << dto.error().to_string();
    auto core = dto->to_core();
    if (c.error) {
      ASSERT_FALSE(core) << c.authority;
      EXPECT_EQ(core.error(), SubnetProvisionError(*c.error));
    } else {
      ASSERT_TRUE(core) << core.error();
    }
  }
  auto upper = decode<SubnetAuthorityConfigDto>(authority_json(kC, "\"" + kC + "\"", "0"));
  auto core = upper->to_core();
  ASSERT_TRUE(core);
  EXPECT_EQ(core->authority[0], 0x01);
  EXPECT_EQ(core->authority[8], 0xab);  // "ABCDEF..." and "abcdef..." alike
  EXPECT_EQ(core->authority[5], 0xab);
  EXPECT_EQ(core->maximum_grant_lifetime_secs, 0u);  // copied, checked by validation
}

TEST(SubnetProvision, JsonReadingRefusesMalformedRecords) {
  for (const std::string& text : {
           std::string(R"({"authority_hex":"x","root_hexes":[]})"),
           std::string(R"({"authority_hex":"x","authority_hex":"y","root_hexes":[],"maximum_grant_lifetime_secs":1})"),
           std::string(R"({"authority_hex":1,"root_hexes":[],"maximum_grant_lifetime_secs":1})"),
           std::string(R"({"authority_hex":"x","root_hexes":[],"maximum_grant_lifetime_secs":-1})"),
       })
    EXPECT_FALSE(decode<SubnetAuthorityConfigDto>(text)) << text;
  auto arr = decode<SubnetAuthorityConfigDto>(R"(["ab",["cd"],18446744073709551615])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->maximum_grant_lifetime_secs, UINT64_MAX);
  auto extra = decode<SubnetAuthorityConfigDto>(R"({"x":1,"authority_hex":"","root_hexes":[],"maximum_grant_lifetime_secs":1})");
  EXPECT_TRUE(extra);
  EXPECT_FALSE(decode<SubnetPathDto>(R"({"levels":[256]})"));
}

SubnetAuthorityConfig auth(uint8_t a, std::vector<uint8_t> roots, uint64_t life = 3600) {
  SubnetAuthorityConfig c;
  c.authority.fill(a);
  for (uint8_t r : roots) c.roots.push_back(SubnetKey{}), c.roots.back().fill(r);
  c.maximum_grant_lifetime_secs = life;
  return c;
}

TEST(SubnetProvision, ValidateAuthorities) {
  struct Case {
    std::vector<SubnetAuthorityConfig> list;
    std::optional<PK> error;
  };
  for (const Case& c : std::vector<Case>{
           {{}, std::nullopt},
           {{auth(1, {2}), auth(3, {2})}, std::nullopt},  // a root may serve two authorities
           {{auth(1, {2}), auth(1, {3})}, PK::DuplicateAuthority},
           {{auth(1, {2, 3, 2})}, PK::DuplicateAuthorityRoot},
           {{auth(1, {})}, PK::EmptyAuthorityRoots},
           {{auth(1, {2}, 0)}, PK::ZeroGrantLifetime},
           {{auth(1, {}, 0)}, PK::EmptyAuthorityRoots},
           {{auth(1, {2}, 0), auth(1, {2})}, PK::ZeroGrantLifetime},
       }) {
    auto r = validate_subnet_authorities(c.list);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), SubnetProvisionError(*c.error));
    } else {
      EXPECT_TRUE(r) << r.error();
    }
  }
}

std::string export_json(const std::string& name, const std::string& access, const std::string& hex,
                        const std::string& levels) {
  return R"({"name":")" + name + R"(","access":")" + access +
         R"(","binding":{"subnet":{"authority_hex":")" + hex + R"(","path":{"levels":[)" + levels +
         R"(]}},"topology_epoch":4294967295}})";
}

TEST(SubnetProvision, ExportToCore) {
  struct Case {
    std::string access, hex, levels;
    std::optional<PK> error;
    uint32_t subnet = 0;
    SubnetExportAccess mode = SubnetExportAccess::SameOrg;
  };
  for (const Case& c : std::vector<Case>{
           {"same_org", kA, "1,0,3", std::nullopt, 0x01000300},
           {"sameOrg", kA, "", std::nullopt, 0},
           {"granted", kA, "1,2,3,4", std::nullopt, 0x01020304, SubnetExportAccess::Granted},
           {"Granted", kA, "1", PK::InvalidAccess},
           {"grant", "zz", "1,2,3,4,5", PK::InvalidAccess},
           {"", kA, "1", PK::InvalidAccess},
           {"granted", "zz", "1,2,3,4,5", PK::InvalidIdHex},
           {"granted", kA, "1,2,3,4,5", PK::PathTooDeep},
       }) {
    auto dto = decode<SubnetNamedExportDto>(export_json("svc", c.access, c.hex, c.levels));
    ASSERT_TRUE(dto) << dto.error().to_string();
    auto core = dto->to_core();
    if (c.error) {
      ASSERT_FALSE(core) << c.access;
      EXPECT_EQ(core.error(), SubnetProvisionError(*c.error)) << c.access << " " << c.levels;
      continue;
    }
    ASSERT_TRUE(core) << core.error();
    EXPECT_EQ(core->binding.subnet, SubnetId(c.subnet));
    EXPECT_EQ(core->access, c.mode);
    EXPECT_EQ(core->binding.topology_epoch, 4294967295u);
    EXPECT_EQ(core->name, "svc");
  }
}

TEST(SubnetProvision, BoundaryDeclaration) {
  auto dto = decode<SubnetBoundaryDeclarationDto>(
      R"({"authority_hex":")" + kA + R"(","topology_epoch":3,"boundaries":[[1,2],[],[1,2]]})");
  ASSERT_TRUE(dto);
  auto core = dto->to_core();
  ASSERT_TRUE(core);
  EXPECT_EQ(core->boundaries,
            (std::vector<SubnetId>{SubnetId(0x01020000), SubnetId(0), SubnetId(0x01020000)}));
  EXPECT_EQ(core->topology_epoch, 3u);
  auto deep = decode<SubnetBoundaryDeclarationDto>(
      R"({"authority_hex":")" + kA + R"(","topology_epoch":3,"boundaries":[[1],[1,2,3,4,5]]})");
  EXPECT_EQ(deep->to_core().error(), SubnetProvisionError(PK::PathTooDeep));
  auto bad = decode<SubnetBoundaryDeclarationDto>(
      R"({"authority_hex":"00","topology_epoch":3,"boundaries":[[1,2,3,4,5]]})");
  EXPECT_EQ(bad->to_core().error(), SubnetProvisionError(PK::InvalidIdHex));

  const uint64_t wide[] = {1, 256};
  EXPECT_EQ(subnet_from_wide_path(wide).error(), SubnetProvisionError(PK::InvalidPathLevel));
  const uint64_t wide5[] = {1, 2, 3, 4, 255};
  EXPECT_EQ(subnet_from_wide_path(wide5).error(), SubnetProvisionError(PK::PathTooDeep));
}

NamedSubnetExport named(std::string name) {
  NamedSubnetExport e;
  e.name = std::move(name);
  e.binding.subnet = SubnetId(0x01000000);
  return e;
}

TEST(SubnetProvision, NamedExports) {
  auto ok = NamedSubnetExports::try_new({named("svc"), named("svc.b"), named("a")});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->get("svc")->second.subnet, SubnetId(0x01000000));
  EXPECT_EQ(ok->get("sv").error(), SubnetProvisionError(PK::UnknownExportName));
  EXPECT_EQ(ok->get("svc ").error(), SubnetProvisionError(PK::UnknownExportName));
  std::vector<std::string> order;
  for (const auto& [k, v] : ok->entries()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "svc", "svc.b"}));

  EXPECT_EQ(NamedSubnetExports::try_new({named("svc"), named("svc")}).error(),
            SubnetProvisionError(PK::DuplicateExportName));
  EXPECT_EQ(NamedSubnetExports::try_new({named("a"), named("b"), named("")}).error(),
            SubnetProvisionError(PK::EmptyExportName));
  EXPECT_EQ(NamedSubnetExports::try_new({named("a"), named(""), named("a")}).error(),
            SubnetProvisionError(PK::EmptyExportName));
}

}  // namespace
}  // namespace zav::zura
