// Random predicate trees and candidates over a small vocabulary, so that
// leaves come out true and false about equally often.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "zura/capability/metadata.h"
#include "zura/capability/predicate.h"
#include "zura/capability/tag.h"

namespace zav::zura::test {

class RandomPredicates {
 public:
  explicit RandomPredicates(uint64_t seed) : rng_(seed) {}

  Predicate tree(int depth) {
    using P = Predicate;
    int pick = static_cast<int>(rng_() % (depth > 0 ? 20 : 14));
    switch (pick) {
      case 0: return P::Exists{key()};
      case 1: return P::Equals{key(), value()};
      case 2: return P::NumericAtLeast{key(), number()};
      case 3: return P::NumericAtMost{key(), number()};
      case 4: {
        double a = number(), b = number();
        return P::NumericInRange{key(), std::min(a, b), std::max(a, b)};
      }
      case 5: return P::SemverAtLeast{key(), value()};
      case 6: return P::SemverAtMost{key(), value()};
      case 7: return P::SemverCompatible{key(), value()};
      case 8: return P::StringPrefix{key(), part(value(), 0, 1)};
      case 9: return P::StringMatches{key(), part(value(), 1, 9)};
      case 10: return P::MetadataExists{meta_key()};
      case 11: return P::MetadataEquals{meta_key(), value()};
      case 12: return P::MetadataMatches{meta_key(), part(value(), 0, 2)};
      case 13: return P::MetadataNumericAtLeast{meta_key(), number()};
      case 14:
      case 15:
      case 16: {
        std::vector<P> kids;
        int n = static_cast<int>(rng_() % 5);
        for (int i = 0; i < n; ++i) kids.push_back(tree(depth - 1));
        return pick == 16 ? P::any(std::move(kids)) : P::all(std::move(kids));
      }
      default: return P::negate(tree(depth - 1));
    }
  }

  std::vector<Tag> tags() {
    std::vector<Tag> out;
    int n = static_cast<int>(rng_() % 6);
    for (int i = 0; i < n; ++i) {
      TagKey k = key();
      if (rng_() % 4 == 0) {
        out.push_back(Tag::axis(k.axis, k.key));
      } else {
        out.push_back(Tag::axis_value(k.axis, k.key, value(),
                                      rng_() % 2 ? TagSeparator::Equals : TagSeparator::Colon));
      }
    }
    return out;
  }

  Metadata metadata() {
    Metadata m;
    int n = static_cast<int>(rng_() % 3);
    for (int i = 0; i < n; ++i) m[meta_key()] = value();
    return m;
  }

  std::mt19937_64& rng() { return rng_; }

 private:
  static std::string part(const std::string& s, size_t at, size_t n) {
    return at < s.size() ? s.substr(at, n) : std::string();
  }
  TagKey key() {
    static const char* keys[] = {"gpu", "mem", "os"};
    return {rng_() % 2 ? TaxonomyAxis::Hardware : TaxonomyAxis::Software, keys[rng_() % 3]};
  }
  std::string meta_key() { return rng_() % 2 ? "load" : "zone"; }
  std::string value() {
    static const char* values[] = {"1", "2.5", "1.2.3", "0.2", "abc", "-3", "1e1", "x1", ""};
    return values[rng_() % 9];
  }
  double number() {
    static const double numbers[] = {-3, 0, 1, 2, 2.5, 10, 0.1};
    return numbers[rng_() % 7];
  }

  std::mt19937_64 rng_;
};

}  // namespace zav::zura::test
