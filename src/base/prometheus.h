// PrometheusWriter: builds a text in the Prometheus exposition format.
//
// Every line ends with a line feed. A sample line is the name, the label set
// in braces when there are labels (`name="value"`, comma-separated, values
// escaped), one space and the value. Callers own the order of families and
// samples; the writer checks nothing about names.
//
// Not thread-safe; one writer per text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace zav::base {

enum class MetricType { counter, gauge, histogram, untyped };

// How label values are escaped. Both turn `\` into `\\`, `"` into `\"` and
// a line feed into `\n`, which is what the format requires; some texts also
// write a carriage return as `\r`. Every other byte is copied unchanged.
enum class LabelEscape { standard, with_carriage_return };

struct Label {
  std::string_view name;
  std::string_view value;
};

void append_escaped_label_value(std::string& out, std::string_view value,
                                LabelEscape mode = LabelEscape::standard);
[[nodiscard]] std::string escape_label_value(std::string_view value,
                                             LabelEscape mode = LabelEscape::standard);

// Shortest text that reads back as the same double; "+Inf", "-Inf", "NaN".
void append_prometheus_float(std::string& out, double v);

class PrometheusWriter {
 public:
  explicit PrometheusWriter(std::size_t reserve = 2048, LabelEscape escape = LabelEscape::standard);

  // "# HELP name text"; `\` and line feeds in the text are escaped.
  void help(std::string_view name, std::string_view text);
  // "# TYPE name type".
  void type(std::string_view name, MetricType t);
  // Both lines, HELP first.
  void family(std::string_view name, std::string_view help_text, MetricType t);

  // A sample with a number: integers in decimal, floating point as
  // `append_prometheus_float`, bool as 1 or 0.
  template <class T>
    requires std::is_arithmetic_v<T>
  void sample(std::string_view name, std::initializer_list<Label> labels, T value) {
    begin_sample(name, {}, labels);
    if constexpr (std::is_floating_point_v<T>) {
      append_prometheus_float(out_, static_cast<double>(value));
    } else if constexpr (std::is_signed_v<T>) {
      append_i64(static_cast<int64_t>(value));
    } else {
      append_u64(static_cast<uint64_t>(value));
    }
    out_ += '\n';
  }

  // A sample whose value the caller has already formatted.
  void sample_text(std::string_view name, std::initializer_list<Label> labels,
                   std::string_view value);

  // The samples of one histogram: `<name>_bucket` per bound with `le` added
  // after `labels`, cumulative counts and a final `le="+Inf"`, then
  // `<name>_sum` and `<name>_count`. `counts` holds one count per bucket,
  // not cumulative: `bounds.size()` of them for the ascending bounds and a
  // last one for everything above; the totals saturate.
  void histogram(std::string_view name, std::initializer_list<Label> labels,
                 std::span<const double> bounds, std::span<const uint64_t> counts, double sum);

  const std::string& text() const& { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  void begin_sample(std::string_view name, std::string_view suffix,
                    std::span<const Label> labels, const Label* extra = nullptr);
  void append_u64(uint64_t v);
  void append_i64(int64_t v);

  std::string out_;
  LabelEscape escape_;
};

}  // namespace zav::base
