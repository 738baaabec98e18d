#include "brimholt/dir/manifest.h"

#include "base/compact.h"

namespace zav::brimholt {

namespace compact = base::compact;

std::vector<uint8_t> encode_manifest(const DirManifest& m) {
  std::vector<uint8_t> out;
  compact::Writer w(out);
  w.u8(m.version);
  w.u64(m.entries.size());
  for (const auto& e : m.entries) {
    w.str(e.path);
    w.u32(static_cast<uint32_t>(e.kind.v.index()));
    if (const auto* f = std::get_if<DirEntryKind::File>(&e.kind.v)) {
      w.u32(f->mode);
      w.bytes(f->blob);
    } else if (const auto* d = std::get_if<DirEntryKind::Dir>(&e.kind.v)) {
      w.u32(d->mode);
    } else {
      w.str(std::get<DirEntryKind::Symlink>(e.kind.v).target);
    }
  }
  return out;
}

namespace {

base::Result<DirEntry, base::CompactError> read_entry(compact::Reader& r) {
  DirEntry e;
  auto path = r.str();
  if (!path) return base::fail(path.error());
  e.path = std::move(*path);
  auto tag = r.u32();
  if (!tag) return base::fail(tag.error());
  if (*tag == 0) {
    auto mode = r.u32();
    if (!mode) return base::fail(mode.error());
    auto blob = r.bytes();
    if (!blob) return base::fail(blob.error());
    e.kind.v = DirEntryKind::File{*mode, {blob->begin(), blob->end()}};
  } else if (*tag == 1) {
    auto mode = r.u32();
    if (!mode) return base::fail(mode.error());
    e.kind.v = DirEntryKind::Dir{*mode};
  } else if (*tag == 2) {
    auto target = r.str();
    if (!target) return base::fail(target.error());
    e.kind.v = DirEntryKind::Symlink{std::move(*target)};
  } else {
    return base::fail(base::CompactError{base::CompactErrorKind::InvalidValue});
  }
  return e;
}

}  // namespace

base::Result<DirManifest, std::string> decode_manifest(std::span<const uint8_t> bytes) {
  compact::Reader r(bytes);
  DirManifest m;
  auto version = r.u8();
  if (!version) return base::fail(version.error().to_string());
  m.version = *version;
  auto count = r.u64();
  if (!count) return base::fail(count.error().to_string());
  // Entries take at least two bytes each: a count beyond what is left
  // reserves nothing it cannot fill.
  m.entries.reserve(std::min<uint64_t>(*count, std::min<uint64_t>(bytes.size() / 2, 4096)));
  for (uint64_t i = 0; i < *count; ++i) {
    auto e = read_entry(r);
    if (!e) return base::fail(e.error().to_string());
    m.entries.push_back(std::move(*e));
  }
  return m;
}

}  // namespace zav::brimholt
