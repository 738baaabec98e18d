#include "zura/channel/channel_name.h"

#include "base/text_utf8.h"

namespace zav::zura {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

std::unexpected<ChannelError> refuse(ChannelErrorKind kind, std::string message) {
  return base::fail(ChannelError{kind, std::move(message)});
}

std::unexpected<ChannelError> bad_format(std::string_view why) {
  return refuse(ChannelErrorKind::InvalidFormat,
                "invalid channel name format: " + std::string(why));
}

bool allowed(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '/' ||
         c == '_';
}

}  // namespace

ChannelError channel_already_exists(std::string_view name) {
  return {ChannelErrorKind::AlreadyExists, "channel '" + std::string(name) + "' already exists"};
}

base::Result<ChannelName, ChannelError> ChannelName::create(std::string_view text) {
  if (text.empty()) return refuse(ChannelErrorKind::Empty, "channel name is empty");
  if (text.size() > kMaxLength)
    return refuse(ChannelErrorKind::TooLong, "channel name too long (" +
                                                 std::to_string(text.size()) + " > " +
                                                 std::to_string(kMaxLength) + ")");
  if (text.front() == '/' || text.back() == '/')
    return bad_format("must not start or end with '/'");
  if (text.find("//") != std::string_view::npos) return bad_format("must not contain '//'");

  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    size_t len = base::utf8_decode(p + i, text.size() - i, c);
    // Bytes that are not UTF-8 are reported as the replacement character.
    if (len == 0) {
      c = kReplacement;
      len = 1;
    }
    if (c >= 'A' && c <= 'Z') {
      std::string why = "uppercase character '";
      why.push_back(static_cast<char>(c));
      why.append("' not allowed \u2014 channel names are lowercase only");
      return bad_format(why);
    }
    if (!allowed(c)) {
      std::string shown;
      base::append_utf8(shown, c);
      return refuse(ChannelErrorKind::InvalidChar,
                    "invalid character '" + shown + "' in channel name");
    }
    i += len;
  }

  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const auto segment = text.substr(start, end - start);
    if (segment == "." || segment == "..")
      return bad_format("segment \"" + std::string(segment) + "\" is reserved");
    start = end + 1;
  }
  return ChannelName(std::make_shared<const std::string>(text));
}

}  // namespace zav::zura
