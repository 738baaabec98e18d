#include "base/prometheus.h"

#include <charconv>
#include <cmath>

#include "base/error.h"

namespace zav::base {
namespace {

std::string_view type_name(MetricType t) {
  switch (t) {
    case MetricType::counter: return "counter";
    case MetricType::gauge: return "gauge";
    case MetricType::histogram: return "histogram";
    case MetricType::untyped: return "untyped";
  }
  return "untyped";
}

template <class T>
void append_number(std::string& out, T v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

void append_escaped_label_value(std::string& out, std::string_view value, LabelEscape mode) {
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r':
        if (mode == LabelEscape::with_carriage_return) out += "\\r";
        else out += c;
        break;
      default: out += c;
    }
  }
}

std::string escape_label_value(std::string_view value, LabelEscape mode) {
  std::string out;
  out.reserve(value.size());
  append_escaped_label_value(out, value, mode);
  return out;
}

void append_prometheus_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    append_number(out, v);
  }
}

PrometheusWriter::PrometheusWriter(std::size_t reserve, LabelEscape escape) : escape_(escape) {
  out_.reserve(reserve);
}

void PrometheusWriter::help(std::string_view name, std::string_view text) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  for (char c : text) {
    if (c == '\\') out_ += "\\\\";
    else if (c == '\n') out_ += "\\n";
    else out_ += c;
  }
  out_ += '\n';
}

void PrometheusWriter::type(std::string_view name, MetricType t) {
  out_ += "# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type_name(t);
  out_ += '\n';
}

void PrometheusWriter::family(std::string_view name, std::string_view help_text, MetricType t) {
  help(name, help_text);
  type(name, t);
}

void PrometheusWriter::sample_text(std::string_view name, std::initializer_list<Label> labels,
                                   std::string_view value) {
  begin_sample(name, {}, labels);
  out_ += value;
  out_ += '\n';
}

void PrometheusWriter::histogram(std::string_view name, std::initializer_list<Label> labels,
                                 std::span<const double> bounds, std::span<const uint64_t> counts,
                                 double sum) {
  if (counts.size() != bounds.size() + 1) {
    fatal("PrometheusWriter::histogram: counts must have one entry more than bounds");
  }
  uint64_t total = 0;
  std::string le;
  for (std::size_t i = 0; i <= bounds.size(); ++i) {
    total = counts[i] > UINT64_MAX - total ? UINT64_MAX : total + counts[i];
    le.clear();
    if (i < bounds.size()) append_prometheus_float(le, bounds[i]);
    else le = "+Inf";
    Label extra{"le", le};
    begin_sample(name, "_bucket", labels, &extra);
    append_u64(total);
    out_ += '\n';
  }
  begin_sample(name, "_sum", labels);
  append_prometheus_float(out_, sum);
  out_ += '\n';
  begin_sample(name, "_count", labels);
  append_u64(total);
  out_ += '\n';
}

void PrometheusWriter::begin_sample(std::string_view name, std::string_view suffix,
                                    std::span<const Label> labels, const Label* extra) {
  out_ += name;
  out_ += suffix;
  if (!labels.empty() || extra) {
    out_ += '{';
    bool first = true;
    auto put = [&](const Label& l) {
      if (!first) out_ += ',';
      first = false;
      out_ += l.name;
      out_ += "=\"";
      append_escaped_label_value(out_, l.value, escape_);
      out_ += '"';
    };
    for (const Label& l : labels) put(l);
    if (extra) put(*extra);
    out_ += '}';
  }
  out_ += ' ';
}

void PrometheusWriter::append_u64(uint64_t v) { append_number(out_, v); }
void PrometheusWriter::append_i64(int64_t v) { append_number(out_, v); }

}  // namespace zav::base
