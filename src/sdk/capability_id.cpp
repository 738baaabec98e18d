#include "sdk/capability_id.h"

#include <optional>

namespace zav::sdk {
namespace {

// Length of the Unicode white-space character at the front (or back) of
// `t`, 0 when there is none.
size_t space_prefix(std::string_view t) {
  if (t.empty()) return 0;
  const auto b = [&](size_t i) { return static_cast<unsigned char>(t[i]); };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (t.size() >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (t.size() >= 3) {
    const unsigned c1 = b(1), c2 = b(2);
    if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                                   // U+1680
    if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
    if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                                   // U+205F
    if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                                   // U+3000
  }
  return 0;
}

size_t space_suffix(std::string_view t) {
  for (size_t n : {size_t{1}, size_t{2}, size_t{3}}) {
    if (t.size() >= n && space_prefix(t.substr(t.size() - n)) == n) return n;
  }
  return 0;
}

std::string_view trim(std::string_view t) {
  while (size_t n = space_prefix(t)) t.remove_prefix(n);
  while (size_t n = space_suffix(t)) t.remove_suffix(n);
  return t;
}

std::optional<uint64_t> read_u64(std::string_view t, unsigned radix) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char ch : t) {
    unsigned d;
    if (ch >= '0' && ch <= '9') d = static_cast<unsigned>(ch - '0');
    else if (radix == 16 && ch >= 'a' && ch <= 'f') d = static_cast<unsigned>(ch - 'a' + 10);
    else if (radix == 16 && ch >= 'A' && ch <= 'F') d = static_cast<unsigned>(ch - 'A' + 10);
    else return std::nullopt;
    if (v > (UINT64_MAX - d) / radix) return std::nullopt;
    v = v * radix + d;
  }
  return v;
}

}  // namespace

std::string CapabilityIdError::to_string() const {
  if (kind == CapabilityIdErrorKind::MissingSeparator) {
    return "capability id `" + input + "` must be `provider/capability` (missing `/`)";
  }
  return "capability id `" + input + "` has an empty provider or capability";
}

std::string canonical_provider(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty()) return {};
  std::optional<uint64_t> v;
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    v = read_u64(t.substr(2), 16);
  } else {
    v = read_u64(t, 10);
  }
  return v ? std::to_string(*v) : std::string(t);
}

base::Result<CapabilityId, CapabilityIdError> CapabilityId::parse(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    return base::fail(CapabilityIdError{CapabilityIdErrorKind::MissingSeparator, std::string(text)});
  }
  const std::string_view provider = text.substr(0, slash);
  const std::string_view capability = text.substr(slash + 1);
  if (capability.empty() || trim(provider).empty()) {
    return base::fail(CapabilityIdError{CapabilityIdErrorKind::EmptyPart, std::string(text)});
  }
  return CapabilityId{canonical_provider(provider), std::string(capability)};
}

}  // namespace zav::sdk
