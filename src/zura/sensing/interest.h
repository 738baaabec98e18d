// What a sensing consumer asks for (`InterestSpec`) and the digests that let
// every node recognise the same interest whatever order its lists and maps
// were built in: the constraints digest and the interest digest, both BLAKE3
// key derivations over a canonical byte form.
//
// Value types; not thread-safe (share them only as immutable values). The
// digest functions are pure.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace zav::zura::sensing {

using Digest256 = std::array<uint8_t, 32>;
using AudienceScopeCommitment = std::array<uint8_t, 32>;
using CapabilityId = std::string;
using base::Duration;

inline constexpr std::string_view kInterestContext = "zav.sensing.interest.v1";
inline constexpr std::string_view kConstraintsContext = "zav.sensing.constraints.v1";
static_assert(kInterestContext.size() == 23 && kConstraintsContext.size() == 26);

// A required tag assertion; ordered by key, then value, bytewise.
struct TagMatch {
  std::string key;
  std::string value;
  friend auto operator<=>(const TagMatch&, const TagMatch&) = default;
};

struct SelectAny {
  friend bool operator==(const SelectAny&, const SelectAny&) = default;
};
struct SelectNode {
  uint64_t node = 0;
  friend bool operator==(const SelectNode&, const SelectNode&) = default;
};
struct SelectNodes {
  std::vector<uint64_t> nodes;
  friend bool operator==(const SelectNodes&, const SelectNodes&) = default;
};
struct SelectIdentifier {
  std::array<uint8_t, 32> id{};
  friend bool operator==(const SelectIdentifier&, const SelectIdentifier&) = default;
};
struct SelectTags {
  std::vector<TagMatch> tags;
  friend bool operator==(const SelectTags&, const SelectTags&) = default;
};
// Variant index = wire and digest index (Any 0 … Tags 4).
using ProviderSelector = std::variant<SelectAny, SelectNode, SelectNodes, SelectIdentifier, SelectTags>;

enum class ResultModeKind : uint8_t { Default = 0, Count = 1, All = 2, StrictCount = 3 };
struct ResultMode {
  ResultModeKind kind = ResultModeKind::Default;
  uint16_t count = 0;  // for Count and StrictCount only; zero otherwise
  [[nodiscard]] static ResultMode default_mode() { return {}; }
  [[nodiscard]] static ResultMode of_count(uint16_t n) { return {ResultModeKind::Count, n}; }
  [[nodiscard]] static ResultMode all() { return {ResultModeKind::All, 0}; }
  [[nodiscard]] static ResultMode strict_count(uint16_t n) { return {ResultModeKind::StrictCount, n}; }
  [[nodiscard]] bool has_count() const {
    return kind == ResultModeKind::Count || kind == ResultModeKind::StrictCount;
  }
  friend bool operator==(const ResultMode&, const ResultMode&) = default;
};

// One variant in this version, index 0.
enum class DisclosureClass : uint8_t { Default = 0 };

// String constraints; keys unique and ascending bytewise (std::string
// compares its characters as unsigned bytes).
class CanonicalConstraints {
 public:
  std::map<std::string, std::string> entries;

  // u32 LE count, then per entry u32 LE length + key, u32 LE length + value.
  [[nodiscard]] std::vector<uint8_t> canonical_bytes() const;
  [[nodiscard]] Digest256 constraints_digest() const;
  friend bool operator==(const CanonicalConstraints&, const CanonicalConstraints&) = default;
};

// Deep copies on copy: the selector's lists and the constraint map are owned.
struct InterestSpec {
  CapabilityId capability;
  std::optional<Duration> duration_a;
  std::optional<Duration> duration_b;
  ProviderSelector selector;
  CanonicalConstraints constraints;
  AudienceScopeCommitment scope{};
  ResultMode result_mode;
  DisclosureClass disclosure = DisclosureClass::Default;

  // Over the canonical forms: selector lists sorted and deduplicated in a
  // scratch copy, the spec itself left as built.
  [[nodiscard]] Digest256 interest_digest() const;
  friend bool operator==(const InterestSpec&, const InterestSpec&) = default;
};

struct ProviderInterestKey {
  CapabilityId capability;
  Digest256 interest{};
  uint64_t provider = 0;
  friend bool operator==(const ProviderInterestKey&, const ProviderInterestKey&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const ProviderInterestKey& k) {
    return H::combine(std::move(h), k.capability, k.interest, k.provider);
  }
};

// The outcomes of checking a received registration. Never travels.
enum class SpecValidationError : uint8_t {
  ConstraintsTooLarge,
  Truncated,
  TrailingBytes,
  KeysOutOfOrder,
  DuplicateKey,
  InvalidUtf8,
  ConstraintsDigestMismatch,
  NotARegistration,
  InterestDigestMismatch,
};
[[nodiscard]] std::string_view to_string(SpecValidationError e) noexcept;

// A byte cursor for `read_string`.
struct ByteCursor {
  std::span<const uint8_t> rest;
};

// One u32-LE-length-prefixed UTF-8 string; advances the cursor by 4 + n on
// success and leaves it where it was on failure.
[[nodiscard]] base::Result<std::string, SpecValidationError> read_string(ByteCursor& cursor);

// A duration as the 16-byte little-endian count of its nanoseconds, the form
// the digests take it in.
void append_duration_nanos(std::vector<uint8_t>& out, Duration d);

}  // namespace zav::zura::sensing
