// Small helpers shared by the capability tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/seed.h"
#include "zura/capability/capability_set.h"
#include "zura/capability/tag.h"

namespace zav::zura::test {

// A tag text that must parse (reserved prefixes allowed).
inline Tag tag(std::string_view text) {
  auto t = Tag::parse(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t ? *t : Tag::opaque("<bad>");
}

// A set of exactly these tags (reserved ones included) and metadata.
inline CapabilitySet set_of(std::initializer_list<std::string_view> tags,
                            std::initializer_list<std::pair<std::string, std::string>> metadata = {}) {
  CapabilitySet s;
  for (auto t : tags) s.tags.insert(tag(t));
  for (const auto& [k, v] : metadata) s.metadata.insert_or_assign(k, v);
  return s;
}

using zav::testing::test_seed;

inline std::string text_of(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }
inline std::vector<uint8_t> bytes_of(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace zav::zura::test
