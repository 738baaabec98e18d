// Capability-set validation against the built-in schema, with the findings
// in a canonical order so the same set always gives the same bytes.
#include <algorithm>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "ffi/codes.h"
#include "ffi/guard.h"
#include "ffi/out.h"
#include "ffi/text.h"
#include "zav/zav.h"
#include "zura/capability/capability_set.h"
#include "zura/capability/schema.h"

namespace zav::ffi {
namespace {

// Each finding as compact JSON with its members in byte order, the list
// sorted (stably) by that text.
std::vector<std::string> canonical_sort(const base::json::Value* list) {
  std::vector<std::string> items;
  if (list == nullptr || list->as_array() == nullptr) return items;
  for (const auto& v : *list->as_array()) items.push_back(base::json::to_string(v));
  std::stable_sort(items.begin(), items.end());
  return items;
}

void append_list(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ',';
    out += items[i];
  }
  out += ']';
}

}  // namespace
}  // namespace zav::ffi

using namespace zav::ffi;

extern "C" {

ZAV_EXPORT int32_t zav_validate_capabilities(const char* capabilities, char** out, size_t* out_len) {
  return catch_all_fatal("zav_validate_capabilities", [&] {
    if (capabilities == nullptr || out == nullptr || out_len == nullptr) return code(PredicateCode::NullArgument);
    auto text = c_text(capabilities);
    if (!text) return code(PredicateCode::NotUtf8);
    auto set = zav::zura::CapabilitySet::from_json(*text);
    if (!set) return code(PredicateCode::Invalid);
    auto report = zav::base::json::parse(zav::zura::validate_capabilities_against(*set).to_json());
    if (!report) return code(PredicateCode::Invalid);
    std::string s = "{\"errors\":";
    append_list(s, canonical_sort(report->find("errors")));
    s += ",\"warnings\":";
    append_list(s, canonical_sort(report->find("warnings")));
    s += '}';
    return write_string_out(s, out, out_len);
  });
}

}  // extern "C"
