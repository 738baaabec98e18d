#include "zura/capability/required_capability.h"

#include "zura/capability/predicate_context.h"

namespace zav::zura {

bool RequiredCapability::evaluate(const PredicateContext& ctx) const {
  switch (clause.index()) {
    case 0: {
      const Tag& want = std::get<Tag>(clause);
      return ctx.any_tag([&](const Tag& t) { return Tag::semantic_eq(t, want); });
    }
    case 1: return std::get<Predicate>(clause).evaluate(ctx);
    case 2: {
      TaxonomyAxis axis = std::get<TaxonomyAxis>(clause);
      return ctx.any_tag([&](const Tag& t) { return t.is_axis() && t.axis() == axis; });
    }
    default: {
      const TagKey& key = std::get<TagKey>(clause);
      return ctx.any_tag([&](const Tag& t) { return t.addresses(key.axis, key.key); });
    }
  }
}

}  // namespace zav::zura
