// The structural debug text of predicates.
#include "base/text_debug.h"
#include "base/text_float.h"
#include "base/text_quote.h"
#include "zura/capability/predicate.h"

namespace zav::zura {
namespace {

using K = Predicate::Kind;

void debug_float(std::string& out, double v) { base::append_float_debug(out, v); }

std::string quoted(std::string_view s) {
  std::string out;
  base::append_quoted(out, s);
  return out;
}

void debug_children(std::string& out, std::string_view name, const std::vector<Predicate>& kids) {
  out += name;
  out += "([";
  for (size_t i = 0; i < kids.size(); ++i) {
    if (i) out += ", ";
    kids[i].append_debug(out);
  }
  out += "])";
}

}  // namespace

void Predicate::append_debug(std::string& out) const {
  auto name = kPredicateKindNames[node_.index()];
  auto leaf = [&](auto&& fill) {
    base::DebugStruct d(name);
    fill(d);
    out += std::move(d).finish();
  };
  auto num = [](double v) {
    std::string s;
    debug_float(s, v);
    return s;
  };
  switch (kind()) {
    case K::Exists:
      return leaf([&](auto& d) { d.field("key", std::get<Exists>(node_).key.debug_string()); });
    case K::Equals: {
      const auto& n = std::get<Equals>(node_);
      return leaf([&](auto& d) { d.field("key", n.key.debug_string()).field("value", quoted(n.value)); });
    }
    case K::NumericAtLeast: {
      const auto& n = std::get<NumericAtLeast>(node_);
      return leaf([&](auto& d) { d.field("key", n.key.debug_string()).field("threshold", num(n.threshold)); });
    }
    case K::NumericAtMost: {
      const auto& n = std::get<NumericAtMost>(node_);
      return leaf([&](auto& d) { d.field("key", n.key.debug_string()).field("threshold", num(n.threshold)); });
    }
    case K::NumericInRange: {
      const auto& n = std::get<NumericInRange>(node_);
      return leaf([&](auto& d) {
        d.field("key", n.key.debug_string()).field("min", num(n.min)).field("max", num(n.max));
      });
    }
    case K::SemverAtLeast: {
      const auto& n = std::get<SemverAtLeast>(node_);
      return leaf([&](auto& d) { d.field("key", n.key.debug_string()).field("version", quoted(n.version)); });
    }
    case K::SemverAtMost: {
      const auto& n = std::get<SemverAtMost>(node_);
      return leaf([&](auto& d) { d.field("key", n.key.debug_string()).field("version", quoted(n.version)); });
    }
    case K::SemverCompatible: {
      const auto& n = std::get<SemverCompatible>(node_);
      return leaf([&](auto& d) { d.field("key", n.key.debug_string()).field("version", quoted(n.version)); });
    }
    case K::StringPrefix: {
      const auto& n = std::get<StringPrefix>(node_);
      return leaf([&](auto& d) { d.field("key", n.key.debug_string()).field("prefix", quoted(n.prefix)); });
    }
    case K::StringMatches: {
      const auto& n = std::get<StringMatches>(node_);
      return leaf([&](auto& d) { d.field("key", n.key.debug_string()).field("pattern", quoted(n.pattern)); });
    }
    case K::MetadataExists:
      return leaf([&](auto& d) { d.field("key", quoted(std::get<MetadataExists>(node_).key)); });
    case K::MetadataEquals: {
      const auto& n = std::get<MetadataEquals>(node_);
      return leaf([&](auto& d) { d.field("key", quoted(n.key)).field("value", quoted(n.value)); });
    }
    case K::MetadataMatches: {
      const auto& n = std::get<MetadataMatches>(node_);
      return leaf([&](auto& d) { d.field("key", quoted(n.key)).field("pattern", quoted(n.pattern)); });
    }
    case K::MetadataNumericAtLeast: {
      const auto& n = std::get<MetadataNumericAtLeast>(node_);
      return leaf([&](auto& d) { d.field("key", quoted(n.key)).field("threshold", num(n.threshold)); });
    }
    case K::And: return debug_children(out, name, std::get<And>(node_).children);
    case K::Or: return debug_children(out, name, std::get<Or>(node_).children);
    case K::Not:
      out += "Not(";
      std::get<Not>(node_).child->append_debug(out);
      out += ')';
      return;
  }
}

std::string Predicate::debug_string() const {
  std::string out;
  append_debug(out);
  return out;
}

}  // namespace zav::zura
