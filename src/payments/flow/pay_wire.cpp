#include "payments/flow/pay_wire.h"

#include <array>
#include <vector>

#include "base/json_reader.h"

namespace zav::payments {

namespace {

namespace j = base::json;

constexpr std::array<std::string_view, 7> kTags{"served",    "pending_tier", "rejected",  "invalidated",
                                                "exception", "in_progress",  "failure"};
constexpr std::string_view kExpectResponse = "internally tagged enum PayResponse";

// The members of each variant, as typed records.
struct Served {
  std::string billing_event;
  std::optional<std::string> transaction;
  static constexpr auto json_record() {
    return j::record<Served>("struct variant PayResponse::Served", j::field("billing_event", &Served::billing_event),
                             j::opt_null("transaction", &Served::transaction))
        .exact_array();
  }
};
struct PendingTier {
  std::string reached, required;
  static constexpr auto json_record() {
    return j::record<PendingTier>("struct variant PayResponse::PendingTier",
                                  j::field("reached", &PendingTier::reached),
                                  j::field("required", &PendingTier::required))
        .exact_array();
  }
};
template <const std::string_view& Name, const std::string_view& Member>
struct OneText {
  std::string text;
  static constexpr auto json_record() {
    return j::record<OneText>(Name, j::field(Member, &OneText::text)).exact_array();
  }
};
constexpr std::string_view kRejectedName = "struct variant PayResponse::Rejected";
constexpr std::string_view kInvalidatedName = "struct variant PayResponse::Invalidated";
constexpr std::string_view kExceptionName = "struct variant PayResponse::Exception";
constexpr std::string_view kReason = "reason";
constexpr std::string_view kKind = "kind";
using Rejected = OneText<kRejectedName, kReason>;
using Invalidated = OneText<kInvalidatedName, kReason>;
using Exception = OneText<kExceptionName, kKind>;
struct Failure {
  bool retryable = false;
  std::string message;
  static constexpr auto json_record() {
    return j::record<Failure>("struct variant PayResponse::Failure", j::field("retryable", &Failure::retryable),
                              j::field("message", &Failure::message))
        .exact_array();
  }
};

std::string tagged(std::string_view tag, std::string body) {
  std::string out = "{\"status\":\"" + std::string(tag) + "\"";
  if (body.size() > 2) out += "," + body.substr(1);
  else out += "}";
  return out;
}

template <class T>
base::Result<T, base::JsonError> body_of(const std::string& text) {
  return j::decode<T>(text);
}

base::Result<PayResponse, base::JsonError> variant_from(size_t tag, const std::string& body) {
  switch (tag) {
    case 0: {
      auto b = body_of<Served>(body);
      if (!b) return base::fail(std::move(b.error()));
      return PayResponse{PayServed{std::move(b->billing_event), std::move(b->transaction)}};
    }
    case 1: {
      auto b = body_of<PendingTier>(body);
      if (!b) return base::fail(std::move(b.error()));
      return PayResponse{PayPendingTier{std::move(b->reached), std::move(b->required)}};
    }
    case 2: {
      auto b = body_of<Rejected>(body);
      if (!b) return base::fail(std::move(b.error()));
      return PayResponse{PayRejected{std::move(b->text)}};
    }
    case 3: {
      auto b = body_of<Invalidated>(body);
      if (!b) return base::fail(std::move(b.error()));
      return PayResponse{PayInvalidated{std::move(b->text)}};
    }
    case 4: {
      auto b = body_of<Exception>(body);
      if (!b) return base::fail(std::move(b.error()));
      return PayResponse{PayException{std::move(b->text)}};
    }
    case 5: return PayResponse{PayInProgress{}};
    default: {
      auto b = body_of<Failure>(body);
      if (!b) return base::fail(std::move(b.error()));
      return PayResponse{PayFailure{b->retryable, std::move(b->message)}};
    }
  }
}

}  // namespace

std::string encode_pay_response(const PayResponse& r) {
  struct Visit {
    std::string operator()(const PayServed& v) const {
      return tagged(kTags[0], j::encode(Served{v.billing_event, v.transaction}));
    }
    std::string operator()(const PayPendingTier& v) const {
      return tagged(kTags[1], j::encode(PendingTier{v.reached, v.required}));
    }
    std::string operator()(const PayRejected& v) const { return tagged(kTags[2], j::encode(Rejected{v.reason})); }
    std::string operator()(const PayInvalidated& v) const {
      return tagged(kTags[3], j::encode(Invalidated{v.reason}));
    }
    std::string operator()(const PayException& v) const { return tagged(kTags[4], j::encode(Exception{v.kind})); }
    std::string operator()(const PayInProgress&) const { return tagged(kTags[5], "{}"); }
    std::string operator()(const PayFailure& v) const {
      return tagged(kTags[6], j::encode(Failure{v.retryable, v.message}));
    }
  };
  return std::visit(Visit{}, r);
}

base::Result<PayResponse, base::JsonError> decode_pay_response(std::string_view text) {
  j::Reader r(text);
  auto shape = r.begin_record(kExpectResponse);
  if (!shape) return base::fail(std::move(shape.error()));
  std::optional<size_t> tag;
  // The variant's members, each as its exact text, rebuilt into one record.
  std::string body;
  auto read_tag = [&]() -> base::Result<void, base::JsonError> {
    std::string name;
    if (auto ok = r.read_string(name); !ok) return ok;
    for (size_t i = 0; i < kTags.size(); ++i)
      if (kTags[i] == name) tag = i;
    if (!tag) return base::fail(r.data_error(j::unknown_variant(name, kTags.data(), kTags.size())));
    return {};
  };
  auto raw_value = [&](std::string& out) -> base::Result<void, base::JsonError> {
    (void)r.peek();
    const size_t from = r.offset();
    if (auto ok = r.skip_value(); !ok) return ok;
    out.append(text.substr(from, r.offset() - from));
    return {};
  };
  if (*shape == j::Reader::Shape::Object) {
    body = "{";
    std::string key;
    for (;;) {
      auto more = r.next_key(key);
      if (!more) return base::fail(std::move(more.error()));
      if (!*more) break;
      if (auto ok = r.colon(); !ok) return base::fail(std::move(ok.error()));
      if (key == "status") {
        if (tag) return base::fail(r.data_error(j::duplicate_field("status")));
        if (auto ok = read_tag(); !ok) return base::fail(std::move(ok.error()));
        continue;
      }
      if (body.size() > 1) body += ",";
      std::string name_json;
      j::Writer w(name_json);
      w.string(key);
      body += name_json + ":";
      if (auto ok = raw_value(body); !ok) return base::fail(std::move(ok.error()));
    }
    body += "}";
    if (!tag) return base::fail(r.data_error(j::missing_field("status")));
  } else {
    auto first = r.next_element();
    if (!first) return base::fail(std::move(first.error()));
    if (!*first) return base::fail(r.data_error(j::invalid_length(0, kExpectResponse)));
    if (auto ok = read_tag(); !ok) return base::fail(std::move(ok.error()));
    body = "[";
    for (;;) {
      auto more = r.next_element();
      if (!more) return base::fail(std::move(more.error()));
      if (!*more) break;
      if (body.size() > 1) body += ",";
      if (auto ok = raw_value(body); !ok) return base::fail(std::move(ok.error()));
    }
    body += "]";
  }
  if (auto ok = r.finish(); !ok) return base::fail(std::move(ok.error()));
  return variant_from(*tag, body);
}

}  // namespace zav::payments
