// JSON on the event path: parsing an event of about 1 KiB and writing it back
// compact with sorted keys, beside a floor that only copies the text and looks
// at every byte once.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json_reader.h"
#include "base/json_record.h"
#include "base/json_writer.h"

namespace zav::base::json {
namespace {

const std::string& event_text() {
  static const std::string text = [] {
    std::string s =
        R"({"kind":"sensor.reading","origin":"0x00000000deadbeef","seq":184467,"ts_ns":1718000000123456789,)"
        R"("tags":["hardware","gpu","region:eu-west","tier:gold"],"labels":{"zone":"a1","rack":"r17","host":"node-042"},)"
        R"("payload":{"temperature":71.25,"fan_rpm":2400,"throttled":false,"errors":[],"note":"steady \u00e9tat",)"
        R"("samples":[0.5,0.75,1.0,1.25,1.5,1.75,2.0,2.25,2.5,2.75,3.0,3.25],)"
        R"("limits":{"max":95,"min":-10,"warn":85},"history":[)";
    for (int i = 0; i < 8; ++i) {
      if (i) s += ",";
      s += R"({"t":)" + std::to_string(1718000000 + i) + R"(,"v":)" + std::to_string(60 + i) +
           R"(,"ok":true,"src":"probe-)" + std::to_string(i) + R"("})";
    }
    s += R"(]},"trace":{"span":"7f3a9c2e11b04d5a","parent":null,"sampled":true}})";
    return s;
  }();
  return text;
}

void BM_Json_CopyAndScanFloor(benchmark::State& state) {
  const std::string& text = event_text();
  for (auto _ : state) {
    std::string copy = text;
    size_t quotes = 0;
    for (char c : copy) quotes += c == '"';
    benchmark::DoNotOptimize(quotes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Json_CopyAndScanFloor);

void BM_Json_Parse(benchmark::State& state) {
  const std::string& text = event_text();
  for (auto _ : state) {
    auto v = parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Json_Parse);

void BM_Json_WriteCompactSorted(benchmark::State& state) {
  const std::string& text = event_text();
  Value v = *parse(text);
  for (auto _ : state) {
    std::string out = to_string(v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Json_WriteCompactSorted);

void BM_Json_ParseAndWrite(benchmark::State& state) {
  const std::string& text = event_text();
  for (auto _ : state) {
    std::string out = to_string(*parse(text));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Json_ParseAndWrite);

struct Trace {
  std::string span;
  std::optional<std::string> parent;
  bool sampled = false;
  static constexpr auto json_record() {
    return record<Trace>("struct Trace", field("span", &Trace::span), opt("parent", &Trace::parent),
                         field("sampled", &Trace::sampled));
  }
};

struct Event {
  std::string kind;
  std::string origin;
  uint64_t seq = 0;
  uint64_t ts_ns = 0;
  std::vector<std::string> tags;
  Value payload;
  Trace trace;
  static constexpr auto json_record() {
    return record<Event>("struct Event", field("kind", &Event::kind), field("origin", &Event::origin),
                         field("seq", &Event::seq), field("ts_ns", &Event::ts_ns),
                         field("tags", &Event::tags), field("payload", &Event::payload),
                         field("trace", &Event::trace));
  }
};

void BM_Json_DecodeRecord(benchmark::State& state) {
  const std::string& text = event_text();
  for (auto _ : state) {
    auto e = decode<Event>(text);
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Json_DecodeRecord);

}  // namespace
}  // namespace zav::base::json
