// The rules that keep a fetched tree inside its directory: which entry
// paths are acceptable, how path components compare for the link rules,
// and which link targets may be created. A manifest comes from another node
// and is trusted for nothing.
//
// Pure functions.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "brimholt/dir/dir_error.h"

namespace zav::brimholt {

// One piece of a "/"-separated path, split as the platform's path library
// does: a leading "/" is the root, empty pieces and "." after the first
// piece are dropped.
struct PathComponent {
  enum class Kind : uint8_t { Root, Current, Parent, Name };
  Kind kind = Kind::Name;
  std::string_view name;  // Name only
};
[[nodiscard]] std::vector<PathComponent> split_path(std::string_view path);

// The text of platform bytes: invalid UTF-8 becomes U+FFFD per bad byte.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

// Full lower case, then Normalization Form C.
[[nodiscard]] std::string fold_component(std::string_view name);

// The folded names of a relative path; none when it has a root or a
// parent component.
[[nodiscard]] std::optional<std::vector<std::string>> normal_components(std::string_view path);

// The plain names of an entry path: non-empty, relative, no "." or ".."
// component and no NUL byte; UnsafePath otherwise.
[[nodiscard]] base::Result<std::vector<std::string>, DirError> safe_components(std::string_view rel);
// `root` joined with safe_components(rel).
[[nodiscard]] base::Result<std::filesystem::path, DirError> safe_join(const std::filesystem::path& root,
                                                                     std::string_view rel);

using SymlinkPaths = std::set<std::vector<std::string>>;
[[nodiscard]] SymlinkPaths symlink_paths_of(const std::vector<std::string_view>& link_paths);

// Whether a link at `link_path` with text `target` stays inside the tree
// without passing through, or being made beneath, another manifest link.
[[nodiscard]] base::Result<void, DirError> check_link_target(std::string_view link_path, std::string_view target,
                                                             const SymlinkPaths& symlink_paths);

}  // namespace zav::brimholt
