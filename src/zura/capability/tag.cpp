#include "zura/capability/tag.h"

#include "base/json_writer.h"
#include "base/text_quote.h"

namespace zav::zura {

std::optional<std::string_view> starts_with_reserved_prefix(std::string_view text) {
  for (std::string_view p : kReservedPrefixes) {
    if (text.starts_with(p)) return p;
  }
  return std::nullopt;
}

std::string CapabilityTagError::to_string() const {
  if (kind == CapabilityTagErrorKind::Empty) return "capability tag must be non-empty";
  std::string out = "tag ";
  base::append_quoted(out, tag);
  out += " starts with reserved prefix ";
  base::append_quoted(out, prefix);
  out += "; user code cannot emit reserved-prefix tags";
  return out;
}

Tag Tag::axis(TaxonomyAxis axis, std::string key) {
  return Tag(Form::Axis, axis, TagSeparator::Equals, std::move(key), {});
}

Tag Tag::axis_value(TaxonomyAxis axis, std::string key, std::string value, TagSeparator separator) {
  return Tag(Form::AxisValue, axis, separator, std::move(key), std::move(value));
}

Tag Tag::reserved(std::string prefix, std::string rest) {
  return Tag(Form::Reserved, TaxonomyAxis::Hardware, TagSeparator::Equals, std::move(prefix),
             std::move(rest));
}

Tag Tag::opaque(std::string text) {
  return Tag(Form::Opaque, TaxonomyAxis::Hardware, TagSeparator::Equals, std::move(text), {});
}

base::Result<Tag, CapabilityTagError> Tag::parse(std::string_view text) {
  if (text.empty()) return base::fail(CapabilityTagError{});
  if (auto p = starts_with_reserved_prefix(text))
    return reserved(std::string(*p), std::string(text.substr(p->size())));
  size_t dot = text.find('.');
  if (dot == std::string_view::npos) return opaque(std::string(text));
  auto axis = axis_from_name(text.substr(0, dot));
  if (!axis) return opaque(std::string(text));
  std::string_view rest = text.substr(dot + 1);
  size_t sep = rest.find_first_of("=:");
  if (sep == std::string_view::npos) return Tag::axis(*axis, std::string(rest));
  return axis_value(*axis, std::string(rest.substr(0, sep)), std::string(rest.substr(sep + 1)),
                    rest[sep] == '=' ? TagSeparator::Equals : TagSeparator::Colon);
}

base::Result<Tag, CapabilityTagError> Tag::parse_user(std::string_view text) {
  if (auto p = starts_with_reserved_prefix(text)) {
    return base::fail(CapabilityTagError{CapabilityTagErrorKind::ReservedPrefix, std::string(text),
                                         std::string(*p)});
  }
  return parse(text);
}

void Tag::append_to(std::string& out) const {
  switch (form_) {
    case Form::Axis:
      out += axis_name(axis_);
      out += '.';
      out += a_;
      return;
    case Form::AxisValue:
      out += axis_name(axis_);
      out += '.';
      out += a_;
      out += separator_char(sep_);
      out += b_;
      return;
    case Form::Reserved:
      out += a_;
      out += b_;
      return;
    case Form::Opaque:
      out += a_;
      return;
  }
}

std::string Tag::to_string() const {
  std::string out;
  out.reserve(text_size());
  append_to(out);
  return out;
}

size_t Tag::text_size() const noexcept {
  switch (form_) {
    case Form::Axis: return axis_name(axis_).size() + 1 + a_.size();
    case Form::AxisValue: return axis_name(axis_).size() + 2 + a_.size() + b_.size();
    case Form::Reserved: return a_.size() + b_.size();
    case Form::Opaque: return a_.size();
  }
  return 0;
}

void TagKey::append_to(std::string& out) const {
  out += axis_name(axis);
  out += '.';
  out += key;
}

std::string TagKey::to_string() const {
  std::string out;
  append_to(out);
  return out;
}

std::string TagKey::debug_string() const {
  std::string out = "TagKey { axis: ";
  out += axis_debug_name(axis);
  out += ", key: ";
  base::append_quoted(out, key);
  out += " }";
  return out;
}

void TagKey::write_json(base::json::Writer& w) const {
  w.begin_object();
  w.key("axis");
  w.string(axis_name(axis));
  w.key("key");
  w.string(key);
  w.end_object();
}

}  // namespace zav::zura
