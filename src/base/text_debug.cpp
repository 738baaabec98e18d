#include "base/text_debug.h"

#include <fmt/format.h>

#include <charconv>

namespace zav::base {

DebugStruct& DebugStruct::field(std::string_view name, std::string_view value) {
  out_.append(any_ ? ", " : " { ").append(name).append(": ").append(value);
  any_ = true;
  return *this;
}

std::string DebugStruct::finish() const { return any_ ? out_ + " }" : out_; }

std::string debug_tuple(std::string_view name, std::initializer_list<std::string_view> items) {
  std::string out(name);
  out.push_back('(');
  bool first = true;
  for (std::string_view item : items) {
    if (!first) out.append(", ");
    out.append(item);
    first = false;
  }
  out.push_back(')');
  return out;
}

std::string debug_list(std::span<const std::string> items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(items[i]);
  }
  out.push_back(']');
  return out;
}

std::string debug_some(std::string_view inner) {
  std::string out = "Some(";
  out.append(inner).push_back(')');
  return out;
}

namespace {

// `whole` then, when `frac` is not zero, "." and its `width` digits without
// the trailing zeros.
void decimal(std::string& out, uint64_t whole, uint32_t frac, int width) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, whole);
  out.append(buf, r.ptr);
  if (frac == 0) return;
  char digits[9];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  int len = width;
  while (digits[len - 1] == '0') --len;
  out.push_back('.');
  out.append(digits, static_cast<size_t>(len));
}

}  // namespace

void append_duration_debug(std::string& out, Duration d) {
  uint32_t ns = d.subsec_nanos();
  if (d.secs() > 0) {
    decimal(out, d.secs(), ns, 9);
    out.push_back('s');
  } else if (ns >= 1'000'000) {
    decimal(out, ns / 1'000'000, ns % 1'000'000, 6);
    out.append("ms");
  } else if (ns >= 1'000) {
    decimal(out, ns / 1'000, ns % 1'000, 3);
    out.append("\xC2\xB5s");  // µs
  } else {
    decimal(out, ns, 0, 0);
    out.append("ns");
  }
}

std::string duration_debug(Duration d) {
  std::string out;
  append_duration_debug(out, d);
  return out;
}

std::string hex_id(uint64_t id) { return fmt::format("{:#x}", id); }
std::string hex_id16(uint64_t id) { return fmt::format("{:#018x}", id); }

}  // namespace zav::base
