// The bus consumer's readers: composite cursors, event filters and the
// UDP backend's event ids.
#include "base/json_reader.h"
#include "bus/consumer/cursor.h"
#include "bus/consumer/filter.h"
#include "bus/zav/event_id.h"
#include "fuzz.h"

ZAV_FUZZ_TARGET(bus_consumer) {
  using namespace zav;
  if (in.empty()) return;
  auto body = fuzz::text(in.subspan(1));
  if (in[0] % 2 == 0) {
    if (auto c = bus::CompositeCursor::decode(body)) {
      if (auto text = c->encode()) fuzz::require(bus::CompositeCursor::decode(*text).has_value());
    }
    (void)bus::parse_integer_id(body);
    (void)bus::split_redis_id(body);
    (void)bus::zav_detail::parse_id(body);
  } else if (auto f = bus::Filter::deserialize(body)) {
    (void)bus::CompiledFilter::compile(*f);
  }
}
