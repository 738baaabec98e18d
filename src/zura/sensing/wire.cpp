#include "zura/sensing/wire.h"

#include <algorithm>

namespace zav::zura::sensing {

namespace {

using base::CompactError;
using base::CompactErrorKind;
using Reader = base::compact::Reader;

std::unexpected<CompactError> invalid() { return std::unexpected(CompactError{CompactErrorKind::InvalidValue}); }

// At most one element per remaining byte: every element takes at least one.
size_t bounded_reserve(size_t announced, const Reader& r) { return std::min(announced, r.remaining()); }

}  // namespace

void write_digest(base::compact::Writer& w, const std::array<uint8_t, 32>& d) { w.bytes(d); }

void write_selector(base::compact::Writer& w, const ProviderSelector& sel) {
  w.enum_index(static_cast<uint32_t>(sel.index()));
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, SelectNode>) {
          w.u64(s.node);
        } else if constexpr (std::is_same_v<S, SelectNodes>) {
          w.usize(s.nodes.size());
          for (uint64_t n : s.nodes) w.u64(n);
        } else if constexpr (std::is_same_v<S, SelectIdentifier>) {
          write_digest(w, s.id);
        } else if constexpr (std::is_same_v<S, SelectTags>) {
          w.usize(s.tags.size());
          for (const auto& t : s.tags) {
            w.str(t.key);
            w.str(t.value);
          }
        }
      },
      sel);
}

void write_result_mode(base::compact::Writer& w, const ResultMode& m) {
  w.enum_index(static_cast<uint32_t>(m.kind));
  if (m.has_count()) w.u16(m.count);
}

base::Result<std::array<uint8_t, 32>, CompactError> read_digest(Reader& r) {
  Reader at = r;
  auto b = at.bytes();
  if (!b) return std::unexpected(b.error());
  if (b->size() != 32) return invalid();
  std::array<uint8_t, 32> out;
  std::copy(b->begin(), b->end(), out.begin());
  r = at;
  return out;
}

base::Result<ProviderSelector, CompactError> read_selector(Reader& r) {
  auto index = r.enum_index();
  if (!index) return std::unexpected(index.error());
  switch (*index) {
    case 0: return ProviderSelector{SelectAny{}};
    case 1: {
      auto n = r.u64();
      if (!n) return std::unexpected(n.error());
      return ProviderSelector{SelectNode{*n}};
    }
    case 2: {
      auto count = r.usize();
      if (!count) return std::unexpected(count.error());
      SelectNodes s;
      s.nodes.reserve(bounded_reserve(*count, r));
      for (size_t i = 0; i < *count; ++i) {
        auto n = r.u64();
        if (!n) return std::unexpected(n.error());
        s.nodes.push_back(*n);
      }
      return ProviderSelector{std::move(s)};
    }
    case 3: {
      auto id = read_digest(r);
      if (!id) return std::unexpected(id.error());
      return ProviderSelector{SelectIdentifier{*id}};
    }
    case 4: {
      auto count = r.usize();
      if (!count) return std::unexpected(count.error());
      SelectTags s;
      // A tag match takes at least two bytes (two empty strings).
      s.tags.reserve(bounded_reserve(*count, r) / 2);
      for (size_t i = 0; i < *count; ++i) {
        auto key = r.str();
        if (!key) return std::unexpected(key.error());
        auto value = r.str();
        if (!value) return std::unexpected(value.error());
        s.tags.push_back(TagMatch{std::move(*key), std::move(*value)});
      }
      return ProviderSelector{std::move(s)};
    }
    default: return invalid();
  }
}

base::Result<ResultMode, CompactError> read_result_mode(Reader& r) {
  auto index = r.enum_index();
  if (!index) return std::unexpected(index.error());
  if (*index > 3) return invalid();
  ResultMode m{static_cast<ResultModeKind>(*index), 0};
  if (m.has_count()) {
    auto n = r.u16();
    if (!n) return std::unexpected(n.error());
    m.count = *n;
  }
  return m;
}

base::Result<DisclosureClass, CompactError> read_disclosure(Reader& r) {
  auto index = r.enum_index();
  if (!index) return std::unexpected(index.error());
  if (*index != 0) return invalid();
  return DisclosureClass::Default;
}

}  // namespace zav::zura::sensing
