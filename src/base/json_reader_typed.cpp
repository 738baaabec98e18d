// The typed and piecewise side of Reader: scalars with the record reader's
// type and range checks, and objects and arrays member by member.
#include "base/json_reader.h"

namespace zav::base::json {
namespace {

constexpr bool is_number_start(char c) { return c == '-' || (c >= '0' && c <= '9'); }

}  // namespace

Result<bool, JsonError> Reader::take_null() {
  skip_ws();
  if (pos_ == n_ || s_[pos_] != 'n') return false;
  ++pos_;
  if (auto ok = parse_ident("ull"); !ok) return fail(std::move(ok.error()));
  return true;
}

JsonError Reader::invalid_type(std::string_view expecting) {
  skip_ws();
  std::string unexpected;
  char c = pos_ < n_ ? s_[pos_] : '\0';
  switch (c) {
    case 'n':
    case 't':
    case 'f':
      ++pos_;
      if (auto ok = parse_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse"); !ok)
        return std::move(ok.error());
      unexpected = c == 'n' ? std::string(kUnexpectedNull) : unexpected_bool(c == 't');
      break;
    case '"':
      ++pos_;
      if (auto ok = parse_string(scratch_); !ok) return std::move(ok.error());
      unexpected = unexpected_string(scratch_);
      break;
    case '[': unexpected = kUnexpectedSequence; break;
    case '{': unexpected = kUnexpectedMap; break;
    default: {
      if (!is_number_start(c)) return peek_error(kExpectedValue);
      Number num;
      if (auto ok = parse_number(num); !ok) return std::move(ok.error());
      unexpected = num.form == Number::U64   ? unexpected_unsigned(num.u)
                   : num.form == Number::I64 ? unexpected_signed(num.i)
                                             : unexpected_float(num.f);
    }
  }
  return data_error(json::invalid_type(unexpected, expecting));
}

Result<bool, JsonError> Reader::read_bool() {
  skip_ws();
  if (pos_ == n_) return fail(peek_error(kEofValue));
  char c = s_[pos_];
  if (c != 't' && c != 'f') return fail(invalid_type("a boolean"));
  ++pos_;
  if (auto ok = parse_ident(c == 't' ? "rue" : "alse"); !ok) return fail(std::move(ok.error()));
  return c == 't';
}

Result<uint64_t, JsonError> Reader::read_unsigned(uint64_t max, std::string_view expecting) {
  skip_ws();
  if (pos_ == n_) return fail(peek_error(kEofValue));
  if (!is_number_start(s_[pos_])) return fail(invalid_type(expecting));
  Number num;
  if (auto ok = parse_number(num); !ok) return fail(std::move(ok.error()));
  switch (num.form) {
    case Number::U64:
      if (num.u > max) return fail(data_error(invalid_value(unexpected_unsigned(num.u), expecting)));
      return num.u;
    case Number::I64:
      return fail(data_error(invalid_value(unexpected_signed(num.i), expecting)));
    default:
      return fail(data_error(json::invalid_type(unexpected_float(num.f), expecting)));
  }
}

Result<int64_t, JsonError> Reader::read_signed(int64_t min, int64_t max,
                                               std::string_view expecting) {
  skip_ws();
  if (pos_ == n_) return fail(peek_error(kEofValue));
  if (!is_number_start(s_[pos_])) return fail(invalid_type(expecting));
  Number num;
  if (auto ok = parse_number(num); !ok) return fail(std::move(ok.error()));
  switch (num.form) {
    case Number::U64:
      if (num.u > static_cast<uint64_t>(max))
        return fail(data_error(invalid_value(unexpected_unsigned(num.u), expecting)));
      return static_cast<int64_t>(num.u);
    case Number::I64:
      if (num.i < min) return fail(data_error(invalid_value(unexpected_signed(num.i), expecting)));
      return num.i;
    default:
      return fail(data_error(json::invalid_type(unexpected_float(num.f), expecting)));
  }
}

Result<double, JsonError> Reader::read_number(std::string_view expecting) {
  skip_ws();
  if (pos_ == n_) return fail(peek_error(kEofValue));
  if (!is_number_start(s_[pos_])) return fail(invalid_type(expecting));
  Number num;
  if (auto ok = parse_number(num); !ok) return fail(std::move(ok.error()));
  switch (num.form) {
    case Number::U64: return static_cast<double>(num.u);
    case Number::I64: return static_cast<double>(num.i);
    default: return num.f;
  }
}

Result<void, JsonError> Reader::read_string(std::string& out) {
  skip_ws();
  if (pos_ == n_) return fail(peek_error(kEofValue));
  if (s_[pos_] != '"') return fail(invalid_type("a string"));
  ++pos_;
  return parse_string(out);
}

Result<void, JsonError> Reader::begin_container(char open, std::string_view expecting) {
  skip_ws();
  if (pos_ == n_) return fail(peek_error(kEofValue));
  if (s_[pos_] != open) return fail(invalid_type(expecting));
  if (auto ok = enter(); !ok) return ok;
  ++pos_;
  return {};
}

Result<void, JsonError> Reader::begin_object(std::string_view expecting) {
  return begin_container('{', expecting);
}

Result<bool, JsonError> Reader::next_key(std::string& key) {
  skip_ws();
  if (pos_ == n_) return fail(peek_error(kEofObject));
  if (s_[pos_] == '}') {
    ++pos_;
    leave();
    return false;
  }
  if (!first_[depth_]) {
    if (s_[pos_] != ',') return fail(peek_error(kExpectedObjectCommaOrEnd));
    ++pos_;
    skip_ws();
    if (pos_ == n_) return fail(peek_error(kEofValue));
  }
  first_[depth_] = false;
  if (s_[pos_] != '"') return fail(peek_error(s_[pos_] == '}' ? kTrailingComma : kKeyMustBeString));
  ++pos_;
  if (auto ok = parse_string(key); !ok) return fail(std::move(ok.error()));
  return true;
}

Result<void, JsonError> Reader::begin_array(std::string_view expecting) {
  return begin_container('[', expecting);
}

Result<bool, JsonError> Reader::next_element() {
  skip_ws();
  if (pos_ == n_) return fail(peek_error(kEofList));
  if (s_[pos_] == ']') {
    ++pos_;
    leave();
    return false;
  }
  if (!first_[depth_]) {
    if (s_[pos_] != ',') return fail(peek_error(kExpectedListCommaOrEnd));
    ++pos_;
    skip_ws();
    if (pos_ == n_) return fail(peek_error(kEofValue));
    if (s_[pos_] == ']') return fail(peek_error(kTrailingComma));
  }
  first_[depth_] = false;
  return true;
}

Result<void, JsonError> Reader::end_array() {
  skip_ws();
  if (pos_ == n_) return fail(peek_error(kEofList));
  if (s_[pos_] == ']') {
    ++pos_;
    leave();
    return {};
  }
  if (s_[pos_] == ',') {
    ++pos_;
    skip_ws();
    if (pos_ < n_ && s_[pos_] == ']') return fail(peek_error(kTrailingComma));
  }
  return fail(peek_error(kTrailingCharacters));
}

Result<Reader::Shape, JsonError> Reader::begin_record(std::string_view expecting) {
  skip_ws();
  if (pos_ == n_) return fail(peek_error(kEofValue));
  char c = s_[pos_];
  if (c != '{' && c != '[') return fail(invalid_type(expecting));
  if (auto ok = enter(); !ok) return fail(std::move(ok.error()));
  ++pos_;
  return c == '{' ? Shape::Object : Shape::Array;
}

}  // namespace zav::base::json
