// Leaf evaluation: every tag leaf scans the candidate's tags once, without
// building an index; values that do not parse are passed over.
#include "zura/capability/predicate.h"
#include "zura/capability/predicate_context.h"
#include "zura/capability/value_parse.h"

namespace zav::zura {
namespace {

using K = Predicate::Kind;

// Candidates with a value, on the leaf's axis and key.
template <class F>
bool any_value(const PredicateContext& ctx, const TagKey& key, F&& f) {
  return ctx.any_tag([&](const Tag& t) {
    return t.has_value() && t.axis() == key.axis && t.key() == key.key && f(t.value());
  });
}

bool compatible(const SemverTriple& want, const SemverTriple& got) {
  if (want.major > 0)
    return got.major == want.major &&
           std::pair(got.minor, got.patch) >= std::pair(want.minor, want.patch);
  if (want.minor > 0) return got.major == 0 && got.minor == want.minor && got.patch >= want.patch;
  return got.major == 0 && got.minor == 0 && got.patch == want.patch;
}

template <class Cmp>
bool semver_leaf(const PredicateContext& ctx, const TagKey& key, const std::string& version,
                 Cmp&& cmp) {
  auto want = parse_semver(version);
  if (!want) return false;
  return any_value(ctx, key, [&](std::string_view v) {
    auto got = parse_semver(v);
    return got && cmp(*got, *want);
  });
}

template <class Cmp>
bool numeric_leaf(const PredicateContext& ctx, const TagKey& key, Cmp&& cmp) {
  return any_value(ctx, key, [&](std::string_view v) {
    auto x = parse_capability_float(v);
    return x && cmp(*x);
  });
}

const std::string* metadata_value(const PredicateContext& ctx, const std::string& key) {
  auto it = ctx.metadata().find(key);
  return it == ctx.metadata().end() ? nullptr : &it->second;
}

}  // namespace

bool Predicate::evaluate_leaf(const PredicateContext& ctx) const {
  switch (kind()) {
    case K::Exists: {
      const TagKey& key = std::get<Exists>(node_).key;
      return ctx.any_tag([&](const Tag& t) { return t.addresses(key.axis, key.key); });
    }
    case K::Equals: {
      const auto& n = std::get<Equals>(node_);
      return any_value(ctx, n.key, [&](std::string_view v) { return v == n.value; });
    }
    case K::NumericAtLeast: {
      const auto& n = std::get<NumericAtLeast>(node_);
      return numeric_leaf(ctx, n.key, [&](double x) { return x >= n.threshold; });
    }
    case K::NumericAtMost: {
      const auto& n = std::get<NumericAtMost>(node_);
      return numeric_leaf(ctx, n.key, [&](double x) { return x <= n.threshold; });
    }
    case K::NumericInRange: {
      const auto& n = std::get<NumericInRange>(node_);
      return numeric_leaf(ctx, n.key, [&](double x) { return n.min <= x && x <= n.max; });
    }
    case K::SemverAtLeast: {
      const auto& n = std::get<SemverAtLeast>(node_);
      return semver_leaf(ctx, n.key, n.version, [](auto& got, auto& want) { return got >= want; });
    }
    case K::SemverAtMost: {
      const auto& n = std::get<SemverAtMost>(node_);
      return semver_leaf(ctx, n.key, n.version, [](auto& got, auto& want) { return got <= want; });
    }
    case K::SemverCompatible: {
      const auto& n = std::get<SemverCompatible>(node_);
      return semver_leaf(ctx, n.key, n.version,
                         [](auto& got, auto& want) { return compatible(want, got); });
    }
    case K::StringPrefix: {
      const auto& n = std::get<StringPrefix>(node_);
      return any_value(ctx, n.key, [&](std::string_view v) { return v.starts_with(n.prefix); });
    }
    case K::StringMatches: {
      const auto& n = std::get<StringMatches>(node_);
      return any_value(ctx, n.key,
                       [&](std::string_view v) { return v.find(n.pattern) != std::string_view::npos; });
    }
    case K::MetadataExists:
      return metadata_value(ctx, std::get<MetadataExists>(node_).key) != nullptr;
    case K::MetadataEquals: {
      const auto& n = std::get<MetadataEquals>(node_);
      const std::string* v = metadata_value(ctx, n.key);
      return v && *v == n.value;
    }
    case K::MetadataMatches: {
      const auto& n = std::get<MetadataMatches>(node_);
      const std::string* v = metadata_value(ctx, n.key);
      return v && v->find(n.pattern) != std::string::npos;
    }
    case K::MetadataNumericAtLeast: {
      const auto& n = std::get<MetadataNumericAtLeast>(node_);
      const std::string* v = metadata_value(ctx, n.key);
      if (!v) return false;
      auto x = parse_capability_float(*v);
      return x && *x >= n.threshold;
    }
    case K::And:
    case K::Or:
    case K::Not:
      return false;
  }
  return false;
}

}  // namespace zav::zura
