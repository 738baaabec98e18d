// A generic JSON value.
//
// Six kinds: null, boolean, number, string, array, object. A number is exactly
// one of three forms, fixed by how its literal was written: an unsigned 64-bit
// integer, a negative 64-bit integer (always below zero), or a 64-bit float (a
// fraction, an exponent, an integer out of both ranges, and -0). Integers built
// from C++ values are normalised the same way, so 5 is always the unsigned
// form and equality can compare forms directly.
//
// An object's keys are unique and kept sorted by their bytes (unsigned), so
// lookups are a binary search and writing needs no sort. Reading keeps the last
// of repeated keys.
//
// Not thread-safe; a value that nobody mutates is safe for concurrent use.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zav::base::json {

class Value;
using Array = std::vector<Value>;

class Object {
 public:
  using Member = std::pair<std::string, Value>;

  Object() = default;
  // Sorts the members by key; of repeated keys the last one stays.
  static Object from_members(std::vector<Member> members);

  [[nodiscard]] const Value* find(std::string_view key) const;
  [[nodiscard]] Value* find(std::string_view key);
  [[nodiscard]] bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Inserts or replaces; returns the stored value.
  Value& insert_or_assign(std::string key, Value value);
  // Returns false when the key was not there.
  bool erase(std::string_view key);

  // Defined once Value is complete: a compiler may instantiate the members'
  // vector functions where they are first named.
  [[nodiscard]] size_t size() const;
  [[nodiscard]] bool empty() const;
  // Members in ascending key order.
  [[nodiscard]] const std::vector<Member>& members() const { return members_; }
  [[nodiscard]] std::vector<Member>::const_iterator begin() const;
  [[nodiscard]] std::vector<Member>::const_iterator end() const;

  friend bool operator==(const Object&, const Object&);

 private:
  friend class Reader;
  // Sorts by key and drops all but the last of repeated keys.
  void normalise();

  std::vector<Member>::iterator lower_bound(std::string_view key);
  std::vector<Member> members_;
};

class Value {
 public:
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };
  enum class NumberKind : uint8_t { U64, I64, F64 };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        v_ = static_cast<int64_t>(i);
        return;
      }
    }
    v_ = static_cast<uint64_t>(i);
  }
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(json::Array a) : v_(std::move(a)) {}
  Value(json::Object o) : v_(std::move(o)) {}

  [[nodiscard]] Kind kind() const;
  [[nodiscard]] bool is_null() const { return v_.index() == 0; }
  [[nodiscard]] bool is_number() const { return v_.index() >= 2 && v_.index() <= 4; }
  // Precondition: is_number().
  [[nodiscard]] NumberKind number_kind() const {
    return static_cast<NumberKind>(v_.index() - 2);
  }

  // Each accessor returns null unless the value holds exactly that form.
  [[nodiscard]] const bool* as_bool() const { return std::get_if<bool>(&v_); }
  [[nodiscard]] const uint64_t* as_u64() const { return std::get_if<uint64_t>(&v_); }
  [[nodiscard]] const int64_t* as_i64() const { return std::get_if<int64_t>(&v_); }
  [[nodiscard]] const double* as_f64() const { return std::get_if<double>(&v_); }
  [[nodiscard]] const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  [[nodiscard]] const json::Array* as_array() const { return std::get_if<json::Array>(&v_); }
  [[nodiscard]] const json::Object* as_object() const { return std::get_if<json::Object>(&v_); }
  [[nodiscard]] std::string* as_string() { return std::get_if<std::string>(&v_); }
  [[nodiscard]] json::Array* as_array() { return std::get_if<json::Array>(&v_); }
  [[nodiscard]] json::Object* as_object() { return std::get_if<json::Object>(&v_); }

  // Member of an object, or null when this is not an object or lacks the key.
  [[nodiscard]] const Value* find(std::string_view key) const;

  // Same kind, same number form and equal content; floats compare as IEEE
  // doubles (so -0 equals 0.0 and NaN equals nothing); objects compare by
  // their key sets and values, whatever order they were written in.
  friend bool operator==(const Value&, const Value&) = default;

 private:
  friend class Reader;
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, json::Array,
               json::Object>
      v_;
};

inline size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline std::vector<Object::Member>::const_iterator Object::begin() const { return members_.begin(); }
inline std::vector<Object::Member>::const_iterator Object::end() const { return members_.end(); }

inline bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

}  // namespace zav::base::json
