// kIsAlternative<T, V>: whether T is exactly one of the alternatives of the
// std::variant V, for the implicit "from any one kind" constructors of
// recursive value types (a looser test would let a copy of the type itself
// convert into one of its own alternatives).
#pragma once

#include <type_traits>
#include <variant>

namespace zav::base {

template <class T, class V>
inline constexpr bool kIsAlternative = false;
template <class T, class... A>
inline constexpr bool kIsAlternative<T, std::variant<A...>> = (std::is_same_v<T, A> || ...);

}  // namespace zav::base
