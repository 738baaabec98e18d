// The JSON the C interface reads from its host: the first byte picks the
// reader, the rest is the text (cut at its first NUL, as a C string is).
#include <string>

#include "ffi/bus_config.h"
#include "fuzz.h"
#include "zav/zav.h"

ZAV_FUZZ_TARGET(c_interface) {
  using namespace zav;
  if (in.empty()) return;
  const std::string text(fuzz::text(in.subspan(1)).substr(0, fuzz::text(in.subspan(1)).find('\0')));
  char* out = nullptr;
  size_t len = 0;
  auto drop = [&](int32_t rc) {
    if (rc == 0) zav_free_string(out);
    out = nullptr;
  };
  switch (in[0] % 6) {
    case 0:
      (void)ffi::read_bus_config(text);
      break;
    case 1:
      (void)zav_predicate_evaluate(text.c_str(), "[\"software.os\"]", "{\"k\":\"v\"}");
      break;
    case 2: {
      int holds = 0;
      drop(zav_predicate_evaluate_with_trace(text.c_str(), "[]", "{}", &holds, &out, &len));
      break;
    }
    case 3:
      drop(zav_predicate_redact_metadata_keys(text.c_str(), "[\"k\"]", &out, &len));
      drop(zav_predicate_redact_trace_metadata_keys(text.c_str(), "[\"k\"]", &out, &len));
      break;
    case 4:
      drop(zav_validate_capabilities(text.c_str(), &out, &len));
      break;
    case 5:
      drop(zav_predicate_aggregate_debug_report(
          R"({"nodes":[{"kind":"metadata_exists","key":"k"}],"root_idx":0})", text.c_str(), &out, &len));
      break;
  }
}
