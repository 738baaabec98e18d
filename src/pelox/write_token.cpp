#include "pelox/write_token.h"

#include <fmt/format.h>

#include <charconv>

namespace zav::pelox {

std::string_view to_string(WriteTokenParseError e) {
  switch (e) {
    case WriteTokenParseError::MissingSeparator: return "expected `<origin_hex>:<seq>`";
    case WriteTokenParseError::BadOrigin: return "origin must be 16 lowercase hex chars";
    case WriteTokenParseError::BadSeq: return "seq must be a decimal u64";
  }
  return "expected `<origin_hex>:<seq>`";
}

base::Result<WriteToken, WriteTokenParseError> WriteToken::parse(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return base::fail(WriteTokenParseError::MissingSeparator);
  const std::string_view origin = text.substr(0, colon);
  const std::string_view seq = text.substr(colon + 1);
  WriteToken t;
  if (origin.size() != 16) return base::fail(WriteTokenParseError::BadOrigin);
  for (char c : origin) {
    const bool digit = c >= '0' && c <= '9';
    const bool lower = c >= 'a' && c <= 'f';
    if (!digit && !lower) return base::fail(WriteTokenParseError::BadOrigin);
    t.origin_hash = (t.origin_hash << 4) | static_cast<uint64_t>(digit ? c - '0' : c - 'a' + 10);
  }
  if (seq.empty()) return base::fail(WriteTokenParseError::BadSeq);
  for (char c : seq) {
    if (c < '0' || c > '9') return base::fail(WriteTokenParseError::BadSeq);
  }
  auto [end, ec] = std::from_chars(seq.data(), seq.data() + seq.size(), t.seq);
  if (ec != std::errc() || end != seq.data() + seq.size()) return base::fail(WriteTokenParseError::BadSeq);
  return t;
}

std::string WriteToken::to_string() const { return fmt::format("{:016x}:{}", origin_hash, seq); }

}  // namespace zav::pelox
