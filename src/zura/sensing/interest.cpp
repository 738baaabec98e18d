#include "zura/sensing/interest.h"

#include "zura/sensing/wire.h"

#include <algorithm>

#include "base/blake3.h"
#include "base/compact_reader.h"

namespace zav::zura::sensing {

namespace {

void put_str32(std::vector<uint8_t>& out, std::string_view s) {
  put_le<uint32_t>(out, static_cast<uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

void put_len64(std::vector<uint8_t>& out, std::span<const uint8_t> b) {
  put_le<uint64_t>(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

std::vector<uint8_t> selector_bytes(const ProviderSelector& sel) {
  std::vector<uint8_t> out;
  out.push_back(static_cast<uint8_t>(sel.index()));
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, SelectNode>) {
          put_le<uint64_t>(out, s.node);
        } else if constexpr (std::is_same_v<S, SelectNodes>) {
          std::vector<uint64_t> ids = s.nodes;
          std::sort(ids.begin(), ids.end());
          ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
          put_le<uint32_t>(out, static_cast<uint32_t>(ids.size()));
          for (uint64_t id : ids) put_le<uint64_t>(out, id);
        } else if constexpr (std::is_same_v<S, SelectIdentifier>) {
          out.insert(out.end(), s.id.begin(), s.id.end());
        } else if constexpr (std::is_same_v<S, SelectTags>) {
          std::vector<TagMatch> tags = s.tags;
          std::sort(tags.begin(), tags.end());
          tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
          put_le<uint32_t>(out, static_cast<uint32_t>(tags.size()));
          for (const auto& t : tags) {
            put_str32(out, t.key);
            put_str32(out, t.value);
          }
        }
      },
      sel);
  return out;
}

void put_optional_duration(std::vector<uint8_t>& out, const std::optional<Duration>& d) {
  out.push_back(d ? 1 : 0);
  append_duration_nanos(out, d.value_or(Duration::zero()));
}

}  // namespace

void append_duration_nanos(std::vector<uint8_t>& out, Duration d) {
  const unsigned __int128 ns =
      static_cast<unsigned __int128>(d.secs()) * Duration::kNanosPerSec + d.subsec_nanos();
  for (int i = 0; i < 16; ++i) out.push_back(static_cast<uint8_t>(ns >> (8 * i)));
}

std::vector<uint8_t> CanonicalConstraints::canonical_bytes() const {
  std::vector<uint8_t> out;
  put_le<uint32_t>(out, static_cast<uint32_t>(entries.size()));
  for (const auto& [k, v] : entries) {
    put_str32(out, k);
    put_str32(out, v);
  }
  return out;
}

Digest256 CanonicalConstraints::constraints_digest() const {
  return base::blake3_derive_key(kConstraintsContext, canonical_bytes());
}

Digest256 InterestSpec::interest_digest() const {
  std::vector<uint8_t> in;
  in.reserve(256);
  put_len64(in, std::span(reinterpret_cast<const uint8_t*>(capability.data()), capability.size()));
  put_len64(in, constraints.canonical_bytes());
  put_optional_duration(in, duration_a);
  put_optional_duration(in, duration_b);
  put_len64(in, selector_bytes(selector));
  in.push_back(static_cast<uint8_t>(result_mode.kind));
  put_le<uint16_t>(in, result_mode.has_count() ? result_mode.count : 0);
  in.push_back(static_cast<uint8_t>(disclosure));
  in.insert(in.end(), scope.begin(), scope.end());
  return base::blake3_derive_key(kInterestContext, in);
}

std::string_view to_string(SpecValidationError e) noexcept {
  switch (e) {
    case SpecValidationError::ConstraintsTooLarge: return "constraints too large";
    case SpecValidationError::Truncated: return "truncated";
    case SpecValidationError::TrailingBytes: return "trailing bytes";
    case SpecValidationError::KeysOutOfOrder: return "keys out of order";
    case SpecValidationError::DuplicateKey: return "duplicate key";
    case SpecValidationError::InvalidUtf8: return "invalid utf-8";
    case SpecValidationError::ConstraintsDigestMismatch: return "constraints digest mismatch";
    case SpecValidationError::NotARegistration: return "not a registration";
    case SpecValidationError::InterestDigestMismatch: return "interest digest mismatch";
  }
  return "unknown";
}

base::Result<std::string, SpecValidationError> read_string(ByteCursor& cursor) {
  auto rest = cursor.rest;
  if (rest.size() < 4) return base::fail(SpecValidationError::Truncated);
  const uint32_t n = uint32_t{rest[0]} | uint32_t{rest[1]} << 8 | uint32_t{rest[2]} << 16 |
                     uint32_t{rest[3]} << 24;
  if (rest.size() - 4 < n) return base::fail(SpecValidationError::Truncated);
  const uint8_t* p = rest.data() + 4;
  if (!base::compact::detail::valid_utf8(p, n)) return base::fail(SpecValidationError::InvalidUtf8);
  cursor.rest = rest.subspan(4 + size_t{n});
  return std::string(reinterpret_cast<const char*>(p), n);
}

}  // namespace zav::zura::sensing
