#include "payments/verification.h"

#include <array>

#include "base/blake3.h"
#include "base/hex.h"
#include "base/json_writer.h"

namespace zav::payments {

namespace {

constexpr std::array<std::string_view, 5> kReasonJson{"reorg", "expired", "replay",
                                                      "amount_mismatch", "rejected"};
constexpr std::array<std::string_view, 5> kReasonText{"Reorg", "Expired", "Replay",
                                                      "AmountMismatch", "Rejected"};
constexpr std::array<std::string_view, 1> kExceptionJson{"overpayment"};
constexpr std::array<std::string_view, 3> kTierNames{"observed", "confirmed", "final"};
constexpr std::array<std::string_view, 3> kStatusNames{"verified", "invalidated", "exception"};

}  // namespace

std::string VerificationTier::to_string() const {
  switch (kind) {
    case Kind::Observed: return "Observed";
    case Kind::Confirmed: return "Confirmed(" + std::to_string(confirmations) + ")";
    case Kind::Final: return "Final";
  }
  return {};
}

std::string_view json_text(InvalidationReason r) { return kReasonJson[static_cast<size_t>(r)]; }
std::string_view to_string(InvalidationReason r) { return kReasonText[static_cast<size_t>(r)]; }
std::string_view to_string(ExceptionKind) { return "Overpayment"; }

InvalidationReason from_facilitator_reason(std::string_view reason) {
  if (reason.find("reorg") != std::string_view::npos) return InvalidationReason::Reorg;
  if (reason == "expired_requirements") return InvalidationReason::Expired;
  if (reason == "payload_replayed") return InvalidationReason::Replay;
  if (reason == "wrong_amount") return InvalidationReason::AmountMismatch;
  return InvalidationReason::Rejected;
}

base::Result<std::string, EnvelopeError> VerificationEvent::chain_hash() const {
  auto v = json::to_value(*this);
  if (!v) return base::fail(EnvelopeError::not_canonical(v.error().to_string()));
  std::string bytes;
  bytes.reserve(256);
  if (auto ok = json::write_canonical(*v, bytes); !ok)
    return base::fail(EnvelopeError::float_value(ok.error().value));
  return blake3_hex(bytes);
}

}  // namespace zav::payments

namespace zav::base::json {

template <>
struct Codec<payments::InvalidationReason>
    : UnitEnumCodec<payments::InvalidationReason, payments::kReasonJson> {};
template <>
struct Codec<payments::ExceptionKind> : UnitEnumCodec<payments::ExceptionKind, payments::kExceptionJson> {};

namespace {

using payments::ExceptionKind;
using payments::InvalidationReason;
using payments::VerificationStatus;
using payments::VerificationTier;

struct InvalidatedBody {
  InvalidationReason reason{};
  static constexpr auto json_record() {
    return record<InvalidatedBody>("struct variant VerificationStatus::Invalidated",
                                   field("reason", &InvalidatedBody::reason))
        .objects_only();
  }
};

struct ExceptionBody {
  ExceptionKind kind{};
  static constexpr auto json_record() {
    return record<ExceptionBody>("struct variant VerificationStatus::Exception",
                                 field("kind", &ExceptionBody::kind))
        .objects_only();
  }
};

// An externally tagged enumeration: a string naming a unit variant, or an
// object whose single key names a variant with content. Returns the
// variant's index; `has_content` tells which form was read, and for the
// object form the reader is left at the content, with `finish_tagged` to
// call after it.
Result<size_t, JsonError> begin_tagged(Reader& r, const std::string_view* names, size_t count,
                                       std::string_view expecting, bool& has_content) {
  int c = r.peek();
  if (c < 0) return fail(r.peek_error(kEofValue));
  if (c == '"') {
    has_content = false;
    return read_variant(r, names, count);
  }
  if (c != '{') return fail(r.peek_error(kExpectedValue));
  has_content = true;
  if (auto ok = r.begin_object(expecting); !ok) return fail(std::move(ok.error()));
  std::string key;
  auto more = r.next_key(key);
  if (!more) return fail(std::move(more.error()));
  if (!*more) return fail(r.data_error(invalid_value(kUnexpectedMap, "map with a single key")));
  size_t i = 0;
  while (i < count && names[i] != key) ++i;
  if (i == count) return fail(r.data_error(unknown_variant(key, names, count)));
  if (auto ok = r.colon(); !ok) return fail(std::move(ok.error()));
  return i;
}

Result<void, JsonError> finish_tagged(Reader& r) {
  std::string key;
  auto more = r.next_key(key);
  if (!more) return fail(std::move(more.error()));
  if (*more) return fail(r.data_error(invalid_value(kUnexpectedMap, "map with a single key")));
  return {};
}

JsonError wrong_form(Reader& r, bool has_content, std::string_view expected) {
  return r.data_error(invalid_type(has_content ? "newtype variant" : "unit variant", expected));
}

}  // namespace

Result<void, JsonError> Codec<VerificationTier>::read(Reader& r, VerificationTier& out) {
  bool content = false;
  auto i = begin_tagged(r, payments::kTierNames.data(), payments::kTierNames.size(),
                        "enum VerificationTier", content);
  if (!i) return fail(std::move(i.error()));
  if (*i == 1) {
    if (!content) return fail(wrong_form(r, content, "newtype variant"));
    auto n = r.read_unsigned(UINT32_MAX, "u32");
    if (!n) return fail(std::move(n.error()));
    out = VerificationTier::confirmed(static_cast<uint32_t>(*n));
    return finish_tagged(r);
  }
  if (content) return fail(wrong_form(r, content, "unit variant"));
  out = *i == 0 ? VerificationTier::observed() : VerificationTier::final_tier();
  return {};
}

void Codec<VerificationTier>::write(Writer& w, const VerificationTier& v) {
  if (v.kind != VerificationTier::Kind::Confirmed) {
    w.string(v.kind == VerificationTier::Kind::Observed ? "observed" : "final");
    return;
  }
  w.begin_object();
  w.key("confirmed");
  w.u64(v.confirmations);
  w.end_object();
}

Result<void, JsonError> Codec<VerificationStatus>::read(Reader& r, VerificationStatus& out) {
  bool content = false;
  auto i = begin_tagged(r, payments::kStatusNames.data(), payments::kStatusNames.size(),
                        "enum VerificationStatus", content);
  if (!i) return fail(std::move(i.error()));
  if (*i == 0) {
    if (content) return fail(wrong_form(r, content, "unit variant"));
    out = VerificationStatus::verified();
    return {};
  }
  if (!content) return fail(r.data_error(invalid_type("unit variant", "struct variant")));
  if (*i == 1) {
    InvalidatedBody body;
    if (auto ok = Codec<InvalidatedBody>::read(r, body); !ok) return ok;
    out = VerificationStatus::invalidated(body.reason);
  } else {
    ExceptionBody body;
    if (auto ok = Codec<ExceptionBody>::read(r, body); !ok) return ok;
    out = VerificationStatus::exception_kind(body.kind);
  }
  return finish_tagged(r);
}

void Codec<VerificationStatus>::write(Writer& w, const VerificationStatus& v) {
  switch (v.kind) {
    case VerificationStatus::Kind::Verified: w.string("verified"); return;
    case VerificationStatus::Kind::Invalidated:
      w.begin_object();
      w.key("invalidated");
      w.begin_object();
      w.key("reason");
      w.string(payments::json_text(v.reason));
      w.end_object();
      w.end_object();
      return;
    case VerificationStatus::Kind::Exception:
      w.begin_object();
      w.key("exception");
      w.begin_object();
      w.key("kind");
      w.string("overpayment");
      w.end_object();
      w.end_object();
      return;
  }
}

}  // namespace zav::base::json
