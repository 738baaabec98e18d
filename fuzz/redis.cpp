// The RESP reader, fed in two pieces, and the stored-record reader.
#include "bus/redis/resp.h"
#include "bus/redis/stored_format.h"
#include "fuzz.h"

ZAV_FUZZ_TARGET(redis) {
  using namespace zav;
  if (in.empty()) return;
  auto body = fuzz::text(in.subspan(1));
  if (in[0] % 2 == 0) {
    bus::redis::RespReader reader;
    size_t cut = body.size() / 2;
    reader.feed(body.substr(0, cut));
    for (int i = 0; i < 2; ++i) {
      for (;;) {
        auto v = reader.next();
        if (!v || !*v) break;
      }
      reader.feed(body.substr(cut));
      cut = body.size();
    }
  } else {
    base::Bytes record{std::string(body)};
    (void)bus::redis::read_stored_record(record);
    (void)bus::redis::deserialize_event("1-1", std::nullopt, record);
  }
}
