#include "payments/amount.h"

namespace zav::payments {

std::string AmountError::to_string() const {
  if (kind == AmountErrorKind::Overflow) return "amount arithmetic overflowed";
  std::string out = "amount `";
  out += input;
  out += "` is not an atomic-unit string: ";
  out += reason;
  return out;
}

namespace {

AmountError invalid(std::string_view input, std::string_view reason) {
  return AmountError{AmountErrorKind::InvalidText, std::string(input), reason};
}

}  // namespace

base::Result<AtomicAmount, AmountError> AtomicAmount::parse(std::string_view text) {
  if (text.empty()) return base::fail(invalid(text, AmountError::kEmpty));
  for (char c : text) {
    if (c < '0' || c > '9') return base::fail(invalid(text, AmountError::kNonDigit));
  }
  if (text.size() > 1 && text.front() == '0')
    return base::fail(invalid(text, AmountError::kLeadingZero));
  constexpr u128 kMax = ~u128{0};
  u128 v = 0;
  for (char c : text) {
    auto d = static_cast<unsigned>(c - '0');
    if (v > (kMax - d) / 10) return base::fail(invalid(text, AmountError::kExceedsU128));
    v = v * 10 + d;
  }
  return AtomicAmount(v);
}

std::string u128_to_string(u128 v) {
  char buf[40];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  return std::string(p, buf + sizeof buf);
}

std::string AtomicAmount::to_canonical_string() const { return u128_to_string(v_); }

base::Result<AtomicAmount, AmountError> AtomicAmount::checked_add(AtomicAmount o) const {
  u128 sum = v_ + o.v_;
  if (sum < v_) return base::fail(AmountError{AmountErrorKind::Overflow, {}, {}});
  return AtomicAmount(sum);
}

base::Result<AtomicAmount, AmountError> AtomicAmount::checked_sub(AtomicAmount o) const {
  if (o.v_ > v_) return base::fail(AmountError{AmountErrorKind::Overflow, {}, {}});
  return AtomicAmount(v_ - o.v_);
}

}  // namespace zav::payments

namespace zav::base::json {

Result<void, JsonError> Codec<payments::AtomicAmount>::read(Reader& r, payments::AtomicAmount& out) {
  std::string text;
  if (auto ok = r.read_string(text); !ok) return ok;
  auto a = payments::AtomicAmount::parse(text);
  if (!a) return fail(r.data_error(a.error().to_string()));
  out = *a;
  return {};
}

void Codec<payments::AtomicAmount>::write(Writer& w, const payments::AtomicAmount& v) {
  w.string(v.to_canonical_string());
}

}  // namespace zav::base::json
