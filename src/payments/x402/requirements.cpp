#include "payments/x402/requirements.h"

#include <array>

#include "payments/amount.h"
#include "payments/x402/caip.h"

namespace zav::payments {

base::Result<void, X402Error> PaymentRequirements::validate() const {
  if (scheme.empty()) return base::fail(X402Error::invalid("PaymentRequirements.scheme is empty"));
  if (auto c = ChainId::parse(network); !c)
    return base::fail(X402Error::invalid("PaymentRequirements.network: " + c.error().to_string()));
  if (auto a = AtomicAmount::parse(amount); !a)
    return base::fail(X402Error::invalid("PaymentRequirements.amount: " + a.error().to_string()));
  if (asset.empty()) return base::fail(X402Error::invalid("PaymentRequirements.asset is empty"));
  if (pay_to.empty()) return base::fail(X402Error::invalid("PaymentRequirements.payTo is empty"));
  if (max_timeout_seconds == 0)
    return base::fail(X402Error::invalid("PaymentRequirements.maxTimeoutSeconds must be positive"));
  return {};
}

}  // namespace zav::payments

namespace zav::base::json {
namespace {

using payments::PaymentRequirements;

constexpr std::array<std::string_view, 8> kNames{
    "scheme", "network", "amount", "maxAmountRequired", "asset", "payTo", "maxTimeoutSeconds", "extra"};
constexpr std::array<Presence, 8> kPresence{
    Presence::Required, Presence::Required, Presence::Default,  Presence::Default,
    Presence::Required, Presence::Required, Presence::Required, Presence::Optional};
constexpr RecordShape kShape{"struct PaymentRequirements", kNames.data(), kPresence.data(),
                             kNames.size(), Unknown::Skip, false};

struct ReadState {
  PaymentRequirements* out;
  bool amount_seen = false;
};

Result<void, JsonError> read_field(void* ctx, size_t index, Reader& r) {
  auto& st = *static_cast<ReadState*>(ctx);
  PaymentRequirements& o = *st.out;
  switch (index) {
    case 0: return r.read_string(o.scheme);
    case 1: return r.read_string(o.network);
    case 2:
    case 3:
      // The two names are one member.
      if (st.amount_seen) return fail(r.data_error(duplicate_field("amount")));
      st.amount_seen = true;
      return r.read_string(o.amount);
    case 4: return r.read_string(o.asset);
    case 5: return r.read_string(o.pay_to);
    case 6: return Codec<uint64_t>::read(r, o.max_timeout_seconds);
    default: return Codec<std::optional<Value>>::read(r, o.extra);
  }
}

}  // namespace

Result<void, JsonError> Codec<PaymentRequirements>::read(Reader& r, PaymentRequirements& out) {
  ReadState st{&out};
  if (auto ok = read_record(r, kShape, &st, &read_field, nullptr); !ok) return ok;
  if (!st.amount_seen) return fail(r.data_error(missing_field("amount")));
  return {};
}

void Codec<PaymentRequirements>::write(Writer& w, const PaymentRequirements& v) {
  w.begin_object();
  w.key("scheme");
  w.string(v.scheme);
  w.key("network");
  w.string(v.network);
  w.key("amount");
  w.string(v.amount);
  w.key("asset");
  w.string(v.asset);
  w.key("payTo");
  w.string(v.pay_to);
  w.key("maxTimeoutSeconds");
  w.u64(v.max_timeout_seconds);
  if (v.extra) {
    w.key("extra");
    w.value(*v.extra);
  }
  w.end_object();
}

}  // namespace zav::base::json
