#include "zura/sensing/origin_emitter.h"

#include <algorithm>

#include "zura/sensing/mono.h"

namespace zav::zura::sensing {

namespace {

Duration half(Duration d) {
  const uint64_t s = d.secs();
  const uint32_t n = d.subsec_nanos() / 2 + (s % 2 == 1 ? Duration::kNanosPerSec / 2 : 0);
  return Duration(s / 2, n);
}

constexpr Duration kYear = Duration::from_secs(31'536'000);

}  // namespace

OriginEmitter::OriginEmitter(uint64_t origin, uint64_t incarnation, Duration min_interval)
    : origin_(origin),
      incarnation_(incarnation),
      min_interval_(min_interval.is_zero() ? Duration::from_millis(50) : min_interval) {}

StreamSlot& OriginEmitter::slot_for(const Digest256& interest) {
  auto [it, created] = slots_.try_emplace(interest);
  if (created) it->second.sequence = evicted_floor_;
  return it->second;
}

EmitterRegistration OriginEmitter::register_interest(const InterestSpec& spec, Duration requested, MonoTime now) {
  if (requested < min_interval_) return {EmitterRegistration::Kind::BelowFloor, min_interval_};
  const Digest256 interest = spec.interest_digest();
  auto existing = slots_.find(interest);
  const bool live = existing != slots_.end() && existing->second.registration.has_value();
  if (!live && live_ >= kMaxLive) return {EmitterRegistration::Kind::Full, {}};
  const uint64_t s = ++stamp_;
  StreamSlot& slot = slot_for(interest);
  slot.touched = s;
  const Duration emit = std::max(min_interval_, half(requested));
  if (!slot.registration) {
    auto predicate = std::make_shared<const CompiledPredicate>(
        CompiledPredicate{spec.capability, spec.duration_a, spec.duration_b, spec.constraints});
    slot.registration =
        StreamRegistration{spec.capability, interest, emit, now, std::nullopt, std::move(predicate), spec.scope, s};
    ++live_;
  } else {
    StreamRegistration& reg = *slot.registration;
    reg.refreshed = s;
    if (emit != reg.emit_interval) {
      reg.emit_interval = emit;
      if (!reg.last_emitted) {
        reg.next_due = now;
      } else {
        const MonoTime next = mono_add_sat(*reg.last_emitted, emit);
        // A sum past the clock's range falls back to a year, then to the
        // last emission itself, as the emission loop does.
        const MonoTime fallback =
            next == MonoTime::max() ? mono_add_sat(*reg.last_emitted, kYear) : next;
        reg.next_due = std::max(now, fallback == MonoTime::max() ? *reg.last_emitted : fallback);
      }
    }
  }
  evict_retired();
  return {EmitterRegistration::Kind::Registered, {}};
}

DueBeat OriginEmitter::refusal_beat(const InterestSpec& spec, Duration floor, uint64_t generation) {
  const uint64_t a = stamp_++;
  const Digest256 interest = spec.interest_digest();
  StreamSlot& slot = slot_for(interest);
  slot.touched = a + 1;
  const uint64_t n = slot.sequence++;
  evict_retired();
  DueBeat beat;
  beat.capability = spec.capability;
  beat.interval = floor;
  beat.aux_duration = std::nullopt;
  beat.interest = interest;
  beat.origin = origin_;
  beat.incarnation = incarnation_;
  beat.generation = generation;
  beat.sequence = n;
  beat.scope = spec.scope;
  beat.reason = StatusReason::of(kRefusalReason);
  beat.status = kRefusalStatus;
  return beat;
}

void OriginEmitter::retire_if_stale(const Digest256& interest, uint64_t stamp) {
  auto it = slots_.find(interest);
  if (it == slots_.end() || !it->second.registration || it->second.registration->refreshed > stamp) return;
  it->second.registration.reset();
  --live_;
}

std::vector<DueStream> OriginEmitter::take_due(MonoTime now, uint64_t generation) {
  std::vector<DueStream> out;
  for (auto& [interest, slot] : slots_) {
    if (!slot.registration || slot.registration->next_due > now) continue;
    StreamRegistration& reg = *slot.registration;
    const uint64_t s = ++stamp_;
    slot.touched = s;
    DueBeat beat;
    beat.capability = reg.capability;
    beat.interval = reg.emit_interval;
    beat.interest = interest;
    beat.origin = origin_;
    beat.incarnation = incarnation_;
    beat.generation = generation;
    beat.sequence = slot.sequence++;
    beat.scope = reg.scope;
    reg.last_emitted = now;
    reg.next_due = mono_add_sat(now, reg.emit_interval);
    out.push_back(DueStream{std::move(beat), reg.predicate});
  }
  return out;
}

const StreamSlot* OriginEmitter::slot(const Digest256& interest) const {
  auto it = slots_.find(interest);
  return it == slots_.end() ? nullptr : &it->second;
}

void OriginEmitter::evict_retired() {
  if (slots_.size() <= kTrimAbove) return;
  std::vector<std::pair<uint64_t, Digest256>> retired;
  for (const auto& [k, s] : slots_)
    if (!s.registration) retired.emplace_back(s.touched, k);
  std::stable_sort(retired.begin(), retired.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [_, k] : retired) {
    if (slots_.size() <= kTrimTo) break;
    auto it = slots_.find(k);
    evicted_floor_ = std::max(evicted_floor_, it->second.sequence);
    slots_.erase(it);
  }
}

}  // namespace zav::zura::sensing
