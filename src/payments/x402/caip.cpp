#include "payments/x402/caip.h"

namespace zav::payments {

std::string CaipError::to_string() const {
  std::string out = kind == CaipErrorKind::InvalidChainId ? "CAIP-2 chain id `" : "CAIP-19 asset id `";
  out += input;
  out += "` is malformed: ";
  out += reason;
  return out;
}

namespace {

bool is_lower_alnum_dash(uint8_t c) {
  return c == '-' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool is_ref_char(uint8_t c) {
  return c == '-' || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

template <class Pred>
bool all_of(std::string_view s, Pred p) {
  for (char c : s) {
    if (!p(static_cast<uint8_t>(c))) return false;
  }
  return true;
}

// The reason a namespace (of a chain or an asset) fails, or empty.
std::string_view namespace_fault(std::string_view ns, std::string_view length_reason,
                                 std::string_view chars_reason) {
  if (ns.size() < 3 || ns.size() > 8) return length_reason;
  if (!all_of(ns, is_lower_alnum_dash)) return chars_reason;
  return {};
}

std::string_view chain_fault(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return "missing `:`";
  if (auto f = namespace_fault(text.substr(0, colon), "namespace must be 3-8 chars",
                               "namespace chars must be [-a-z0-9]");
      !f.empty())
    return f;
  std::string_view ref = text.substr(colon + 1);
  if (ref.empty() || ref.size() > 32) return "reference must be 1-32 chars";
  if (!all_of(ref, is_ref_char)) return "reference chars must be [-_a-zA-Z0-9]";
  return {};
}

}  // namespace

bool is_asset_char(uint8_t c) {
  return c == '-' || c == '.' || c == '%' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

base::Result<ChainId, CaipError> ChainId::parse(std::string_view text) {
  if (auto f = chain_fault(text); !f.empty())
    return base::fail(CaipError{CaipErrorKind::InvalidChainId, std::string(text), f});
  return ChainId(std::string(text), text.find(':'));
}

base::Result<AssetId, CaipError> AssetId::parse(std::string_view text) {
  auto bad = [&](std::string_view reason) {
    return base::fail(CaipError{CaipErrorKind::InvalidAssetId, std::string(text), reason});
  };
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return bad("missing `/` between chain and asset");
  auto chain = ChainId::parse(text.substr(0, slash));
  if (!chain) return bad("chain segment is not valid CAIP-2");
  size_t rest = slash + 1;
  size_t token_slash = text.find('/', rest);
  size_t seg_end = token_slash == std::string_view::npos ? text.size() : token_slash;
  std::string_view segment = text.substr(rest, seg_end - rest);
  size_t colon = segment.find(':');
  if (colon == std::string_view::npos) return bad("missing `:` in asset segment");
  if (auto f = namespace_fault(segment.substr(0, colon), "asset namespace must be 3-8 chars",
                               "asset namespace chars must be [-a-z0-9]");
      !f.empty())
    return bad(f);
  std::string_view ref = segment.substr(colon + 1);
  if (ref.empty() || ref.size() > 128) return bad("asset reference must be 1-128 chars");
  if (!all_of(ref, is_asset_char)) return bad("asset reference chars must be [-.%a-zA-Z0-9]");
  if (token_slash != std::string_view::npos) {
    std::string_view token = text.substr(token_slash + 1);
    if (token.empty() || token.size() > 78) return bad("token id must be 1-78 chars");
    if (!all_of(token, is_asset_char)) return bad("token id chars must be [-.%a-zA-Z0-9]");
  }
  return AssetId(std::string(text), std::move(*chain), rest, rest + colon, seg_end);
}

}  // namespace zav::payments
