// The tag builders of the section writers and the models decoder.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "zura/capability/sections.h"
#include "zura/capability/tag.h"

namespace zav::zura::tag_codec {

// Axis tags with separator '='; key and value are stored unchanged.
[[nodiscard]] Tag axis_value(std::string key, std::string value);      // hardware axis
[[nodiscard]] Tag software_value(std::string key, std::string value);  // software axis
[[nodiscard]] Tag limits_value(std::string_view name, std::string value);  // hardware "limits." + name

// Decodes software.model.<i>.<field> tags, visited in the order given (the
// sorted order, so the tag that sorts last wins), one model per index in
// ascending index order.
[[nodiscard]] std::vector<ModelCapability> models_from_tags(std::span<const Tag> tags);

}  // namespace zav::zura::tag_codec
