// Base64, hex and the compact codec's primitive readers.
#include "base/base64.h"
#include "base/compact_reader.h"
#include "base/hex.h"
#include "fuzz.h"

ZAV_FUZZ_TARGET(base_codecs) {
  using namespace zav;
  if (in.empty()) return;
  const uint8_t mode = in[0];
  auto rest = in.subspan(1);
  switch (mode % 4) {
    case 0: {
      if (auto d = base::base64::decode(fuzz::text(rest))) {
        auto back = base::base64::decode(base::base64::encode(*d));
        fuzz::require(back && *back == *d);
      }
      (void)base::base64::decode_url(fuzz::text(rest));
      break;
    }
    case 1: {
      if (auto d = base::hex::decode(fuzz::text(rest))) {
        auto back = base::hex::decode(base::hex::encode(*d));
        fuzz::require(back && *back == *d);
      }
      break;
    }
    default: {
      // Each input byte picks the next primitive to read.
      base::compact::Reader r(rest);
      for (size_t i = 1; i < in.size() && r.remaining() > 0; ++i) {
        bool ok = true;
        switch (in[i] % 12) {
          case 0: ok = r.u8().has_value(); break;
          case 1: ok = r.u16().has_value(); break;
          case 2: ok = r.u32().has_value(); break;
          case 3: ok = r.u64().has_value(); break;
          case 4: ok = r.i32().has_value(); break;
          case 5: ok = r.i64().has_value(); break;
          case 6: ok = r.f32().has_value(); break;
          case 7: ok = r.f64().has_value(); break;
          case 8: ok = r.boolean().has_value(); break;
          case 9: ok = r.str().has_value(); break;
          case 10: ok = r.bytes().has_value(); break;
          default: ok = r.fixed<16>().has_value(); break;
        }
        if (!ok) break;
      }
      (void)r.finish();
    }
  }
}
