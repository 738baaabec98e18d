// CapabilityId: one tool or capability of one provider as the consent
// layer names it, shown "provider/capability". The provider is canonical:
// a node id written in hexadecimal with "0x" or in decimal becomes its
// decimal text, anything else is only trimmed, so that every spelling of
// one node keys the same pins.
//
// Immutable value type; hashable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zav::sdk {

enum class CapabilityIdErrorKind : uint8_t { MissingSeparator, EmptyPart };

// Carries the whole input text as given.
struct CapabilityIdError {
  CapabilityIdErrorKind kind{};
  std::string input;

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const CapabilityIdError&, const CapabilityIdError&) = default;
};

// Trims Unicode white space; a u64 in "0x"/"0X" hexadecimal or in decimal
// (one optional "+") becomes its decimal text. Never fails.
[[nodiscard]] std::string canonical_provider(std::string_view text);

struct CapabilityId {
  std::string provider;
  std::string capability;

  // Split at the first "/"; the capability part is kept verbatim.
  [[nodiscard]] static base::Result<CapabilityId, CapabilityIdError> parse(std::string_view text);

  // "provider/capability": the key of pins and the sort key of changes.
  [[nodiscard]] std::string to_string() const { return provider + "/" + capability; }

  friend bool operator==(const CapabilityId&, const CapabilityId&) = default;
  template <class H>
  friend H AbslHashValue(H h, const CapabilityId& id) {
    return H::combine(std::move(h), id.provider, id.capability);
  }
};

}  // namespace zav::sdk
