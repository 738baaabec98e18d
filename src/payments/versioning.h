// Object tags of payment documents: "name@version", and the check a reader
// makes of a received document's tag against the one this build speaks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zav::payments {

enum class VersionErrorKind : uint8_t {
  UnsupportedTagVersion,  // "unsupported_version: {name} got @{got}, this build speaks @{speaks}"
  WrongObject,            // "wrong_object: expected `{expected}`, got `{got}`"
  MalformedTag,           // "malformed_tag: `{tag}`"
};

struct VersionError {
  VersionErrorKind kind{};
  // UnsupportedTagVersion: the name; WrongObject: the expected tag;
  // MalformedTag: the whole tag.
  std::string name;
  std::string got_tag;  // WrongObject only
  uint32_t got = 0;     // UnsupportedTagVersion only
  uint32_t speaks = 0;  // UnsupportedTagVersion only

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const VersionError&, const VersionError&) = default;
};

struct ParsedTag {
  std::string_view name;
  uint32_t version = 0;
};

// Splits at the last "@": a non-empty name (which may hold "@" itself) and a
// u32 written as an optional "+" and one or more ASCII digits.
[[nodiscard]] base::Result<ParsedTag, VersionError> parse_tag(std::string_view tag);

// Success when `actual` names the object and version of `expected`; versions
// compare as numbers, so "x@01" passes where "x@1" is expected.
[[nodiscard]] base::Result<void, VersionError> ensure_tag(std::string_view expected,
                                                          std::string_view actual);

}  // namespace zav::payments
