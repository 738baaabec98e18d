// TagKey: the (axis, key) address of every axis tag with that axis and key,
// whatever its value. Text form "hardware.gpu"; debug form
// `TagKey { axis: Hardware, key: "gpu" }`; JSON {"axis":"hardware","key":"gpu"}.
//
// A value type; not thread-safe (share it only as an immutable value).
#pragma once

#include <compare>
#include <string>

#include "zura/capability/taxonomy_axis.h"

namespace zav::base::json {
class Writer;
}  // namespace zav::base::json

namespace zav::zura {

struct TagKey {
  TaxonomyAxis axis = TaxonomyAxis::Hardware;
  std::string key;

  [[nodiscard]] std::string to_string() const;
  void append_to(std::string& out) const;
  [[nodiscard]] std::string debug_string() const;
  void write_json(base::json::Writer& w) const;

  friend bool operator==(const TagKey&, const TagKey&) = default;
  friend auto operator<=>(const TagKey&, const TagKey&) = default;
};

}  // namespace zav::zura
