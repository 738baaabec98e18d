// Payment acceptance, re-verification, billing publication, claim release,
// the route check and the redeem state step: everything of the engine that
// touches the state file or the facilitator.
#include <limits>

#include "base/base64.h"
#include "base/hex.h"
#include "base/saturating.h"
#include "payments/engine/payment_engine.h"
#include "payments/idempotency.h"
#include "payments/store/json_store.h"

namespace zav::payments {

namespace {

using Decision = base::Result<PaymentDecision, EngineError>;
using Extras = PaymentEngine::Extras;

PaymentDecision rejected(RejectReason::Kind k, std::string text = {}) {
  return PaymentDecision::rejected(RejectReason::of(k, std::move(text)));
}

// This attempt still holds the claim it took: the record names its payload
// and carries its stamp.
bool owns(const QuoteRecord& r, const std::string& key, uint64_t stamp) {
  return r.in_flight && r.payload_hash == key && r.in_flight_since_ns == stamp;
}

int tier_rank(const VerificationTier& t) {
  switch (t.kind) {
    case VerificationTier::Kind::Observed: return 0;
    case VerificationTier::Kind::Confirmed: return 1;
    case VerificationTier::Kind::Final: return 2;
  }
  return 0;
}

// The highest Verified tier after the last Invalidated event.
VerificationTier best_tier(const QuoteRecord& r) {
  size_t from = 0;
  for (size_t i = 0; i < r.chain.size(); ++i) {
    if (r.chain[i].status.kind == VerificationStatus::Kind::Invalidated) from = i + 1;
  }
  std::optional<VerificationTier> best;
  for (size_t i = from; i < r.chain.size(); ++i) {
    const VerificationEvent& e = r.chain[i];
    if (e.status.kind != VerificationStatus::Kind::Verified) continue;
    if (!best || tier_rank(e.tier) > tier_rank(*best) ||
        (tier_rank(e.tier) == tier_rank(*best) && e.tier.confirmations > best->confirmations)) {
      best = e.tier;
    }
  }
  return best.value_or(VerificationTier::observed());
}

// Acceptance recorded a settlement for this record.
bool holds_settlement(const QuoteRecord& r) {
  for (const VerificationEvent& e : r.chain) {
    if (e.status.kind != VerificationStatus::Kind::Invalidated) return true;
  }
  return false;
}

struct Claim {
  enum class Kind : uint8_t { Claimed, Recheck, Settled, Busy, Frozen, Replayed, Conflict };
  Kind kind = Kind::Busy;
  std::optional<BillingEvent> billing;
  VerificationTier best;
  bool published = false;
  std::string frozen;
  // The claim was taken over from a record whose settle may have been sent.
  bool resettle = false;
};

// An update step's outcome: the decision (or error) and a billing event to
// publish afterwards.
struct Recorded {
  Decision decision = PaymentDecision::in_progress();
  std::optional<BillingEvent> publish;
};

enum class Mark : uint8_t { Owned, Lost, Vanished };

Extras with(Extras e, std::string key, base::json::Value v) {
  e.emplace_back(std::move(key), std::move(v));
  return e;
}

}  // namespace

rt::Task<Decision> PaymentEngine::accept_payment(const PaymentQuote& quote,
                                                 const X402Carry<PaymentPayload>& payload,
                                                 VerificationTier required_tier, uint64_t now_ns) const {
  // Step 1: checks that touch no file.
  if (auto ok = check_quote(quote); !ok) co_return PaymentDecision::rejected(std::move(ok.error()));
  if (now_ns >= base::saturating_add<uint64_t>(quote.expires_at_ns, config_.expiry_skew_ns)) {
    co_return rejected(RejectReason::Kind::QuoteExpired);
  }
  if (!(payload.document().accepted == quote.requirements.document())) {
    co_return rejected(RejectReason::Kind::RequirementsMismatch);
  }
  auto key_r = payload.replay_key();
  if (!key_r) co_return rejected(RejectReason::Kind::QuoteInvalid, key_r.error().to_string());

  const std::string key = *key_r;
  const std::string q = quote.quote_id;
  const uint64_t stamp = now_ns;
  const auto path = config_.state_path;
  const auto cache = cache_;
  const auto identity = config_.identity;
  const VerifierRef verifier = config_.facilitator->reference();
  const std::string quoted_network = quote.requirements.document().network;

  QuoteRecord fresh;
  fresh.idempotency_key = IdempotencyScope{quote.caller, quote.provider, quote.capability, q}.key();
  fresh.payload_hash = key;
  fresh.capability = quote.capability;
  fresh.caller_hex = base::hex::encode(quote.caller.bytes());
  fresh.requirements_b64 = quote.requirements.to_base64();
  fresh.payload_b64 = payload.to_base64();
  fresh.expires_at_ns = quote.expires_at_ns;
  fresh.in_flight = true;
  fresh.in_flight_since_ns = now_ns;
  // Marked with the claim itself: settle may follow at any moment, and the
  // claim write is the last durable step before it.
  fresh.settle_sent_at_ns = now_ns;

  // Step 2: the claim.
  auto awaited_1 = mutate_json_if_changed<EngineState>(
      path, [fresh, key, q, now_ns, retention = config_.terminal_retention_ns, skew = config_.expiry_skew_ns,
             stale = config_.claim_stale_after_ns](EngineState& s) -> std::pair<Claim, bool> {
        const bool pruned = prune_terminal(s, now_ns, retention, skew) > 0;
        Claim c;
        auto con = s.consumed.find(key);
        const bool replayed = con != s.consumed.end() && con->second != q;
        auto it = s.quotes.find(q);
        if (it == s.quotes.end()) {
          if (replayed) {
            c.kind = Claim::Kind::Replayed;
            return {c, pruned};
          }
          s.quotes.emplace(q, fresh);
          s.consumed[key] = q;
          c.kind = Claim::Kind::Claimed;
          return {c, true};
        }
        QuoteRecord& r = it->second;
        if (r.frozen) {
          c.kind = Claim::Kind::Frozen;
          c.frozen = *r.frozen;
          return {c, pruned};
        }
        const bool same = r.payload_hash == key;
        if (r.billing) {
          c.kind = same ? Claim::Kind::Settled : Claim::Kind::Conflict;
          if (same) {
            c.billing = r.billing;
            c.best = best_tier(r);
            c.published = r.billing_published;
          }
          return {c, pruned};
        }
        if (!r.chain.empty()) {
          c.kind = same ? Claim::Kind::Recheck : Claim::Kind::Conflict;
          return {c, pruned};
        }
        if (r.in_flight && r.in_flight_since_ns) {
          const uint64_t since = *r.in_flight_since_ns;
          const uint64_t age = now_ns > since ? now_ns - since : 0;
          if (age < stale) {
            c.kind = Claim::Kind::Busy;
            return {c, pruned};
          }
        }
        // A stale claim, or a record no attempt holds: take it.
        if (same) {
          c.resettle = r.settle_sent_at_ns.has_value();
          r.in_flight = true;
          r.in_flight_since_ns = now_ns;
          if (!r.settle_sent_at_ns) r.settle_sent_at_ns = now_ns;
          c.kind = Claim::Kind::Claimed;
          return {c, true};
        }
        if (replayed) {
          c.kind = Claim::Kind::Replayed;
          return {c, pruned};
        }
        // Once a settle may have been sent, the claimed payload may have
        // paid: the record is never moved to another one.
        if (r.settle_sent_at_ns) {
          c.kind = Claim::Kind::Conflict;
          return {c, pruned};
        }
        auto old = s.consumed.find(r.payload_hash);
        if (old != s.consumed.end() && old->second == q) s.consumed.erase(old);
        r.payload_hash = key;
        r.payload_b64 = fresh.payload_b64;
        r.in_flight = true;
        r.in_flight_since_ns = now_ns;
        r.settle_sent_at_ns = now_ns;
        s.consumed[key] = q;
        c.kind = Claim::Kind::Claimed;
        return {c, true};
      }, cache);
  auto claim = co_await std::move(awaited_1);
  if (!claim) co_return base::fail(EngineError::from(std::move(claim.error())));

  switch (claim->kind) {
    case Claim::Kind::Replayed: co_return rejected(RejectReason::Kind::PayloadReplayed);
    case Claim::Kind::Conflict: co_return rejected(RejectReason::Kind::OtherPaymentAttached);
    case Claim::Kind::Frozen: co_return rejected(RejectReason::Kind::QuoteFrozen, claim->frozen);
    case Claim::Kind::Busy: co_return PaymentDecision::in_progress();
    case Claim::Kind::Settled: {
      if (!claim->published) {
        auto awaited_2 = publish_billing(q, claim->billing);
        auto ok = co_await std::move(awaited_2);
        if (!ok) co_return base::fail(std::move(ok.error()));
      }
      co_return PaymentDecision::served(std::move(*claim->billing), claim->best);
    }
    case Claim::Kind::Recheck: {
      auto awaited_3 = re_verify(q, required_tier, now_ns);
      co_return co_await std::move(awaited_3);
    }
    case Claim::Kind::Claimed: break;
  }
  const bool resettle = claim->resettle;

  // Gives the claim back, only while it is still this attempt's and holds
  // no evidence of a settlement.
  auto release_own = [path, cache, q, key, stamp]() {
    return mutate_json<EngineState>(path, [q, key, stamp](EngineState& s) {
      auto it = s.quotes.find(q);
      if (it == s.quotes.end() || !owns(it->second, key, stamp) || !it->second.chain.empty() ||
          it->second.billing) {
        return 0;
      }
      s.quotes.erase(it);
      auto c = s.consumed.find(key);
      if (c != s.consumed.end() && c->second == q) s.consumed.erase(c);
      return 0;
    }, cache);
  };
  // The settle of an earlier attempt may have landed: the quote is frozen
  // for the operator, never given back.
  auto freeze_unknown = [path, cache, q, key, stamp, identity, verifier, now_ns](std::string reason) {
    return mutate_json<EngineState>(path, [=](EngineState& s) -> Decision {
      auto it = s.quotes.find(q);
      if (it == s.quotes.end()) return base::fail(EngineError::inconsistent("record vanished mid-settle"));
      QuoteRecord& r = it->second;
      if (!owns(r, key, stamp)) return PaymentDecision::in_progress();
      r.in_flight = false;
      r.frozen = std::string(kFreezeOutcomeUnknown);
      auto ev = build_event_with_verifier(*identity, r.chain, q, std::nullopt, VerificationTier::observed(),
                                          VerificationStatus::invalidated(InvalidationReason::Rejected),
                                          verifier, now_ns, {{"facilitator_reason", reason}});
      if (!ev) return base::fail(std::move(ev.error()));
      r.chain.push_back(std::move(*ev));
      return PaymentDecision::invalidated(InvalidationReason::Rejected);
    }, cache);
  };
  auto flatten = [](base::Result<Decision, StoreError> r) -> Decision {
    if (!r) return base::fail(EngineError::from(std::move(r.error())));
    return std::move(*r);
  };

  // Step 4: verify, check the claim, settle; no lock is held across either
  // call.
  auto awaited_4 = config_.facilitator->verify(payload, quote.requirements);
  auto verified = co_await std::move(awaited_4);
  if (!verified) {
    if (!resettle) {
      auto awaited_5 = release_own();
      if (auto ok = co_await std::move(awaited_5); !ok) co_return base::fail(EngineError::from(std::move(ok.error())));
    }
    co_return PaymentDecision::failure(verified.error());
  }
  if (!verified->document().is_valid) {
    std::string reason = verified->document().invalid_reason.value_or("unspecified");
    if (resettle) {
      auto awaited_6 = freeze_unknown(std::move(reason));
      co_return flatten(co_await std::move(awaited_6));
    }
    auto awaited_7 = release_own();
    if (auto ok = co_await std::move(awaited_7); !ok) co_return base::fail(EngineError::from(std::move(ok.error())));
    co_return rejected(RejectReason::Kind::VerifyRejected, std::move(reason));
  }

  // The claim is still this attempt's right before settle: a claim that went
  // stale while verify ran and was taken over is left to its new holder.
  auto awaited_8 = read_json_cached<EngineState>(path, cache, [q, key, stamp](const EngineState& s) {
    auto it = s.quotes.find(q);
    if (it == s.quotes.end()) return Mark::Vanished;
    return owns(it->second, key, stamp) ? Mark::Owned : Mark::Lost;
  });
  auto marked = co_await std::move(awaited_8);
  if (!marked) co_return base::fail(EngineError::from(std::move(marked.error())));
  if (*marked == Mark::Vanished) co_return base::fail(EngineError::inconsistent("record vanished mid-settle"));
  if (*marked == Mark::Lost) co_return PaymentDecision::in_progress();

  auto awaited_9 = config_.facilitator->settle(payload, quote.requirements);
  auto settled = co_await std::move(awaited_9);
  if (!settled) {
    const FacilitatorError& e = settled.error();
    // Only a refusal the facilitator answered proves that nothing moved.
    if (e.kind == FacilitatorErrorKind::Rejected) {
      if (resettle) {
        auto awaited_10 = freeze_unknown(e.message);
        co_return flatten(co_await std::move(awaited_10));
      }
      auto awaited_11 = release_own();
      if (auto ok = co_await std::move(awaited_11); !ok) co_return base::fail(EngineError::from(std::move(ok.error())));
      co_return PaymentDecision::failure(e);
    }
    FacilitatorError kept = e;
    kept.retryable = true;
    co_return PaymentDecision::failure(kept);
  }
  const SettlementResponse settle_doc = settled->document();
  if (!settle_doc.success) {
    std::string reason = settle_doc.error_reason.value_or("unspecified");
    if (resettle) {
      auto awaited_12 = freeze_unknown(std::move(reason));
      co_return flatten(co_await std::move(awaited_12));
    }
    auto awaited_13 = release_own();
    if (auto ok = co_await std::move(awaited_13); !ok) co_return base::fail(EngineError::from(std::move(ok.error())));
    co_return rejected(RejectReason::Kind::SettleFailed, std::move(reason));
  }
  auto required = AtomicAmount::parse(quote.requirements.document().amount);
  if (!required) co_return base::fail(EngineError::inconsistent(required.error().to_string()));
  AtomicAmount paid = *required;
  if (settle_doc.amount) {
    auto p = AtomicAmount::parse(*settle_doc.amount);
    if (!p) co_return base::fail(EngineError::inconsistent(p.error().to_string()));
    paid = *p;
  }

  // Step 5: the final update, fenced by this attempt's claim.
  auto awaited_14 = mutate_json<EngineState>(path, [=, required = *required](EngineState& s) -> Recorded {
    const std::string& net = settle_doc.network;
    const std::string& tx = settle_doc.transaction;
    const std::string k2 = net + "|" + tx;
    auto it = s.quotes.find(q);
    if (it == s.quotes.end()) {
      if (net == quoted_network && !s.consumed_transactions.contains(k2)) s.consumed_transactions[k2] = q;
      return {base::fail(EngineError::inconsistent("record vanished mid-settle")), std::nullopt};
    }
    QuoteRecord& r = it->second;
    auto add = [&](VerificationStatus status, Extras extras) -> base::Result<void, EngineError> {
      auto ev = build_event_with_verifier(*identity, r.chain, q, tx, VerificationTier::observed(), status,
                                          verifier, now_ns, std::move(extras));
      if (!ev) return base::fail(std::move(ev.error()));
      r.chain.push_back(std::move(*ev));
      return {};
    };
    auto done = [](base::Result<void, EngineError> ok, PaymentDecision d) -> Recorded {
      if (!ok) return {base::fail(std::move(ok.error())), std::nullopt};
      return {std::move(d), std::nullopt};
    };
    if (!owns(r, key, stamp)) {
      // Money moved for a claim that is no longer this attempt's: record the
      // settlement and freeze, never bill over the other attempt.
      if (net == quoted_network && !s.consumed_transactions.contains(k2)) s.consumed_transactions[k2] = q;
      r.in_flight = false;
      r.frozen = std::string(kFreezeForeignClaim);
      return done(add(VerificationStatus::invalidated(InvalidationReason::Rejected),
                      {{"settled_payload_hash", key}}),
                  PaymentDecision::invalidated(InvalidationReason::Rejected));
    }
    if (net != quoted_network) {
      r.in_flight = false;
      r.frozen = "settlement reported on `" + net + "`, quote is on `" + quoted_network + "`";
      return done(add(VerificationStatus::invalidated(InvalidationReason::Rejected), {{"network_mismatch", net}}),
                  PaymentDecision::invalidated(InvalidationReason::Rejected));
    }
    auto other = s.consumed_transactions.find(k2);
    if (other != s.consumed_transactions.end() && other->second != q) {
      r.in_flight = false;
      r.frozen = "settlement transaction replayed across quotes";
      return done(add(VerificationStatus::invalidated(InvalidationReason::Replay),
                      {{"transaction_already_satisfies", other->second}}),
                  PaymentDecision::invalidated(InvalidationReason::Replay));
    }
    s.consumed_transactions[k2] = q;
    r.in_flight = false;
    Extras extras;
    if (settle_doc.payer) extras.emplace_back("payer", *settle_doc.payer);
    if (paid == required) {
      if (auto ok = add(VerificationStatus::verified(), extras); !ok) return {base::fail(std::move(ok.error())), {}};
      if (!tier_satisfies(VerificationTier::observed(), required_tier)) {
        return {PaymentDecision::pending_tier(VerificationTier::observed(), required_tier), std::nullopt};
      }
      auto billing = build_billing(*identity, r, q, tx, paid, now_ns);
      if (!billing) return {base::fail(std::move(billing.error())), std::nullopt};
      r.billing = *billing;
      r.served = true;
      return {PaymentDecision::served(*billing, VerificationTier::observed()), std::move(*billing)};
    }
    extras = with(std::move(extras), "delivered", paid.to_canonical_string());
    if (paid > required) {
      return done(add(VerificationStatus::exception_kind(ExceptionKind::Overpayment), std::move(extras)),
                  PaymentDecision::exception_of(ExceptionKind::Overpayment));
    }
    r.frozen = "amount_mismatch";
    return done(add(VerificationStatus::invalidated(InvalidationReason::AmountMismatch), std::move(extras)),
                PaymentDecision::invalidated(InvalidationReason::AmountMismatch));
  }, cache);
  auto recorded = co_await std::move(awaited_14);
  if (!recorded) co_return base::fail(EngineError::from(std::move(recorded.error())));
  if (!recorded->decision) co_return base::fail(std::move(recorded->decision.error()));

  // Step 6: publish.
  if (recorded->publish) {
    auto awaited_15 = publish_billing(q, std::move(recorded->publish));
    auto ok = co_await std::move(awaited_15);
    if (!ok) co_return base::fail(std::move(ok.error()));
  }
  co_return std::move(*recorded->decision);
}

rt::Task<Decision> PaymentEngine::re_verify(std::string quote_id, VerificationTier required_tier,
                                            uint64_t now_ns) const {
  const auto path = config_.state_path;
  const auto cache = cache_;
  // A snapshot without the lock: step 3 decides again on the record as
  // stored under it.
  auto awaited_16 = read_json_cached<EngineState>(path, cache, [quote_id](const EngineState& s) {
    auto it = s.quotes.find(quote_id);
    return it == s.quotes.end() ? std::optional<QuoteRecord>() : std::optional<QuoteRecord>(it->second);
  });
  auto snapshot = co_await std::move(awaited_16);
  if (!snapshot) co_return base::fail(EngineError::from(std::move(snapshot.error())));
  if (!*snapshot) co_return rejected(RejectReason::Kind::QuoteInvalid, "unknown quote");
  const QuoteRecord& r0 = **snapshot;
  if (r0.frozen) co_return rejected(RejectReason::Kind::QuoteFrozen, *r0.frozen);
  if (r0.chain.empty()) {
    co_return rejected(RejectReason::Kind::QuoteInvalid, "quote has no settlement to re-verify");
  }
  auto req_bytes = base::base64::decode(r0.requirements_b64);
  if (!req_bytes) co_return base::fail(EngineError::inconsistent(req_bytes.error().to_string()));
  auto requirements = X402Carry<PaymentRequirements>::from_bytes(std::string(req_bytes->begin(), req_bytes->end()));
  if (!requirements) co_return base::fail(EngineError::x402(requirements.error().to_string()));
  auto pay_bytes = base::base64::decode(r0.payload_b64);
  if (!pay_bytes) co_return base::fail(EngineError::inconsistent(pay_bytes.error().to_string()));
  auto payload = X402Carry<PaymentPayload>::from_bytes(std::string(pay_bytes->begin(), pay_bytes->end()));
  if (!payload) co_return base::fail(EngineError::x402(payload.error().to_string()));

  auto awaited_17 = config_.facilitator->verify(*payload, *requirements);
  auto verified = co_await std::move(awaited_17);
  if (!verified) co_return PaymentDecision::failure(verified.error());
  auto required_r = AtomicAmount::parse(requirements->document().amount);
  if (!required_r) co_return base::fail(EngineError::inconsistent(required_r.error().to_string()));
  const AtomicAmount required = *required_r;
  const VerifyResponse answer = verified->document();
  const auto identity = config_.identity;
  const VerifierRef verifier = config_.facilitator->reference();

  auto awaited_18 = mutate_json<EngineState>(path, [=](EngineState& s) -> Recorded {
    auto it = s.quotes.find(quote_id);
    if (it == s.quotes.end()) return {base::fail(EngineError::inconsistent("record vanished mid-verify")), {}};
    QuoteRecord& r = it->second;
    if (r.frozen) return {rejected(RejectReason::Kind::QuoteFrozen, *r.frozen), {}};
    const std::optional<std::string> tx = r.chain.empty() ? std::nullopt : r.chain.back().transaction;
    auto add = [&](VerificationStatus status, Extras extras) -> base::Result<void, EngineError> {
      auto ev = build_event_with_verifier(*identity, r.chain, quote_id, tx, VerificationTier::observed(), status,
                                          verifier, now_ns, std::move(extras));
      if (!ev) return base::fail(std::move(ev.error()));
      r.chain.push_back(std::move(*ev));
      return {};
    };
    auto done = [](base::Result<void, EngineError> ok, PaymentDecision d) -> Recorded {
      if (!ok) return {base::fail(std::move(ok.error())), std::nullopt};
      return {std::move(d), std::nullopt};
    };
    Extras base_extras;
    if (!answer.is_valid) {
      const std::string reason = answer.invalid_reason.value_or("unspecified");
      // A facilitator calls an authorization that already paid "used": for
      // a record holding our own settlement that confirms it. A reorg, or
      // any other reason, still freezes.
      if (is_replay_class_reason(reason) && holds_settlement(r)) {
        base_extras.emplace_back("facilitator_reason", reason);
      } else {
        const InvalidationReason inv = from_facilitator_reason(reason);
        r.frozen = reason;
        return done(add(VerificationStatus::invalidated(inv), {{"facilitator_reason", reason}}),
                    PaymentDecision::invalidated(inv));
      }
    }
    std::optional<AtomicAmount> delivered;
    if (!r.chain.empty()) {
      if (const base::json::Value* d = r.chain.front().other_fields.find("delivered"); d && d->as_string()) {
        auto a = AtomicAmount::parse(*d->as_string());
        if (!a) return {base::fail(EngineError::inconsistent(a.error().to_string())), {}};
        delivered = *a;
      }
    }
    if (r.billing) {
      return done(add(VerificationStatus::verified(), base_extras),
                  PaymentDecision::served(*r.billing, VerificationTier::observed()));
    }
    if (delivered && *delivered > required) {
      return done(add(VerificationStatus::exception_kind(ExceptionKind::Overpayment),
                      with(base_extras, "delivered", delivered->to_canonical_string())),
                  PaymentDecision::exception_of(ExceptionKind::Overpayment));
    }
    if (delivered && *delivered < required) {
      r.frozen = "amount_mismatch";
      return done(add(VerificationStatus::invalidated(InvalidationReason::AmountMismatch),
                      with(base_extras, "delivered", delivered->to_canonical_string())),
                  PaymentDecision::invalidated(InvalidationReason::AmountMismatch));
    }
    if (auto ok = add(VerificationStatus::verified(), base_extras); !ok) return {base::fail(std::move(ok.error())), {}};
    if (!tier_satisfies(VerificationTier::observed(), required_tier)) {
      return {PaymentDecision::pending_tier(VerificationTier::observed(), required_tier), std::nullopt};
    }
    AtomicAmount paid = required;
    if (delivered) {
      paid = *delivered;
    } else {
      auto a = required_amount_from(r.requirements_b64);
      if (!a) return {base::fail(std::move(a.error())), {}};
      paid = *a;
    }
    auto billing = build_billing(*identity, r, quote_id, tx.value_or(""), paid, now_ns);
    if (!billing) return {base::fail(std::move(billing.error())), {}};
    r.billing = *billing;
    r.served = true;
    return {PaymentDecision::served(*billing, VerificationTier::observed()), std::move(*billing)};
  }, cache);
  auto recorded = co_await std::move(awaited_18);
  if (!recorded) co_return base::fail(EngineError::from(std::move(recorded.error())));
  if (!recorded->decision) co_return base::fail(std::move(recorded->decision.error()));
  if (recorded->publish) {
    auto awaited_19 = publish_billing(quote_id, std::move(recorded->publish));
    auto ok = co_await std::move(awaited_19);
    if (!ok) co_return base::fail(std::move(ok.error()));
  }
  co_return std::move(*recorded->decision);
}

rt::Task<base::Result<void, EngineError>> PaymentEngine::publish_billing(std::string quote_id,
                                                                         std::optional<BillingEvent> billing) const {
  if (!billing || !config_.billing_log) co_return base::Result<void, EngineError>{};
  // The log's lock is released before the state lock is taken.
  auto awaited_20 = config_.billing_log->append(*billing);
  auto appended = co_await std::move(awaited_20);
  if (!appended) co_return base::fail(EngineError::from(std::move(appended.error())));
  auto awaited_21 = mutate_json<EngineState>(config_.state_path, [quote_id](EngineState& s) {
    auto it = s.quotes.find(quote_id);
    if (it != s.quotes.end()) it->second.billing_published = true;
    return 0;
  }, cache_);
  auto marked = co_await std::move(awaited_21);
  if (!marked) co_return base::fail(EngineError::from(std::move(marked.error())));
  co_return base::Result<void, EngineError>{};
}

rt::Task<base::Result<void, EngineError>> PaymentEngine::release_claim(std::string quote_id,
                                                                       std::string payload_hash) const {
  auto awaited_22 = mutate_json<EngineState>(config_.state_path, [quote_id, payload_hash](EngineState& s) {
    auto it = s.quotes.find(quote_id);
    if (it == s.quotes.end() || !it->second.chain.empty() || it->second.billing) return 0;
    s.quotes.erase(it);
    s.consumed.erase(payload_hash);
    return 0;
  }, cache_);
  auto r = co_await std::move(awaited_22);
  if (!r) co_return base::fail(EngineError::from(std::move(r.error())));
  co_return base::Result<void, EngineError>{};
}

rt::Task<base::Result<void, EngineError>> PaymentEngine::check_settlement_routes(
    std::vector<X402Carry<PaymentRequirements>> offered) const {
  auto awaited_23 = config_.facilitator->supported_pairs();
  auto pairs = co_await std::move(awaited_23);
  if (!pairs) co_return base::fail(EngineError::inconsistent("facilitator /supported: " + pairs.error().to_string()));
  if (!*pairs) co_return base::Result<void, EngineError>{};
  for (const auto& carry : offered) {
    const PaymentRequirements& r = carry.document();
    bool found = false;
    for (const SupportedPair& p : **pairs) found = found || (p.scheme == r.scheme && p.network == r.network);
    if (found) continue;
    std::string list;
    for (const SupportedPair& p : **pairs) {
      if (!list.empty()) list += ", ";
      list += "(" + p.scheme + ", " + p.network + ")";
    }
    co_return base::fail(EngineError::inconsistent(
        "the settlement backend does not settle (" + r.scheme + ", " + r.network +
        ") \u2014 refusing to announce a price it cannot honour. It offers: [" + list + "]"));
  }
  co_return base::Result<void, EngineError>{};
}

rt::Task<base::Result<RedeemDecision, EngineError>> PaymentEngine::redeem_for_invocation(
    std::string quote_id, std::string tool_id, std::optional<std::vector<uint8_t>> binding) const {
  using K = RedeemDenialReason::Kind;
  auto awaited_24 = mutate_json_if_changed<EngineState>(
      config_.state_path, [quote_id, tool_id, binding](EngineState& s) -> std::pair<RedeemDecision, bool> {
        auto deny = [](RedeemDenialReason d) { return std::pair<RedeemDecision, bool>{RedeemDecision{std::move(d)}, false}; };
        auto it = s.quotes.find(quote_id);
        if (it == s.quotes.end()) return deny(RedeemDenialReason::of(K::UnknownQuote));
        QuoteRecord& rec = it->second;
        if (binding) {
          if (binding->size() != 64) return deny(RedeemDenialReason::of(K::BindingMalformed));
          auto payer = base::hex::decode(rec.caller_hex);
          if (!payer || payer->size() != zura::EntityId::kSize) return deny(RedeemDenialReason::of(K::PayerRecordCorrupt));
          zura::EntityId id(std::span<const uint8_t, zura::EntityId::kSize>(payer->data(), zura::EntityId::kSize));
          const std::vector<uint8_t> transcript = invocation_binding_transcript(quote_id, tool_id);
          if (id.verify_bytes(transcript, std::span<const uint8_t, 64>(binding->data(), 64)) !=
              base::VerifyOutcome::Valid) {
            return deny(RedeemDenialReason::of(K::BindingRejected));
          }
        }
        if (rec.frozen) return deny(RedeemDenialReason::of(K::QuoteFrozen, *rec.frozen));
        if (!rec.billing) return deny(RedeemDenialReason::of(rec.chain.empty() ? K::NotSettled : K::SettlementPending));
        const size_t slash = rec.capability.find('/');
        const std::string_view tool = slash == std::string::npos
                                          ? std::string_view(rec.capability)
                                          : std::string_view(rec.capability).substr(slash + 1);
        if (tool != tool_id) return deny({K::WrongToolBinding, {}, rec.capability, tool_id});
        if (rec.redeemed) return deny(RedeemDenialReason::of(K::AlreadyRedeemed));
        rec.redeemed = true;
        return {RedeemDecision{}, true};
      }, cache_);
  auto r = co_await std::move(awaited_24);
  if (!r) co_return base::fail(EngineError::from(std::move(r.error())));
  co_return std::move(*r);
}

}  // namespace zav::payments
