// Tag: one capability fact, parsed from its text into one of four forms.
//
//   Axis       hardware.gpu             axis, key
//   AxisValue  hardware.gpu=nvidia      axis, key, value, separator ('=' or ':')
//   Reserved   scope:subnet-local       a reserved prefix (colon included), rest
//   Opaque     anything else            the text
//
// A tag travels as its text; rendering a parsed tag gives back exactly the
// text it came from (the separator is kept). Nothing is normalised, and only
// the empty text is refused: unfamiliar text becomes an opaque tag.
//
// Ordering (`<`, `Tag::lt`) compares the form first (the order above), then
// axis number, key, value and separator ('=' before ':') for axis tags, prefix
// then rest for reserved tags, text for opaque tags; strings byte-wise.
// Equality and hashing cover the form and every field, separator included;
// the hash is salted per process, so nothing may depend on set order.
//
// Immutable; safe for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "zura/capability/tag_key.h"
#include "zura/capability/taxonomy_axis.h"

namespace zav::zura {

enum class TagSeparator : uint8_t { Equals = 0, Colon = 1 };

[[nodiscard]] constexpr char separator_char(TagSeparator s) { return s == TagSeparator::Equals ? '=' : ':'; }

// The prefixes only system components may emit. None is a prefix of another.
inline constexpr std::array<std::string_view, 5> kReservedPrefixes{"causal:", "brimholt:", "fork-of:",
                                                                  "heat:", "scope:"};

// The reserved prefix `text` begins with (byte-wise, case-sensitive).
[[nodiscard]] std::optional<std::string_view> starts_with_reserved_prefix(std::string_view text);

enum class CapabilityTagErrorKind : uint8_t {
  Empty,           // "capability tag must be non-empty"
  ReservedPrefix,  // "tag \"scope:x\" starts with reserved prefix \"scope:\"; user code cannot emit reserved-prefix tags"
};

struct CapabilityTagError {
  CapabilityTagErrorKind kind = CapabilityTagErrorKind::Empty;
  std::string tag;     // ReservedPrefix only
  std::string prefix;  // ReservedPrefix only

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const CapabilityTagError&, const CapabilityTagError&) = default;
};

class Tag {
 public:
  enum class Form : uint8_t { Axis, AxisValue, Reserved, Opaque };

  [[nodiscard]] static Tag axis(TaxonomyAxis axis, std::string key);
  [[nodiscard]] static Tag axis_value(TaxonomyAxis axis, std::string key, std::string value,
                                      TagSeparator separator = TagSeparator::Equals);
  [[nodiscard]] static Tag reserved(std::string prefix, std::string rest);
  [[nodiscard]] static Tag opaque(std::string text);

  // Any tag text, reserved prefixes included (what the wire and stored sets
  // carry). Fails only on the empty text.
  [[nodiscard]] static base::Result<Tag, CapabilityTagError> parse(std::string_view text);
  // A caller's tag: also refuses a reserved prefix.
  [[nodiscard]] static base::Result<Tag, CapabilityTagError> parse_user(std::string_view text);

  [[nodiscard]] Form form() const noexcept { return form_; }
  [[nodiscard]] bool is_axis() const noexcept { return form_ <= Form::AxisValue; }
  [[nodiscard]] bool has_value() const noexcept { return form_ == Form::AxisValue; }
  // Axis forms: the axis, key, separator; `value` is empty for Axis.
  [[nodiscard]] TaxonomyAxis axis() const noexcept { return axis_; }
  [[nodiscard]] const std::string& key() const noexcept { return a_; }
  [[nodiscard]] const std::string& value() const noexcept { return b_; }
  [[nodiscard]] TagSeparator separator() const noexcept { return sep_; }
  // Reserved form.
  [[nodiscard]] const std::string& prefix() const noexcept { return a_; }
  [[nodiscard]] const std::string& rest() const noexcept { return b_; }
  // Opaque form.
  [[nodiscard]] const std::string& text() const noexcept { return a_; }

  // An axis tag on `axis` with exactly `key`, with or without a value.
  [[nodiscard]] bool addresses(TaxonomyAxis axis, std::string_view key) const noexcept {
    return is_axis() && axis_ == axis && a_ == key;
  }

  // The text form.
  void append_to(std::string& out) const;
  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] size_t text_size() const noexcept;

  // Equality that ignores the separator of AxisValue tags.
  [[nodiscard]] static bool semantic_eq(const Tag& a, const Tag& b) noexcept {
    return a.form_ == b.form_ && a.axis_ == b.axis_ && a.a_ == b.a_ && a.b_ == b.b_;
  }
  [[nodiscard]] static bool lt(const Tag& a, const Tag& b) noexcept { return a < b; }

  friend bool operator==(const Tag& a, const Tag& b) noexcept {
    return semantic_eq(a, b) && a.sep_ == b.sep_;
  }
  friend bool operator<(const Tag& a, const Tag& b) noexcept {
    return std::tie(a.form_, a.axis_, a.a_, a.b_, a.sep_) <
           std::tie(b.form_, b.axis_, b.a_, b.b_, b.sep_);
  }
  template <class H>
  friend H AbslHashValue(H h, const Tag& t) {
    return H::combine(std::move(h), t.form_, t.axis_, t.a_, t.b_, t.sep_);
  }

 private:
  Tag(Form form, TaxonomyAxis axis, TagSeparator sep, std::string a, std::string b)
      : form_(form), axis_(axis), sep_(sep), a_(std::move(a)), b_(std::move(b)) {}

  // Fields a form does not use stay at their defaults, so comparing all of
  // them compares exactly the form's own.
  Form form_;
  TaxonomyAxis axis_ = TaxonomyAxis::Hardware;
  TagSeparator sep_ = TagSeparator::Equals;
  std::string a_;  // key, prefix or text
  std::string b_;  // value or rest
};

}  // namespace zav::zura
