// RequiredCapability: one placement clause, satisfied by a candidate when
//   Tag          some tag is semantically equal to it (separator ignored)
//   Predicate    the predicate evaluates true (planned evaluation)
//   TaxonomyAxis some axis tag, with or without value, is on that axis
//   TagKey       some axis tag has exactly that axis and key
//
// A value type; not thread-safe.
#pragma once

#include <variant>

#include "zura/capability/predicate.h"
#include "zura/capability/tag.h"

namespace zav::zura {

class PredicateContext;

struct RequiredCapability {
  std::variant<Tag, Predicate, TaxonomyAxis, TagKey> clause;

  [[nodiscard]] bool evaluate(const PredicateContext& ctx) const;
  friend bool operator==(const RequiredCapability&, const RequiredCapability&) = default;
};

}  // namespace zav::zura
