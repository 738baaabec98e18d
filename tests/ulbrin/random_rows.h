// Random rows and row predicates over a small vocabulary, so that keys
// collide, fields match about half the time and every JSON kind shows up.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "base/text_float.h"
#include "test_util.h"

namespace zav::ulbrin::test {

class RandomRows {
 public:
  explicit RandomRows(uint64_t seed) : rng_(seed) {}

  std::vector<ResultRow> rows(size_t max_count) {
    std::vector<ResultRow> out;
    const size_t n = rng_() % (max_count + 1);
    for (size_t i = 0; i < n; ++i) out.push_back(row(origin(), rng_() % 40, payload()));
    return out;
  }

  std::string payload() {
    switch (rng_() % 10) {
      case 0: return "not json";
      case 1: return "[1,2]";
      case 2: return "7";
      default: return object(2);
    }
  }

  Predicate predicate(int depth) {
    using P = Predicate;
    switch (rng_() % (depth > 0 ? 9 : 6)) {
      case 0: return P::Exists{field(name())};
      case 1: return field_eq(name(), scalar_text());
      case 2: return P::NumericAtLeast{field(name()), static_cast<double>(static_cast<int>(rng_() % 12) - 4)};
      case 3: return P::MetadataEquals{name(), scalar_text()};
      case 4: return P::StringPrefix{field(name()), rng_() % 2 ? "0" : "x"};
      case 5: return P::MetadataExists{name()};
      case 6: return P::negate(predicate(depth - 1));
      default: {
        std::vector<P> kids;
        const int n = static_cast<int>(rng_() % 4);
        for (int i = 0; i < n; ++i) kids.push_back(predicate(depth - 1));
        return rng_() % 2 ? P::all(std::move(kids)) : P::any(std::move(kids));
      }
    }
  }

  // A field path a projection or a numeric read may take.
  std::string path() {
    static const char* paths[] = {"a", "b", "c", "a.b", "b.c", "seq", "origin", "", "n"};
    return paths[rng_() % 9];
  }

  std::mt19937_64& rng() { return rng_; }

 private:
  uint64_t origin() {
    static const uint64_t origins[] = {1, 2, 3, 256, 0xffffffffffffffffULL};
    return origins[rng_() % 5];
  }
  std::string name() {
    static const char* names[] = {"a", "b", "c", "a.b", "b.c", "seq", "origin", "n"};
    return names[rng_() % 8];
  }
  std::string scalar_text() {
    static const char* texts[] = {"1", "x", "true", "-3", "0.5", "7", ""};
    return texts[rng_() % 7];
  }
  std::string object(int depth) {
    static const char* keys[] = {"a", "b", "c", "a.b", "seq", "n", ""};
    std::string out = "{";
    const int n = static_cast<int>(rng_() % 4);
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += ",";
      out += "\"";
      out += keys[rng_() % 7];
      out += "\":";
      out += value(depth);
    }
    return out + "}";
  }
  std::string value(int depth) {
    switch (rng_() % (depth > 0 ? 9 : 8)) {
      case 0: return std::to_string(static_cast<int>(rng_() % 12) - 4);
      case 1: {
        std::string f;
        base::append_float_json(f, static_cast<double>(static_cast<int>(rng_() % 41) - 20) / 4);
        return f;
      }
      case 2: return rng_() % 2 ? "true" : "false";
      case 3: return "null";
      case 4: return "[1,\"x\"]";
      case 5: return "\"x\"";
      case 6: return "\"7\"";
      case 7: return "\"a\\\"b\"";
      default: return object(depth - 1);
    }
  }

  std::mt19937_64 rng_;
};

}  // namespace zav::ulbrin::test
