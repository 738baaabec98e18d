// BlobError: the error value of every blob operation. The kind tells the
// caller what happened; the display text (`to_string`) is fixed per kind with
// the fields filled in.
//
// Immutable value type.
#pragma once

#include <cstdint>
#include <string>

#include "brimholt/hash.h"

namespace zav::brimholt {

enum class BlobErrorKind : uint8_t {
  HashMismatch,          // "blob hash mismatch (expected {}, got {})"
  UnsupportedScheme,     // "blob scheme not supported: {}" (the whole URI)
  NotFound,              // "blob not found: {}"
  Backend,               // "blob backend error: {}"
  Cancelled,             // "blob fetch cancelled"
  UnsupportedVersion,    // "blob ref version {} not supported"
  Decode,                // "blob ref decode failed: {}"
  AdapterNotConfigured,  // "blob adapter not configured: channel's PeloxFileConfig has no blob_adapter_id"
  AdapterNotRegistered,  // blob adapter "{}" not registered
  Unauthorized,          // "blob op unauthorized: {}"
  ChunkTooShort,         // "blob chunk {} too short: requested bytes [{}, {}); backend returned {} bytes"
};

struct BlobError {
  BlobErrorKind kind = BlobErrorKind::Backend;
  // The carried text of UnsupportedScheme, NotFound, Backend, Decode,
  // Unauthorized; the adapter id of AdapterNotRegistered.
  std::string text;
  BlobHash expected{};  // HashMismatch
  BlobHash actual{};    // HashMismatch
  BlobHash chunk{};     // ChunkTooShort
  uint64_t start = 0, end = 0, returned = 0;  // ChunkTooShort
  uint8_t version = 0;                        // UnsupportedVersion

  static BlobError hash_mismatch(const BlobHash& expected, const BlobHash& actual);
  static BlobError unsupported_scheme(std::string uri) { return {BlobErrorKind::UnsupportedScheme, std::move(uri)}; }
  static BlobError not_found(std::string what) { return {BlobErrorKind::NotFound, std::move(what)}; }
  static BlobError backend(std::string message) { return {BlobErrorKind::Backend, std::move(message)}; }
  static BlobError cancelled() { return {BlobErrorKind::Cancelled, {}}; }
  static BlobError unsupported_version(uint8_t v);
  static BlobError decode(std::string message) { return {BlobErrorKind::Decode, std::move(message)}; }
  static BlobError adapter_not_configured() { return {BlobErrorKind::AdapterNotConfigured, {}}; }
  static BlobError adapter_not_registered(std::string id) {
    return {BlobErrorKind::AdapterNotRegistered, std::move(id)};
  }
  static BlobError unauthorized(std::string what) { return {BlobErrorKind::Unauthorized, std::move(what)}; }
  static BlobError chunk_too_short(const BlobHash& chunk, uint64_t start, uint64_t end, uint64_t returned);

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const BlobError&, const BlobError&) = default;
};

}  // namespace zav::brimholt
