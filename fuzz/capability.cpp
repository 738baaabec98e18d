// Capability wire readers: the set's compact bytes and JSON, tags, the
// announcement's JSON, the predicate wire form, and the aggregation query
// forms the fold reads.
#include "zura/capability/announcement.h"
#include "zura/capability/capability_set.h"
#include "zura/capability/predicate_wire.h"
#include "zura/capability/tag.h"
#include "zura/fold/capability_aggregation.h"
#include "fuzz.h"

ZAV_FUZZ_TARGET(capability) {
  using namespace zav;
  if (in.empty()) return;
  auto body = in.subspan(1);
  switch (in[0] % 9) {
    case 0:
      if (auto s = zura::CapabilitySet::from_bytes(body))
        fuzz::require(zura::CapabilitySet::from_bytes(s->to_bytes_compact()).has_value());
      break;
    case 1: (void)zura::CapabilitySet::from_json(fuzz::text(body)); break;
    case 2: (void)zura::CapabilitySet::tag_set_from_json(fuzz::text(body)); break;
    case 3: (void)zura::CapabilityAnnouncement::from_json(fuzz::text(body)); break;
    case 4: (void)zura::PredicateWire::from_json(fuzz::text(body)); break;
    case 5:
      (void)zura::Tag::parse(fuzz::text(body));
      (void)zura::Tag::parse_user(fuzz::text(body));
      break;
    case 6: (void)zura::TagMatcher::from_json(fuzz::text(body)); break;
    case 7: (void)zura::CapacityQuery::from_json(fuzz::text(body)); break;
    default:
      (void)zura::Aggregation::from_json(fuzz::text(body));
      (void)zura::GroupBy::from_json(fuzz::text(body));
  }
}
