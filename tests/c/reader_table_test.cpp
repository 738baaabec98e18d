// One table over the JSON readers of the C interface: repeated members,
// null against absent, integer forms and ranges, nesting depth, bad bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zav/zav.h"

namespace zav::ffi {
namespace {

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(ReaderTable, EveryRecordTheHostWrites) {
  ZavBus* b = zav_init("{\"num_shards\":1}");
  ASSERT_NE(b, nullptr);
  std::vector<char> buf(4096);
  auto poll = [&](const std::string& req) { return zav_poll(b, req.c_str(), buf.data(), buf.size()) >= 0 ? 0 : -3; };
  auto ingest = [&](const std::string& ev) { return zav_ingest(b, ev.data(), ev.size()); };
  const std::string pred = R"({"nodes":[{"kind":"metadata_exists","key":"k"}],"root_idx":0})";
  const std::string equals_v = R"({"nodes":[{"kind":"metadata_equals","key":"k","value":"v"}],"root_idx":0})";
  auto eval_meta = [&](const std::string& m) { return zav_predicate_evaluate(equals_v.c_str(), "[]", m.c_str()); };
  auto report = [&](const std::string& ctx) {
    char* out = nullptr;
    size_t len = 0;
    int32_t rc = zav_predicate_aggregate_debug_report(pred.c_str(), ctx.c_str(), &out, &len);
    if (rc == 0) zav_free_string(out);
    return rc;
  };
  ZavIdentity* id = nullptr;
  ASSERT_EQ(zav_identity_generate(&id), 0);
  uint8_t subject[32] = {9};
  auto issue = [&](const std::string& scope) {
    uint8_t* tok = nullptr;
    size_t len = 0;
    int32_t rc = zav_identity_issue_token(id, subject, 32, scope.c_str(), "a.b", 60, 0, &tok, &len);
    if (rc == 0) zav_free_bytes(tok, len);
    return rc;
  };

  struct Case {
    const char* what;
    int32_t got;
    int32_t want;
  };
  const Case cases[] = {
      {"poll limit -1", poll(R"({"limit":-1})"), -3},
      {"poll limit 2^32", poll(R"({"limit":4294967296})"), 0},
      {"poll limit 1.0", poll(R"({"limit":1.0})"), -3},
      {"poll limit 1e0", poll(R"({"limit":1e0})"), -3},
      {"poll limit null", poll(R"({"limit":null})"), 0},
      {"poll unknown member", poll(R"({"limits":1})"), -3},
      {"poll trailing text", poll(R"({} {})"), -3},
      {"poll shard 65535", poll(R"({"shards":[65535]})"), 0},
      {"poll shard -1", poll(R"({"shards":[-1]})"), -3},
      {"poll shards not an array", poll(R"({"shards":0})"), -3},
      {"ingest 127 levels", ingest(nested(127)), 0},
      {"ingest 128 levels", ingest(nested(128)), -3},
      {"ingest bad UTF-8 in a string", ingest("\"\xc3\x28\""), -2},
      {"metadata repeated key keeps the last", eval_meta(R"({"k":"w","k":"v"})"), 1},
      {"metadata value not a string", eval_meta(R"({"k":1})"), -3},
      {"metadata null value", eval_meta(R"({"k":null})"), -3},
      {"context repeated member", report(R"([{"tags":[],"metadata":{},"metadata":{}}])"), -3},
      {"context without tags", report(R"([{"metadata":{}}])"), -3},
      {"context null tags", report(R"([{"tags":null,"metadata":{}}])"), -3},
      {"context extra member", report(R"([{"tags":[],"metadata":{},"x":[1]}])"), 0},
      {"contexts 128 levels", report(nested(128)), -3},
      {"scope repeated name", issue(R"(["publish","publish"])"), 0},
      {"scope null", issue("null"), -120},
      {"scope not strings", issue("[1]"), -120},
      {"scope bad UTF-8", issue("[\"\xff\"]"), -2},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  zav_identity_free(id);
  EXPECT_EQ(zav_shutdown(b), 0);
}

}  // namespace
}  // namespace zav::ffi
