#include "payments/flow/http_facilitator.h"

#include <map>

#include "base/compact_reader.h"
#include "base/json_reader.h"
#include "base/json_record.h"

namespace zav::payments {

namespace {

struct SupportedKind {
  uint64_t x402_version = 0;
  std::string scheme;
  std::string network;
  static constexpr auto json_record() {
    namespace j = base::json;
    using D = SupportedKind;
    return j::record<D>("struct SupportedKind", j::field("x402Version", &D::x402_version),
                        j::field("scheme", &D::scheme), j::field("network", &D::network));
  }
};

struct SupportedResponse {
  std::vector<SupportedKind> kinds;
  std::vector<std::string> extensions;
  std::map<std::string, std::vector<std::string>> signers;
  static constexpr auto json_record() {
    namespace j = base::json;
    using D = SupportedResponse;
    return j::record<D>("struct SupportedResponse", j::field("kinds", &D::kinds),
                        j::with_default("extensions", &D::extensions), j::with_default("signers", &D::signers));
  }
};

// The carried bytes as the text of one JSON value, surrounding whitespace
// dropped; bytes that are not UTF-8 read as the empty text.
base::Result<std::string_view, std::string> one_json_value(const std::string& bytes) {
  std::string_view text = base::compact::detail::valid_utf8(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())
                              ? std::string_view(bytes)
                              : std::string_view();
  if (auto v = base::json::parse(text); !v) return base::fail(v.error().to_string());
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && ws(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

HttpFacilitator::HttpFacilitator(std::string base_url, std::shared_ptr<const GuardedHttpClient> client,
                                 std::shared_ptr<AuthProvider> auth)
    : base_url_(std::move(base_url)), client_(std::move(client)), auth_(std::move(auth)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

VerifierRef HttpFacilitator::reference() const { return VerifierRef{std::nullopt, base_url_}; }

rt::Task<FacilitatorResult<std::string>> HttpFacilitator::exchange(std::string path, std::optional<std::string> body) {
  HttpRequest req;
  req.method = body ? "POST" : "GET";
  req.url = base_url_ + path;
  if (body) req.headers.emplace_back("content-type", "application/json");
  req.body = std::move(body);
  auto auth_task = auth_->headers();
  auto auth = co_await std::move(auth_task);
  if (!auth) co_return base::fail(std::move(auth.error()));
  for (auto& h : *auth) req.headers.push_back(std::move(h));
  auto send = client_->send(std::move(req), kFacilitatorBodyCap);
  auto resp = co_await std::move(send);
  if (!resp) {
    if (resp.error().too_large_cap)
      co_return base::fail(FacilitatorError::protocol("facilitator " + resp.error().to_string()));
    co_return base::fail(map_send_error(std::move(resp.error().transport)));
  }
  if (resp->status < 200 || resp->status > 299) co_return base::fail(http_status_error(path, resp->status, resp->body));
  co_return std::move(resp->body);
}

rt::Task<FacilitatorResult<std::string>> HttpFacilitator::post_payment_op(
    std::string path, const X402Carry<PaymentPayload>& payload, const X402Carry<PaymentRequirements>& requirements) {
  auto p = one_json_value(payload.bytes());
  if (!p) co_return base::fail(FacilitatorError::protocol("payload carry: " + p.error()));
  auto r = one_json_value(requirements.bytes());
  if (!r) co_return base::fail(FacilitatorError::protocol("requirements carry: " + r.error()));
  std::string body;
  body.reserve(64 + p->size() + r->size());
  body += R"({"x402Version":2,"paymentPayload":)";
  body += *p;
  body += R"(,"paymentRequirements":)";
  body += *r;
  body += "}";
  auto task = exchange(std::move(path), std::move(body));
  co_return co_await std::move(task);
}

rt::Task<FacilitatorResult<VerifyOutcome>> HttpFacilitator::verify(const X402Carry<PaymentPayload>& payload,
                                                                   const X402Carry<PaymentRequirements>& requirements) {
  auto task = post_payment_op("/verify", payload, requirements);
  auto body = co_await std::move(task);
  if (!body) co_return base::fail(std::move(body.error()));
  auto out = VerifyOutcome::from_bytes(std::move(*body));
  if (!out) co_return base::fail(FacilitatorError::protocol("/verify response: " + out.error().to_string()));
  co_return std::move(*out);
}

rt::Task<FacilitatorResult<SettleOutcome>> HttpFacilitator::settle(const X402Carry<PaymentPayload>& payload,
                                                                   const X402Carry<PaymentRequirements>& requirements) {
  auto task = post_payment_op("/settle", payload, requirements);
  auto body = co_await std::move(task);
  if (!body) co_return base::fail(std::move(body.error()));
  auto out = SettleOutcome::from_bytes(std::move(*body));
  if (!out) co_return base::fail(FacilitatorError::protocol("/settle response: " + out.error().to_string()));
  co_return std::move(*out);
}

rt::Task<FacilitatorResult<std::optional<std::vector<SupportedPair>>>> HttpFacilitator::supported_pairs() {
  auto task = exchange("/supported", std::nullopt);
  auto body = co_await std::move(task);
  if (!body) co_return base::fail(std::move(body.error()));
  auto doc = base::json::decode<SupportedResponse>(*body);
  if (!doc) co_return base::fail(FacilitatorError::protocol("/supported decode: " + doc.error().to_string()));
  std::vector<SupportedPair> pairs;
  for (auto& k : doc->kinds)
    if (k.x402_version == 2) pairs.push_back(SupportedPair{std::move(k.scheme), std::move(k.network)});
  co_return std::make_optional(std::move(pairs));
}

}  // namespace zav::payments
