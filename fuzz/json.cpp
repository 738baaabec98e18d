// The JSON reader: generic values, then the writer's form read back.
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "fuzz.h"

ZAV_FUZZ_TARGET(json) {
  using namespace zav;
  auto v = base::json::parse(fuzz::text(in));
  if (!v) return;
  auto again = base::json::parse(base::json::to_string(*v));
  fuzz::require(again.has_value());
}
