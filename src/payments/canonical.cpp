#include "payments/canonical.h"

#include "base/blake3.h"
#include "base/hex.h"
#include "base/json_writer.h"
#include "base/text_float.h"

namespace zav::payments {

EnvelopeError EnvelopeError::not_canonical(std::string text) {
  return {EnvelopeErrorKind::NotCanonical, std::move(text), 0, {}};
}
EnvelopeError EnvelopeError::float_value(double value) {
  return {EnvelopeErrorKind::Float, {}, value, {}};
}
EnvelopeError EnvelopeError::unsigned_envelope() { return {EnvelopeErrorKind::Unsigned, {}, 0, {}}; }
EnvelopeError EnvelopeError::bad_signature() { return {EnvelopeErrorKind::BadSignature, {}, 0, {}}; }
EnvelopeError EnvelopeError::signing(std::string text) {
  return {EnvelopeErrorKind::Signing, std::move(text), 0, {}};
}
EnvelopeError EnvelopeError::tag_mismatch(VersionError e) {
  return {EnvelopeErrorKind::TagMismatch, {}, 0, std::move(e)};
}
EnvelopeError EnvelopeError::field_invalid(std::string text) {
  return {EnvelopeErrorKind::FieldInvalid, std::move(text), 0, {}};
}

std::string EnvelopeError::to_string() const {
  switch (kind) {
    case EnvelopeErrorKind::NotCanonical: return "envelope does not canonicalize: " + text;
    case EnvelopeErrorKind::Float: {
      std::string out = "floats are not representable in payment envelopes (got ";
      base::append_float_display(out, value);
      out.push_back(')');
      return out;
    }
    case EnvelopeErrorKind::Unsigned: return "envelope is unsigned";
    case EnvelopeErrorKind::BadSignature:
      return "envelope signature does not verify against the signer identity";
    case EnvelopeErrorKind::Signing: return "signing failed: " + text;
    case EnvelopeErrorKind::TagMismatch:
      return "envelope object tag mismatch: " + version.to_string();
    case EnvelopeErrorKind::FieldInvalid: return "envelope field invalid: " + text;
  }
  return {};
}

base::Result<std::string, EnvelopeError> canonical_string(const json::Value& v) {
  std::string out;
  if (auto ok = json::write_canonical(v, out); !ok)
    return base::fail(EnvelopeError::float_value(ok.error().value));
  return out;
}

base::Result<void, EnvelopeError> check_tag(std::string_view expected, std::string_view actual) {
  if (auto ok = ensure_tag(expected, actual); !ok)
    return base::fail(EnvelopeError::tag_mismatch(std::move(ok.error())));
  return {};
}

std::string transcript_hash(std::string_view tag, std::initializer_list<TranscriptField> fields) {
  base::Blake3Hasher h;
  h.update(std::span(reinterpret_cast<const uint8_t*>(tag.data()), tag.size()));
  for (const TranscriptField& f : fields) {
    auto len = le_bytes(f.bytes.size());
    h.update(len);
    h.update(f.bytes);
  }
  return base::hex::encode(h.finalize());
}

std::string blake3_hex(std::string_view bytes) {
  return base::hex::encode(
      base::blake3_hash(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
}

namespace detail {

base::Result<std::string, EnvelopeError> canonical_of(
    const base::Result<json::Value, base::JsonError>& v) {
  if (!v) return base::fail(EnvelopeError::not_canonical(v.error().to_string()));
  return canonical_string(*v);
}

base::Result<std::string, EnvelopeError> signed_payload_of(
    base::Result<json::Value, base::JsonError> v) {
  if (!v) return base::fail(EnvelopeError::not_canonical(v.error().to_string()));
  json::Object* obj = v->as_object();
  if (!obj)
    return base::fail(EnvelopeError::not_canonical("envelope must serialize to a JSON object"));
  obj->erase("signature");
  return canonical_string(*v);
}

base::Result<void, EnvelopeError> verify_over(const zura::EntityId& signer,
                                              const SignatureHex& sig, std::string_view payload) {
  auto outcome = signer.verify(
      std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()), sig.bytes);
  if (outcome != base::VerifyOutcome::Valid) return base::fail(EnvelopeError::bad_signature());
  return {};
}

}  // namespace detail
}  // namespace zav::payments

namespace zav::base::json {

Result<void, JsonError> Codec<payments::SignatureHex>::read(Reader& r,
                                                           payments::SignatureHex& out) {
  std::string text;
  if (auto ok = r.read_string(text); !ok) return ok;
  auto bytes = hex::decode(text);
  if (!bytes) return fail(r.data_error(bytes.error().to_string()));
  if (bytes->size() != out.bytes.size()) return fail(r.data_error("signature must be 64 bytes"));
  std::copy(bytes->begin(), bytes->end(), out.bytes.begin());
  return {};
}

void Codec<payments::SignatureHex>::write(Writer& w, const payments::SignatureHex& v) {
  w.string(hex::encode(v.bytes));
}

}  // namespace zav::base::json
