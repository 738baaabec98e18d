// CAIP-2 chain ids ("eip155:8453") and CAIP-19 asset ids
// ("eip155:8453/erc20:0x8335..."): strict parsers of form only. Ids keep
// their text byte for byte (no case folding) and compare by it.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zav::payments {

enum class CaipErrorKind : uint8_t {
  InvalidChainId,  // "CAIP-2 chain id `{input}` is malformed: {reason}"
  InvalidAssetId,  // "CAIP-19 asset id `{input}` is malformed: {reason}"
};

struct CaipError {
  CaipErrorKind kind{};
  std::string input;  // the whole text handed to the parser
  std::string_view reason;

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const CaipError&, const CaipError&) = default;
};

// "-", ".", "%", ASCII digits and letters.
[[nodiscard]] bool is_asset_char(uint8_t c);

// Immutable value type.
class ChainId {
 public:
  [[nodiscard]] static base::Result<ChainId, CaipError> parse(std::string_view text);

  [[nodiscard]] const std::string& as_str() const { return text_; }
  [[nodiscard]] std::string_view chain_namespace() const {
    return std::string_view(text_).substr(0, ns_len_);
  }
  [[nodiscard]] std::string_view reference() const {
    return std::string_view(text_).substr(ns_len_ + 1);
  }

  friend bool operator==(const ChainId& a, const ChainId& b) { return a.text_ == b.text_; }
  friend auto operator<=>(const ChainId& a, const ChainId& b) { return a.text_ <=> b.text_; }

 private:
  ChainId(std::string text, size_t ns_len) : text_(std::move(text)), ns_len_(ns_len) {}
  std::string text_;
  size_t ns_len_ = 0;
};

// Immutable value type.
class AssetId {
 public:
  [[nodiscard]] static base::Result<AssetId, CaipError> parse(std::string_view text);

  [[nodiscard]] const std::string& as_str() const { return text_; }
  [[nodiscard]] const ChainId& chain() const { return chain_; }
  [[nodiscard]] std::string_view asset_namespace() const { return slice(ns_start_, ns_colon_); }
  [[nodiscard]] std::string_view asset_reference() const { return slice(ns_colon_ + 1, ref_end_); }
  [[nodiscard]] std::optional<std::string_view> token_id() const {
    if (ref_end_ == text_.size()) return std::nullopt;
    return slice(ref_end_ + 1, text_.size());
  }

  friend bool operator==(const AssetId& a, const AssetId& b) { return a.text_ == b.text_; }

 private:
  AssetId(std::string text, ChainId chain, size_t ns_start, size_t ns_colon, size_t ref_end)
      : text_(std::move(text)), chain_(std::move(chain)), ns_start_(ns_start),
        ns_colon_(ns_colon), ref_end_(ref_end) {}
  [[nodiscard]] std::string_view slice(size_t from, size_t to) const {
    return std::string_view(text_).substr(from, to - from);
  }

  std::string text_;
  ChainId chain_;
  size_t ns_start_;  // first byte of the asset namespace
  size_t ns_colon_;  // the ":" after it
  size_t ref_end_;   // end of the asset reference: the "/" before a token id, or the end
};

}  // namespace zav::payments
