// X402Carry: an x402 document held as the exact JSON bytes it was read from
// (or written as) together with the document read from them and validated.
// Whatever a carry is read from is passed on byte for byte, so a signature
// over a document that embeds a carry stays valid wherever it goes.
//
// Text form: standard Base64 with "=" padding, decoded strictly (exact
// padding, zero spare bits, no whitespace). Inside another JSON document a
// carry is a string member holding its text form.
//
// Immutable; safe for concurrent use.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json_record.h"
#include "payments/x402/error.h"

namespace zav::payments {

struct PaymentPayload;

template <class T>
concept X402Document = requires(const T& t) {
  { T::kName } -> std::convertible_to<std::string_view>;
  { t.validate() } -> std::same_as<base::Result<void, X402Error>>;
};

namespace detail {
[[nodiscard]] base::Result<std::string, X402Error> decode_carry_base64(std::string_view text);
[[nodiscard]] std::string encode_carry_base64(std::string_view bytes);
[[nodiscard]] base::Result<std::string, X402Error> payload_replay_key(const PaymentPayload& p);
}  // namespace detail

template <X402Document T>
class X402Carry {
 public:
  // An empty placeholder that typed readers fill in; every carry returned by
  // the constructors below is valid.
  X402Carry() = default;

  // Reads the bytes as one T (whitespace may surround it), then validates.
  [[nodiscard]] static base::Result<X402Carry, X402Error> from_bytes(std::string bytes) {
    T doc{};
    base::json::Reader r(bytes);
    auto ok = base::json::Codec<T>::read(r, doc);
    if (ok) ok = r.finish();
    if (!ok) {
      std::string msg(T::kName);
      msg += ": ";
      msg += ok.error().to_string();
      return base::fail(X402Error::json(std::move(msg)));
    }
    if (auto v = doc.validate(); !v) return base::fail(std::move(v.error()));
    return X402Carry(std::move(bytes), std::move(doc));
  }

  // Writes the document as compact JSON and reads it back through from_bytes.
  [[nodiscard]] static base::Result<X402Carry, X402Error> author(const T& doc) {
    return from_bytes(base::json::encode(doc));
  }

  [[nodiscard]] static base::Result<X402Carry, X402Error> from_base64(std::string_view text) {
    auto bytes = detail::decode_carry_base64(text);
    if (!bytes) return base::fail(std::move(bytes.error()));
    return from_bytes(std::move(*bytes));
  }

  [[nodiscard]] const std::string& bytes() const { return bytes_; }
  [[nodiscard]] const T& document() const { return doc_; }
  [[nodiscard]] std::string to_base64() const { return detail::encode_carry_base64(bytes_); }

  // The digest of what the payer signed: 64 lowercase hex digits.
  [[nodiscard]] base::Result<std::string, X402Error> replay_key() const
    requires std::same_as<T, PaymentPayload>
  {
    return detail::payload_replay_key(doc_);
  }

  // Carries are equal when their bytes are.
  friend bool operator==(const X402Carry& a, const X402Carry& b) { return a.bytes_ == b.bytes_; }

 private:
  X402Carry(std::string bytes, T doc) : bytes_(std::move(bytes)), doc_(std::move(doc)) {}

  std::string bytes_;
  T doc_{};
};

}  // namespace zav::payments

namespace zav::base::json {

// The member form: a string holding the text form. Any carry error fails
// the enclosing read with the X402Error's text.
template <class T>
struct Codec<payments::X402Carry<T>> {
  static Result<void, JsonError> read(Reader& r, payments::X402Carry<T>& out) {
    std::string text;
    if (auto ok = r.read_string(text); !ok) return ok;
    auto carry = payments::X402Carry<T>::from_base64(text);
    if (!carry) return fail(r.data_error(carry.error().to_string()));
    out = std::move(*carry);
    return {};
  }
  static void write(Writer& w, const payments::X402Carry<T>& v) { w.string(v.to_base64()); }
};

}  // namespace zav::base::json
