// Shared helpers of the sensing tests: the fixed spec the goldens are made
// from, the golden table and small builders.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "zura/sensing/attestation.h"
#include "zura/sensing/interest_frame.h"
#include "zura/sensing/interest.h"

namespace zav::zura::sensing::testing {

inline std::vector<uint8_t> unhex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// name -> bytes, from tests/data/sensing/goldens.txt (see make_goldens.py).
inline const std::map<std::string, std::vector<uint8_t>>& goldens() {
  static const auto table = [] {
    std::map<std::string, std::vector<uint8_t>> t;
    std::ifstream in(std::string(ZAV_TESTDATA_DIR) + "/sensing/goldens.txt");
    std::string name, value;
    while (in >> name >> value) t[name] = unhex(value);
    return t;
  }();
  return table;
}

inline std::vector<uint8_t> golden(const std::string& name) {
  auto it = goldens().find(name);
  if (it == goldens().end()) {
    ADD_FAILURE() << "no golden " << name;
    return {};
  }
  return it->second;
}

template <size_t N>
std::array<uint8_t, N> golden_array(const std::string& name) {
  std::array<uint8_t, N> a{};
  auto v = golden(name);
  if (v.size() == N) std::copy(v.begin(), v.end(), a.begin());
  return a;
}

inline std::array<uint8_t, 32> filled(uint8_t b) {
  std::array<uint8_t, 32> a;
  a.fill(b);
  return a;
}

// The spec of the goldens.
inline InterestSpec golden_spec() {
  InterestSpec s;
  s.capability = "gpu.inference";
  s.duration_a = Duration(2, 500'000'000);
  s.selector = SelectNodes{{5, 3, 5}};
  s.constraints.entries = {{"b", ""}, {"a", "1"}};
  s.scope = filled(0x11);
  s.result_mode = ResultMode::of_count(3);
  return s;
}

inline InterestSpec simple_spec(std::string capability, uint8_t scope_byte = 0x11) {
  InterestSpec s;
  s.capability = std::move(capability);
  s.scope = filled(scope_byte);
  return s;
}

// Instants on a clock the tests step by hand.
using base::Duration;
using base::MonoTime;
inline const MonoTime kT0 = MonoTime{} + std::chrono::seconds(1000);
inline MonoTime at(Duration d) { return kT0 + d.to_chrono(); }
inline Duration secs(uint64_t s) { return Duration::from_secs(s); }
inline Duration ms(uint64_t m) { return Duration::from_millis(m); }

}  // namespace zav::zura::sensing::testing
