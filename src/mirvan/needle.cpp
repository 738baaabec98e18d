#include "mirvan/needle.h"

#include "base/text_case.h"

namespace zav::mirvan {

namespace {

constexpr unsigned char fold_ascii(unsigned char b) { return b >= 'A' && b <= 'Z' ? b + 0x20 : b; }

}  // namespace

AsciiInsensitiveNeedle AsciiInsensitiveNeedle::from(std::string_view text) {
  AsciiInsensitiveNeedle n;
  n.lowered_ = base::to_lower_full(text);
  for (char c : n.lowered_) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      n.ascii_ = false;
      break;
    }
  }
  return n;
}

bool AsciiInsensitiveNeedle::matches(std::string_view haystack) const {
  if (!ascii_) return base::to_lower_full(haystack).find(lowered_) != std::string::npos;
  const size_t n = lowered_.size();
  if (n == 0) return true;
  if (haystack.size() < n) return false;
  const auto* h = reinterpret_cast<const unsigned char*>(haystack.data());
  const auto* p = reinterpret_cast<const unsigned char*>(lowered_.data());
  const unsigned char first = p[0];
  for (size_t at = 0; at + n <= haystack.size(); ++at) {
    if (fold_ascii(h[at]) != first) continue;
    size_t i = 1;
    while (i < n && fold_ascii(h[at + i]) == p[i]) ++i;
    if (i == n) return true;
  }
  return false;
}

}  // namespace zav::mirvan
