// The metadata map of a capability set: text to text, iterated in ascending
// byte-wise key order, looked up by std::string_view without a copy.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace zav::zura {

using Metadata = std::map<std::string, std::string, std::less<>>;

}  // namespace zav::zura
