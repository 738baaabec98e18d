// PredicateContext: what a predicate is evaluated against, one candidate's
// tags and metadata. Borrows both, which must outlive the context; the
// order of the tags does not affect any result.
//
// Immutable; safe for concurrent use while what it borrows is unchanged.
#pragma once

#include <span>

#include "zura/capability/capability_set.h"
#include "zura/capability/metadata.h"
#include "zura/capability/tag.h"

namespace zav::zura {

class PredicateContext {
 public:
  PredicateContext(std::span<const Tag> tags, const Metadata& metadata)
      : tags_(tags), metadata_(&metadata) {}
  explicit PredicateContext(const CapabilitySet& set) : set_(&set.tags), metadata_(&set.metadata) {}
  PredicateContext(const CapabilitySet&&) = delete;

  [[nodiscard]] const Metadata& metadata() const noexcept { return *metadata_; }

  // True as soon as `f(tag)` is true for some tag.
  template <class F>
  [[nodiscard]] bool any_tag(F&& f) const {
    if (set_) {
      for (const Tag& t : *set_) {
        if (f(t)) return true;
      }
      return false;
    }
    for (const Tag& t : tags_) {
      if (f(t)) return true;
    }
    return false;
  }

 private:
  std::span<const Tag> tags_;
  const TagSet* set_ = nullptr;
  const Metadata* metadata_;
};

}  // namespace zav::zura
