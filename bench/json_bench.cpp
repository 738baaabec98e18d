// JSON on the event path: parsing an event of about 1 KiB and writing it back
// compact with sorted keys, beside a floor that only copies the text and looks
// at every byte once.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <string>

#include "base/json_reader.h"
#include "base/json_record.h"
#include "base/json_writer.h"
#include "versus.h"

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

// Two more events of about 1 KiB: one mostly text (a log record with
// escapes and non-ASCII), one mostly numbers (a metrics sample).
const std::string& text_event() {
  static const std::string text = [] {
    std::string s = R"({"kind":"log.line","origin":"0x00000000cafef00d","seq":99172,"level":"warn",)"
                    R"("logger":"zav.router.batch","thread":"rt-worker-3","message":)"
                    R"("retransmit queue above \"high\" mark: 812 of 1024 slots; \u00e9chantillon \u2192 )"
                    R"(d\u00e9bit r\u00e9duit\nnext check in 250 ms\tpeer=node-17",)"
                    R"("context":{"path":"/var/lib/zav/peers/node-17/state.json","user":"svc-zav",)"
                    R"("host":"edge-eu-west-04.example.internal","build":"2026.12.1-rc3+g7f3a9c2"},)"
                    R"("lines":[)";
    for (int i = 0; i < 6; ++i) {
      if (i) s += ",";
      s += R"("  at zav::zura::Router::flush_batch (router.cpp:)" + std::to_string(120 + 7 * i) +
           R"() \u2014 frame )" + std::to_string(i) + R"(")";
    }
    s += R"(],"tags":["router","backpressure","r\u00e9seau","\ud83d\ude80 launch"]})";
    return s;
  }();
  return text;
}

const std::string& number_event() {
  static const std::string text = [] {
    std::string s = R"({"kind":"metrics.sample","seq":4412901,"ts_ns":1718000000987654321,"values":[)";
    for (int i = 0; i < 48; ++i) {
      if (i) s += ",";
      s += std::to_string(i * 13.0625 - 101.5) + (i % 3 ? "" : "e-3");
    }
    s += R"(],"counts":[)";
    for (int i = 0; i < 24; ++i) {
      if (i) s += ",";
      s += std::to_string(uint64_t{1} << (i * 2 + 7));
    }
    s += R"(],"deltas":[-1,-17,-300,-65536,-9223372036854775808,18446744073709551615,0,-0.0]})";
    return s;
  }();
  return text;
}

const std::string& document(int64_t which) {
  switch (which) {
    case 1: return text_event();
    case 2: return number_event();
    default: return event_text();
  }
}

// The same parse beside the peer a user would reach for, building its
// document tree from the same text: once with its defaults, once held to
// what ours guarantees (UTF-8 checked, floats read exactly). Argument: the
// event above (0), the text event (1), the number event (2).
template <unsigned PeerFlags>
void BM_Json_ParseVsPeer(benchmark::State& state) {
  const std::string& text = document(state.range(0));
  state.counters["bytes"] = static_cast<double>(text.size());
  bench::Versus v(state, "peer", 32);
  for (auto _ : state) {
    v.ours([&] {
      auto doc = parse(text);
      benchmark::DoNotOptimize(doc);
    });
    v.other([&] {
      rapidjson::Document doc;
      doc.Parse<PeerFlags>(text.data(), text.size());
      benchmark::DoNotOptimize(doc);
    });
  }
  v.report(static_cast<double>(text.size()), true);
}
BENCHMARK(BM_Json_ParseVsPeer<rapidjson::kParseDefaultFlags>)
    ->Name("BM_Json_ParseVsPeer/defaults")
    ->DenseRange(0, 2)
    ->UseManualTime();
BENCHMARK(BM_Json_ParseVsPeer<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag>)
    ->Name("BM_Json_ParseVsPeer/same_guarantees")
    ->DenseRange(0, 2)
    ->UseManualTime();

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
