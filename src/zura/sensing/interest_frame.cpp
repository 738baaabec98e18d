#include "zura/sensing/interest_frame.h"

#include <algorithm>

#include "base/compact_writer.h"
#include "zura/sensing/wire.h"

namespace zav::zura::sensing {

namespace {

using base::CompactError;
using base::CompactErrorKind;
using Writer = base::compact::Writer;
using Reader = base::compact::Reader;

SensingInterestFrame registration_of(const InterestSpec& spec, uint64_t provider, Duration interval, Duration lease) {
  SensingInterestFrame f;
  f.kind = InterestFrameKind::ProviderRegister;
  f.capability = spec.capability;
  f.constraints = spec.constraints.canonical_bytes();
  f.constraints_digest = spec.constraints.constraints_digest();
  f.selector = spec.selector;
  f.duration_a = spec.duration_a;
  f.duration_b = spec.duration_b;
  f.result_mode = spec.result_mode;
  f.disclosure = spec.disclosure;
  f.scope = spec.scope;
  f.interest_digest = spec.interest_digest();
  f.provider = provider;
  f.interval = interval;
  f.lease = lease;
  return f;
}

void write_frame(Writer& w, const SensingInterestFrame& f) {
  w.enum_index(static_cast<uint32_t>(f.kind));
  if (f.kind == InterestFrameKind::Deregister) {
    write_digest(w, f.interest);
    w.option(f.deregister_provider, &Writer::u64);
    return;
  }
  const auto opt_duration = [](Writer& wr, const Duration& d) { wr.duration(d); };
  if (f.is_leader_form()) {
    w.str(f.capability);
    w.bytes(f.constraints);
    write_digest(w, f.constraints_digest);
    w.option(f.duration_a, opt_duration);
    w.option(f.duration_b, opt_duration);
    write_selector(w, f.selector);
    write_result_mode(w, f.result_mode);
    write_digest(w, f.interest_digest);
    w.duration(f.interval);
    w.duration(f.lease);
    write_digest(w, f.scope);
    w.u64(f.consumer);
  } else {
    w.u64(f.provider);
    w.str(f.capability);
    w.bytes(f.constraints);
    write_digest(w, f.constraints_digest);
    w.option(f.duration_a, opt_duration);
    w.option(f.duration_b, opt_duration);
    write_selector(w, f.selector);
    write_result_mode(w, f.result_mode);
    w.enum_index(static_cast<uint32_t>(f.disclosure));
    write_digest(w, f.scope);
    write_digest(w, f.interest_digest);
    w.duration(f.interval);
    w.duration(f.lease);
  }
  if (f.is_org_form()) w.bytes(f.membership.value_or(org::OrgMembershipCert{}).to_bytes());
}

#define ZAV_TRY(var, expr)                            \
  auto var = (expr);                                  \
  if (!var) return std::unexpected(var.error())

base::Result<void, CompactError> read_frame(Reader& r, SensingInterestFrame& f) {
  ZAV_TRY(kind, r.enum_index());
  if (*kind > 4) return std::unexpected(CompactError{CompactErrorKind::InvalidValue});
  f.kind = static_cast<InterestFrameKind>(*kind);
  if (f.kind == InterestFrameKind::Deregister) {
    ZAV_TRY(interest, read_digest(r));
    f.interest = *interest;
    ZAV_TRY(provider, r.option(&Reader::u64));
    f.deregister_provider = *provider;
    return {};
  }
  const bool leader = f.is_leader_form();
  if (!leader) {
    ZAV_TRY(provider, r.u64());
    f.provider = *provider;
  }
  ZAV_TRY(capability, r.str());
  f.capability = std::move(*capability);
  ZAV_TRY(constraints, r.bytes());
  f.constraints.assign(constraints->begin(), constraints->end());
  ZAV_TRY(cdigest, read_digest(r));
  f.constraints_digest = *cdigest;
  ZAV_TRY(da, r.option(&Reader::duration));
  f.duration_a = *da;
  ZAV_TRY(db, r.option(&Reader::duration));
  f.duration_b = *db;
  ZAV_TRY(selector, read_selector(r));
  f.selector = std::move(*selector);
  ZAV_TRY(mode, read_result_mode(r));
  f.result_mode = *mode;
  if (leader) {
    ZAV_TRY(idigest, read_digest(r));
    f.interest_digest = *idigest;
    ZAV_TRY(interval, r.duration());
    f.interval = *interval;
    ZAV_TRY(lease, r.duration());
    f.lease = *lease;
    ZAV_TRY(scope, read_digest(r));
    f.scope = *scope;
    ZAV_TRY(consumer, r.u64());
    f.consumer = *consumer;
  } else {
    ZAV_TRY(disclosure, read_disclosure(r));
    f.disclosure = *disclosure;
    ZAV_TRY(scope, read_digest(r));
    f.scope = *scope;
    ZAV_TRY(idigest, read_digest(r));
    f.interest_digest = *idigest;
    ZAV_TRY(interval, r.duration());
    f.interval = *interval;
    ZAV_TRY(lease, r.duration());
    f.lease = *lease;
  }
  if (f.is_org_form()) {
    ZAV_TRY(cert, r.bytes());
    auto c = org::OrgMembershipCert::from_bytes(*cert);
    if (!c) return std::unexpected(CompactError{CompactErrorKind::InvalidValue});
    f.membership = *c;
  }
  return {};
}

#undef ZAV_TRY

// Steps 2 to 4: the constraint map, read back only if already canonical.
base::Result<CanonicalConstraints, SpecValidationError> read_constraints(std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxConstraintBytes) return base::fail(SpecValidationError::ConstraintsTooLarge);
  if (bytes.size() < 4) return base::fail(SpecValidationError::Truncated);
  const uint32_t count =
      uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
  ByteCursor cur{bytes.subspan(4)};
  CanonicalConstraints out;
  const std::string* previous = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    auto key = read_string(cur);
    if (!key) return base::fail(key.error());
    auto value = read_string(cur);
    if (!value) return base::fail(value.error());
    if (previous) {
      if (*key < *previous) return base::fail(SpecValidationError::KeysOutOfOrder);
      if (*key == *previous) return base::fail(SpecValidationError::DuplicateKey);
    }
    auto it = out.entries.emplace_hint(out.entries.end(), std::move(*key), std::move(*value));
    previous = &it->first;
  }
  if (!cur.rest.empty()) return base::fail(SpecValidationError::TrailingBytes);
  return out;
}

}  // namespace

SensingInterestFrame SensingInterestFrame::provider_registration(const InterestSpec& spec, uint64_t provider,
                                                                 Duration interval, Duration lease) {
  return registration_of(spec, provider, interval, lease);
}

SensingInterestFrame SensingInterestFrame::org_provider_registration(const InterestSpec& spec, uint64_t provider,
                                                                     Duration interval, Duration lease,
                                                                     const org::OrgMembershipCert& membership) {
  auto f = registration_of(spec, provider, interval, lease);
  f.kind = InterestFrameKind::OrgProviderRegister;
  f.membership = membership;
  return f;
}

SensingInterestFrame SensingInterestFrame::deregister(const Digest256& interest, std::optional<uint64_t> provider) {
  SensingInterestFrame f;
  f.kind = InterestFrameKind::Deregister;
  f.interest = interest;
  f.deregister_provider = provider;
  return f;
}

base::Result<std::vector<uint8_t>, FrameEncodeError> encode_interest_frame(const SensingInterestFrame& frame) {
  if (frame.is_org_form() && !frame.membership) return base::fail(FrameEncodeError{FrameEncodeError::Kind::Encode, 0});
  std::vector<uint8_t> out;
  out.reserve(256);
  Writer w(out);
  write_frame(w, frame);
  if (out.size() > kMaxInterestFrame)
    return base::fail(FrameEncodeError{FrameEncodeError::Kind::FrameTooLarge, out.size()});
  return out;
}

base::Result<SensingInterestFrame, FrameDecodeError> decode_interest_frame(std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxInterestFrame) return base::fail(FrameDecodeError{FrameDecodeError::Kind::TooLarge, {}});
  Reader r(bytes);
  SensingInterestFrame f;
  auto read = read_frame(r, f);
  if (read) read = r.finish();
  if (!read) return base::fail(FrameDecodeError{FrameDecodeError::Kind::Malformed, read.error()});
  return f;
}

base::Result<InterestSpec, SpecValidationError> validated_spec(const SensingInterestFrame& frame,
                                                               SensingFrameCounters& counters) {
  if (!frame.is_registration()) return base::fail(SpecValidationError::NotARegistration);
  auto constraints = read_constraints(frame.constraints);
  if (!constraints) {
    counters.spec_rejects.fetch_add(1, std::memory_order_relaxed);
    return base::fail(constraints.error());
  }
  if (constraints->constraints_digest() != frame.constraints_digest) {
    counters.spec_rejects.fetch_add(1, std::memory_order_relaxed);
    counters.mismatches.fetch_add(1, std::memory_order_relaxed);
    return base::fail(SpecValidationError::ConstraintsDigestMismatch);
  }
  InterestSpec spec;
  spec.capability = frame.capability;
  spec.duration_a = frame.duration_a;
  spec.duration_b = frame.duration_b;
  spec.selector = frame.selector;
  spec.constraints = std::move(*constraints);
  spec.scope = frame.scope;
  spec.result_mode = frame.result_mode;
  spec.disclosure = DisclosureClass::Default;
  if (spec.interest_digest() != frame.interest_digest) {
    counters.mismatches.fetch_add(1, std::memory_order_relaxed);
    return base::fail(SpecValidationError::InterestDigestMismatch);
  }
  return spec;
}

}  // namespace zav::zura::sensing
