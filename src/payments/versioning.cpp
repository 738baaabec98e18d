#include "payments/versioning.h"

namespace zav::payments {

std::string VersionError::to_string() const {
  switch (kind) {
    case VersionErrorKind::UnsupportedTagVersion:
      return "unsupported_version: " + name + " got @" + std::to_string(got) +
             ", this build speaks @" + std::to_string(speaks);
    case VersionErrorKind::WrongObject:
      return "wrong_object: expected `" + name + "`, got `" + got_tag + "`";
    case VersionErrorKind::MalformedTag:
      return "malformed_tag: `" + name + "`";
  }
  return {};
}

namespace {

VersionError malformed(std::string_view tag) {
  return VersionError{VersionErrorKind::MalformedTag, std::string(tag), {}, 0, 0};
}

}  // namespace

base::Result<ParsedTag, VersionError> parse_tag(std::string_view tag) {
  size_t at = tag.rfind('@');
  if (at == std::string_view::npos || at == 0) return base::fail(malformed(tag));
  std::string_view digits = tag.substr(at + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return base::fail(malformed(tag));
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return base::fail(malformed(tag));
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return base::fail(malformed(tag));
  }
  return ParsedTag{tag.substr(0, at), static_cast<uint32_t>(v)};
}

base::Result<void, VersionError> ensure_tag(std::string_view expected, std::string_view actual) {
  if (expected == actual) return {};
  auto want = parse_tag(expected);
  if (!want) return base::fail(std::move(want.error()));
  auto got = parse_tag(actual);
  if (!got) return base::fail(std::move(got.error()));
  if (want->name != got->name)
    return base::fail(VersionError{VersionErrorKind::WrongObject, std::string(expected),
                                   std::string(actual), 0, 0});
  if (want->version == got->version) return {};
  return base::fail(VersionError{VersionErrorKind::UnsupportedTagVersion, std::string(got->name),
                                 {}, got->version, want->version});
}

}  // namespace zav::payments
