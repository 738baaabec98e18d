#include "brimholt/dir/path_safety.h"

#include <utf8proc.h>

#include <cstdlib>

#include "base/text_case.h"

namespace zav::brimholt {

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                    static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, static_cast<size_t>(n)));
      i += static_cast<size_t>(n);
    }
  }
  return out;
}

namespace {

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

std::vector<PathComponent> split_path(std::string_view path) {
  std::vector<PathComponent> out;
  size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back({PathComponent::Kind::Root, {}});
    i = 1;
  }
  bool first = out.empty();
  while (i <= path.size()) {
    const size_t slash = path.find('/', i);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view piece = path.substr(i, end - i);
    if (!piece.empty()) {
      if (piece == ".") {
        if (first) out.push_back({PathComponent::Kind::Current, {}});
      } else if (piece == "..") {
        out.push_back({PathComponent::Kind::Parent, {}});
      } else {
        out.push_back({PathComponent::Kind::Name, piece});
      }
    }
    // Only the very first piece of a relative path may be a ".".
    if (slash == std::string_view::npos) break;
    first = false;
    i = slash + 1;
  }
  return out;
}

std::string fold_component(std::string_view name) {
  const std::string lower = base::to_lower_full(lossy_utf8(name));
  utf8proc_uint8_t* nfc = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(lower.c_str()));
  if (!nfc) return lower;
  std::string out(reinterpret_cast<const char*>(nfc));
  std::free(nfc);
  return out;
}

std::optional<std::vector<std::string>> normal_components(std::string_view path) {
  std::vector<std::string> out;
  for (const auto& c : split_path(path)) {
    if (c.kind == PathComponent::Kind::Current) continue;
    if (c.kind != PathComponent::Kind::Name) return std::nullopt;
    out.push_back(fold_component(c.name));
  }
  return out;
}

base::Result<std::vector<std::string>, DirError> safe_components(std::string_view rel) {
  // A NUL ends the name the system sees: what was checked is not what would
  // be created.
  if (rel.empty() || has_nul(rel)) return base::fail(DirError::unsafe_path(std::string(rel)));
  std::vector<std::string> out;
  for (const auto& c : split_path(rel)) {
    if (c.kind != PathComponent::Kind::Name) return base::fail(DirError::unsafe_path(std::string(rel)));
    out.emplace_back(c.name);
  }
  if (out.empty()) return base::fail(DirError::unsafe_path(std::string(rel)));
  return out;
}

base::Result<std::filesystem::path, DirError> safe_join(const std::filesystem::path& root, std::string_view rel) {
  auto parts = safe_components(rel);
  if (!parts) return base::fail(std::move(parts.error()));
  std::filesystem::path out = root;
  for (const auto& p : *parts) out /= p;
  return out;
}

SymlinkPaths symlink_paths_of(const std::vector<std::string_view>& link_paths) {
  SymlinkPaths out;
  for (auto p : link_paths) {
    if (auto n = normal_components(p)) out.insert(std::move(*n));
  }
  return out;
}

base::Result<void, DirError> check_link_target(std::string_view link_path, std::string_view target,
                                               const SymlinkPaths& symlink_paths) {
  if (has_nul(target) || (!target.empty() && target[0] == '/')) {
    return base::fail(DirError::unsafe_path(std::string(target)));
  }
  auto dir = normal_components(link_path);
  if (!dir || has_nul(link_path)) return base::fail(DirError::unsafe_path(std::string(link_path)));
  if (!dir->empty()) dir->pop_back();
  std::vector<std::string> prefix;
  for (const auto& c : *dir) {
    prefix.push_back(c);
    if (symlink_paths.contains(prefix)) return base::fail(DirError::unsafe_path(std::string(link_path)));
  }
  const auto parts = split_path(target);
  std::vector<std::string> at = std::move(*dir);
  for (size_t i = 0; i < parts.size(); ++i) {
    const auto& c = parts[i];
    switch (c.kind) {
      case PathComponent::Kind::Current: break;
      case PathComponent::Kind::Parent:
        if (at.empty()) return base::fail(DirError::unsafe_path(std::string(target)));
        at.pop_back();
        break;
      case PathComponent::Kind::Name:
        at.push_back(fold_component(c.name));
        if (i + 1 != parts.size() && symlink_paths.contains(at))
          return base::fail(DirError::unsafe_path(std::string(target)));
        break;
      case PathComponent::Kind::Root: return base::fail(DirError::unsafe_path(std::string(target)));
    }
  }
  return {};
}

}  // namespace zav::brimholt
