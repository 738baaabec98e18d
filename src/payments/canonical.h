// Canonical JSON and signed envelopes: the one byte form of a payment
// document that signatures and digests cover, and the sign and verify steps
// every signed payment document shares.
//
// An envelope type is a typed JSON record (base/json_record.h) whose JSON
// form is an object with an "object" tag. A signed one also has
//   const zura::EntityId& signer_identity() const;  // the identity that signs
//   std::optional<SignatureHex> signature;          // left out of JSON when absent
// Its signed bytes are the canonical JSON of the whole document without the
// "signature" member, extension members included.
//
// Everything here is a pure function of its arguments; safe for concurrent
// use.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/byte_io.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/json_value.h"
#include "payments/versioning.h"
#include "zura/identity/entity_id.h"
#include "zura/identity/entity_keypair.h"

namespace zav::payments {

namespace json = base::json;

// Nesting levels every payment reader accepts, the document itself counting
// as the first; one more is refused with "recursion limit exceeded".
inline constexpr int kMaxJsonDepth = json::Reader::kMaxDepth;
static_assert(kMaxJsonDepth == 127);

enum class EnvelopeErrorKind : uint8_t {
  NotCanonical,  // "envelope does not canonicalize: {text}"
  Float,         // "floats are not representable in payment envelopes (got {value})"
  Unsigned,      // "envelope is unsigned"
  BadSignature,  // "envelope signature does not verify against the signer identity"
  Signing,       // "signing failed: {text}"
  TagMismatch,   // "envelope object tag mismatch: {version error}"
  FieldInvalid,  // "envelope field invalid: {text}"
};

struct EnvelopeError {
  EnvelopeErrorKind kind{};
  std::string text;      // NotCanonical, Signing, FieldInvalid
  double value = 0;      // Float
  VersionError version;  // TagMismatch

  static EnvelopeError not_canonical(std::string text);
  static EnvelopeError float_value(double value);
  static EnvelopeError unsigned_envelope();
  static EnvelopeError bad_signature();
  static EnvelopeError signing(std::string text);
  static EnvelopeError tag_mismatch(VersionError e);
  static EnvelopeError field_invalid(std::string text);

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const EnvelopeError&, const EnvelopeError&) = default;
};

// The canonical bytes of `v` (base::json::write_canonical: compact, object
// keys in ascending byte order, strings escaping only `"`, `\` and the bytes
// below 0x20); the first floating-point number met fails with Float.
[[nodiscard]] base::Result<std::string, EnvelopeError> canonical_string(const json::Value& v);

// An Ed25519 signature; JSON: 128 lowercase hex digits, read in either case.
struct SignatureHex {
  base::Ed25519Signature bytes{};
  friend bool operator==(const SignatureHex&, const SignatureHex&) = default;
};

// ensure_tag as an envelope error.
[[nodiscard]] base::Result<void, EnvelopeError> check_tag(std::string_view expected,
                                                          std::string_view actual);

// BLAKE3 over the tag's bytes, then each field as its length (u64 LE) and
// its bytes; 64 lowercase hex digits.
struct TranscriptField {
  std::span<const uint8_t> bytes;
  TranscriptField(std::span<const uint8_t> b) : bytes(b) {}
  TranscriptField(std::string_view s)
      : bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()) {}
  TranscriptField(const std::string& s) : TranscriptField(std::string_view(s)) {}
  TranscriptField(const char* s) : TranscriptField(std::string_view(s)) {}
  TranscriptField(const zura::EntityId& id) : bytes(id.bytes()) {}
};
[[nodiscard]] std::string transcript_hash(std::string_view tag,
                                          std::initializer_list<TranscriptField> fields);
// A u64 as the 8 little-endian bytes transcripts take for times.
[[nodiscard]] inline std::array<uint8_t, 8> le_bytes(uint64_t v) {
  std::array<uint8_t, 8> b;
  base::store_le(b.data(), v);
  return b;
}
// BLAKE3 of the bytes as 64 lowercase hex digits.
[[nodiscard]] std::string blake3_hex(std::string_view bytes);

namespace detail {
// The two byte views from an envelope's JSON value (or the failure to make
// one, whose text becomes NotCanonical).
[[nodiscard]] base::Result<std::string, EnvelopeError> canonical_of(
    const base::Result<json::Value, base::JsonError>& v);
[[nodiscard]] base::Result<std::string, EnvelopeError> signed_payload_of(
    base::Result<json::Value, base::JsonError> v);
[[nodiscard]] base::Result<void, EnvelopeError> verify_over(const zura::EntityId& signer,
                                                            const SignatureHex& sig,
                                                            std::string_view payload);
}  // namespace detail

template <class E>
concept Envelope = json::HasRecord<E>;

template <class E>
concept SignedEnvelope = Envelope<E> && requires(const E& e) {
  { e.signer_identity() } -> std::convertible_to<const zura::EntityId&>;
  { e.signature } -> std::convertible_to<const std::optional<SignatureHex>&>;
};

// The whole document, signature and extension members included.
template <Envelope E>
[[nodiscard]] base::Result<std::string, EnvelopeError> canonical_bytes(const E& e) {
  return detail::canonical_of(json::to_value(e));
}

// What is signed: the document without its "signature" member.
template <Envelope E>
[[nodiscard]] base::Result<std::string, EnvelopeError> signed_payload_bytes(const E& e) {
  return detail::signed_payload_of(json::to_value(e));
}

template <SignedEnvelope E>
[[nodiscard]] base::Result<void, EnvelopeError> verify_signature(const E& e) {
  if (!e.signature) return base::fail(EnvelopeError::unsigned_envelope());
  auto bytes = signed_payload_bytes(e);
  if (!bytes) return base::fail(std::move(bytes.error()));
  return detail::verify_over(e.signer_identity(), *e.signature, *bytes);
}

// Sets the signature (replacing any earlier one) with `keypair`, which must be
// the signer's and hold its secret key.
template <SignedEnvelope E>
[[nodiscard]] base::Result<void, EnvelopeError> sign(E& e, const zura::EntityKeypair& keypair) {
  if (keypair.entity_id() != e.signer_identity())
    return base::fail(
        EnvelopeError::signing("keypair does not match the envelope's signer identity"));
  auto bytes = signed_payload_bytes(e);
  if (!bytes) return base::fail(std::move(bytes.error()));
  auto sig = keypair.try_sign(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
  if (!sig) return base::fail(EnvelopeError::signing(sig.error().to_string()));
  e.signature = SignatureHex{*sig};
  return {};
}

}  // namespace zav::payments

namespace zav::base::json {

template <>
struct Codec<payments::SignatureHex> {
  static Result<void, JsonError> read(Reader& r, payments::SignatureHex& out);
  static void write(Writer& w, const payments::SignatureHex& v);
};

}  // namespace zav::base::json
