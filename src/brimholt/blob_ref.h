// BlobRef: the compact, self-describing reference to stored content, and its
// frame (magic B0 B1 B2 B3, a version byte, a body).
//
// `Small` names content stored as one piece; `Manifest` lists the fixed
// 4 MiB chunks of a larger payload; `Tree` names the root node of a tree of
// chunk lists. Each variant's version byte is fixed: 1, 2 and 3.
//
// Immutable value type; copies are deep. Every function is pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "brimholt/encoding.h"
#include "brimholt/error.h"
#include "brimholt/hash.h"
#include "brimholt/wire.h"

namespace zav::brimholt {

// One chunk of a manifest; chunk i starts at content byte i * 4 MiB.
struct ChunkRef {
  BlobHash hash{};
  uint32_t size = 0;
  friend bool operator==(const ChunkRef&, const ChunkRef&) = default;
};

class BlobRef {
 public:
  struct Small {
    static constexpr uint8_t version = kSmallVersion;
    std::string uri;
    BlobHash hash{};
    uint64_t size = 0;
    friend bool operator==(const Small&, const Small&) = default;
  };
  struct Manifest {
    static constexpr uint8_t version = kManifestVersion;
    std::string uri;
    Encoding encoding;
    std::vector<ChunkRef> chunks;
    uint64_t total_size = 0;
    friend bool operator==(const Manifest&, const Manifest&) = default;
  };
  struct Tree {
    static constexpr uint8_t version = kTreeVersion;
    std::string uri;
    Encoding encoding;
    BlobHash root_hash{};
    uint64_t total_size = 0;
    uint8_t depth = 1;
    friend bool operator==(const Tree&, const Tree&) = default;
  };

  BlobRef(Small s) : v_(std::move(s)) {}        // NOLINT: a variant converts implicitly
  BlobRef(Manifest m) : v_(std::move(m)) {}     // NOLINT
  BlobRef(Tree t) : v_(std::move(t)) {}         // NOLINT

  [[nodiscard]] static BlobRef small(std::string uri, const BlobHash& hash, uint64_t size) {
    return Small{std::move(uri), hash, size};
  }
  // A Tree reference after the checks of the total size and depth ranges; it
  // does not apply the decoder's lower bound of the size by depth.
  [[nodiscard]] static base::Result<BlobRef, BlobError> tree(std::string uri, Encoding encoding,
                                                             const BlobHash& root_hash,
                                                             uint64_t total_size, uint8_t depth);

  [[nodiscard]] const Small* as_small() const { return std::get_if<Small>(&v_); }
  [[nodiscard]] const Manifest* as_manifest() const { return std::get_if<Manifest>(&v_); }
  [[nodiscard]] const Tree* as_tree() const { return std::get_if<Tree>(&v_); }
  [[nodiscard]] uint8_t version() const;
  [[nodiscard]] const std::string& uri() const;
  // Small: the size; Manifest and Tree: the total size.
  [[nodiscard]] uint64_t content_size() const;
  // Absent for Small.
  [[nodiscard]] std::optional<Encoding> encoding() const;

  // The frame. Never fails and checks nothing.
  [[nodiscard]] std::vector<uint8_t> encode() const;
  // No value when `frame` does not open with the magic (an inline payload);
  // otherwise a valid reference or the first failing check's error.
  [[nodiscard]] static base::Result<std::optional<BlobRef>, BlobError> decode(
      std::span<const uint8_t> frame);
  // Checks `data` against a Small reference's hash; its length is not
  // compared with the size.
  [[nodiscard]] base::Result<void, BlobError> verify(std::span<const uint8_t> data) const;

  friend bool operator==(const BlobRef&, const BlobRef&) = default;

 private:
  std::variant<Small, Manifest, Tree> v_;
};

// Whether `bytes` open with the reference magic: what tells a reference from
// an inline payload.
[[nodiscard]] bool has_blob_ref_magic(std::span<const uint8_t> bytes);

}  // namespace zav::brimholt
