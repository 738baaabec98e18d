// AsciiInsensitiveNeedle: a case-insensitive substring test. The needle is
// lower-cased in full (Unicode) when it is built. An all-ASCII needle is
// compared in place, folding only A-Z on both sides, so a non-ASCII
// character never equals an ASCII letter (the Kelvin sign does not match
// "k"); any other needle lower-cases each haystack and searches it.
//
// Immutable value.
#pragma once

#include <string>
#include <string_view>

namespace zav::mirvan {

class AsciiInsensitiveNeedle {
 public:
  [[nodiscard]] static AsciiInsensitiveNeedle from(std::string_view text);

  [[nodiscard]] bool matches(std::string_view haystack) const;
  [[nodiscard]] const std::string& lowered() const noexcept { return lowered_; }
  [[nodiscard]] bool is_ascii() const noexcept { return ascii_; }

  friend bool operator==(const AsciiInsensitiveNeedle&, const AsciiInsensitiveNeedle&) = default;

 private:
  std::string lowered_;
  bool ascii_ = true;
};

}  // namespace zav::mirvan
