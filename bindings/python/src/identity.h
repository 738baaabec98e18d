// The Python `Identity` and what the other signing bindings share with it:
// accepting one as an argument, handing one back to Python, turning one into
// the SDK identity, and the identity layer's argument checks and errors.
//
// Everything here needs the interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zura/identity/entity_id.h"
#include "zura/identity/entity_keypair.h"
#include "zura/identity/token_error.h"

namespace zav::zura {
class TokenCache;
}
namespace zav::sdk {
class Identity;
}

namespace zav::python {

namespace py = pybind11;

class Registrar;

// `Identity`, the token and signature functions, IdentityError, TokenError.
void add_identity_items(Registrar& r);
// `DelegationChain`, `derive_child_identity`, `RevocationRegistry`,
// `default_revocation_store_path` (delegation.cpp).
void add_delegation_items(Registrar& r);
// The enrollment records, `fingerprint`, `OperatorEnrollment`,
// `DeviceRecord` and `DeviceEnrollment` (enrollment.cpp).
void add_enrollment_items(Registrar& r);

// The record behind a Python `Identity`: never changed after it is built, so
// copies are cheap and share the key and the cache.
struct PyIdentity {
  std::shared_ptr<const zura::EntityKeypair> keypair;  // always holds its seed
  std::shared_ptr<zura::TokenCache> token_cache;
  uint32_t issuer_generation = 0;

  // A new record over `keypair` at `generation`, with a new empty cache.
  [[nodiscard]] static PyIdentity wrap_at(zura::EntityKeypair keypair, uint32_t generation);
  // The SDK identity signing as this key at `generation`; it has its own
  // empty token cache. The seed copy it is built from is wiped.
  [[nodiscard]] sdk::Identity to_sdk_identity(uint32_t generation) const;
  [[nodiscard]] sdk::Identity to_sdk_identity() const;
};

// Runs `work` (file I/O, file locks) with the interpreter lock let go and
// returns its result once the lock is held again.
template <class Work>
[[nodiscard]] auto unlocked(Work&& work) {
  std::optional<decltype(work())> out;
  {
    py::gil_scoped_release released;
    out.emplace(work());
  }
  return std::move(*out);
}

// A new Python `Identity` object holding `id`.
[[nodiscard]] py::object wrap_identity(PyIdentity id);
// An `Identity` (or subclass) argument, borrowed for as long as `value`.
[[nodiscard]] const PyIdentity& to_identity(py::handle value, const char* argument);

// A sequence of str that is not itself a str.
[[nodiscard]] std::vector<std::string> to_word_list(py::handle value, const char* argument);

// IdentityError "identity: <detail>" / TokenError "token: <kind>".
[[noreturn]] void identity_err(std::string_view detail);
[[noreturn]] void token_err(zura::TokenError error);

// The 32-byte id, or IdentityError "identity: entity_id must be 32 bytes,
// got <n>".
[[nodiscard]] zura::EntityId to_entity_id(std::string_view bytes);
// The scope bits of `words`; the first unknown word raises IdentityError.
[[nodiscard]] uint32_t parse_scope(const std::vector<std::string>& words);
// The channel's 64-bit hash, or IdentityError "identity: invalid channel
// name: <channel error>".
[[nodiscard]] uint64_t channel_to_hash(std::string_view name);
// "0x" and 64 lower-case hex digits.
[[nodiscard]] std::string id_hex(const zura::EntityId& id);
[[nodiscard]] py::bytes id_bytes(const zura::EntityId& id);

}  // namespace zav::python
