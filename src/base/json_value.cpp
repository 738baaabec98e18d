#include "base/json_value.h"

#include <algorithm>

namespace zav::base::json {
namespace {

bool key_less(const Object::Member& m, std::string_view key) { return m.first < key; }

// Byte order of two keys, as std::string's; written out because keys are
// short and nearly always differ in their first byte, where a library
// compare would still make its call.
bool less_bytes(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

}  // namespace

Object Object::from_members(std::vector<Member> members) {
  Object o;
  o.members_ = std::move(members);
  o.normalise();
  return o;
}

void Object::normalise() {
  auto& m = members_;
  const size_t n = m.size();
  // Documents are often written sorted already; check before sorting.
  size_t i = 1;
  while (i < n && less_bytes(m[i - 1].first, m[i].first)) ++i;
  if (i >= n) return;
  // Sort positions rather than members, then move each member once.
  constexpr size_t kInline = 32;
  uint32_t inline_order[kInline];
  std::vector<uint32_t> heap_order;
  uint32_t* order = inline_order;
  if (n > kInline) {
    heap_order.resize(n);
    order = heap_order.data();
  }
  for (size_t k = 0; k < n; ++k) order[k] = static_cast<uint32_t>(k);
  auto less = [&](uint32_t a, uint32_t b) { return less_bytes(m[a].first, m[b].first); };
  if (n <= kInline) {
    for (size_t k = i; k < n; ++k) {  // stable insertion sort; [0, i) is sorted
      uint32_t x = order[k];
      size_t j = k;
      for (; j > 0 && less(x, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = x;
    }
  } else {
    std::stable_sort(order, order + n, less);
  }
  // Drop all but the last of each run of equal keys: mark them with n. In
  // ascending order two neighbours are equal when the first is not less.
  for (size_t k = 0; k + 1 < n; ++k) {
    if (!less(order[k], order[k + 1])) order[k] = static_cast<uint32_t>(n);
  }
  std::vector<Member> sorted;
  sorted.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    if (order[k] != n) sorted.push_back(std::move(m[order[k]]));
  }
  m = std::move(sorted);
}

std::vector<Object::Member>::iterator Object::lower_bound(std::string_view key) {
  return std::lower_bound(members_.begin(), members_.end(), key, key_less);
}

const Value* Object::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, key_less);
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

Value* Object::find(std::string_view key) {
  auto it = lower_bound(key);
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

Value& Object::insert_or_assign(std::string key, Value value) {
  auto it = lower_bound(key);
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
    return it->second;
  }
  return members_.emplace(it, std::move(key), std::move(value))->second;
}

bool Object::erase(std::string_view key) {
  auto it = lower_bound(key);
  if (it == members_.end() || it->first != key) return false;
  members_.erase(it);
  return true;
}

Value::Kind Value::kind() const {
  switch (v_.index()) {
    case 0: return Kind::Null;
    case 1: return Kind::Bool;
    case 2:
    case 3:
    case 4: return Kind::Number;
    case 5: return Kind::String;
    case 6: return Kind::Array;
    default: return Kind::Object;
  }
}

const Value* Value::find(std::string_view key) const {
  const Object* o = as_object();
  return o ? o->find(key) : nullptr;
}

}  // namespace zav::base::json
