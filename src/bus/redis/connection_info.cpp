#include "bus/redis/connection_info.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>

#include "base/text_utf8.h"

namespace zav::bus::redis {
namespace {

namespace urls = boost::urls;

base::Result<ConnectionInfo, UrlError> refuse(std::string_view m) {
  return base::fail(UrlError{std::string(m)});
}

bool valid_utf8(std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t len = base::utf8_decode(p + i, s.size() - i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// An optional sign, then ASCII digits fitting an i64.
std::optional<int64_t> parse_db(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  unsigned __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > static_cast<unsigned __int128>(INT64_MAX) + 1) return std::nullopt;
  }
  if (!neg && v > static_cast<unsigned __int128>(INT64_MAX)) return std::nullopt;
  return neg ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
}

// Percent-decodes `s`; '+' means a space when `form` (query values).
std::string percent_decode(std::string_view s, bool form) {
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int h = hexval(s[i + 1]);
      int l = hexval(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(form && c == '+' ? ' ' : c);
  }
  return out;
}

struct Query {
  std::optional<std::string> db, user, pass, protocol;
};

Query read_query(const urls::url_view& u) {
  Query q;
  if (!u.has_query()) return q;
  std::string_view text(u.encoded_query().data(), u.encoded_query().size());
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key = base::utf8_lossy(percent_decode(pair.substr(0, eq), true));
    std::string value =
        eq == std::string_view::npos ? std::string() : base::utf8_lossy(percent_decode(pair.substr(eq + 1), true));
    // Later parameters win.
    if (key == "db") q.db = std::move(value);
    else if (key == "user") q.user = std::move(value);
    else if (key == "pass") q.pass = std::move(value);
    else if (key == "protocol") q.protocol = std::move(value);
  }
  return q;
}

base::Result<int, UrlError> read_protocol(const Query& q) {
  if (!q.protocol) return 2;
  if (*q.protocol == "2" || *q.protocol == "resp2") return 2;
  if (*q.protocol == "3" || *q.protocol == "resp3") return 3;
  return base::fail(UrlError{"Invalid protocol version"});
}

}  // namespace

base::Result<ConnectionInfo, UrlError> parse_redis_url(std::string_view text) {
  auto parsed = urls::parse_uri(urls::string_view(text.data(), text.size()));
  if (!parsed) return refuse("Redis URL did not parse");
  const urls::url_view& u = *parsed;
  std::string scheme(u.scheme().data(), u.scheme().size());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  bool tcp = scheme == "redis" || scheme == "valkey" || scheme == "rediss" || scheme == "valkeys";
  bool sock = scheme == "redis+unix" || scheme == "valkey+unix" || scheme == "unix";
  if (!tcp && !sock) return refuse("Redis URL did not parse");

  ConnectionInfo info;
  if (tcp) {
    if (!u.has_authority() || u.encoded_host().empty()) return refuse("Missing hostname");
    TcpAddress addr;
    switch (u.host_type()) {
      case urls::host_type::ipv4:
        if (u.host_ipv4_address().is_unspecified())
          return refuse("Cannot connect to a wildcard address (0.0.0.0 or ::)");
        addr.host = u.host_ipv4_address().to_string();
        break;
      case urls::host_type::ipv6:
        if (u.host_ipv6_address().is_unspecified())
          return refuse("Cannot connect to a wildcard address (0.0.0.0 or ::)");
        addr.host = u.host_ipv6_address().to_string();
        break;
      case urls::host_type::name:
        addr.host = percent_decode(std::string_view(u.encoded_host().data(), u.encoded_host().size()), false);
        break;
      default:
        return refuse("Redis URL did not parse");
    }
    if (u.has_port() && !u.port().empty()) {
      std::string_view p(u.port().data(), u.port().size());
      uint32_t v = 0;
      for (char c : p) {
        v = v * 10 + static_cast<uint32_t>(c - '0');
        if (v > 65535) return refuse("Redis URL did not parse");
      }
      addr.port = static_cast<uint16_t>(v);
    }
    if (scheme == "rediss" || scheme == "valkeys") return refuse(kTlsUnavailable);
    std::string_view path(u.encoded_path().data(), u.encoded_path().size());
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (!path.empty()) {
      auto db = parse_db(path);
      if (!db) return refuse("Invalid database number");
      info.db = *db;
    }
    if (u.has_userinfo()) {
      std::string user = percent_decode(std::string_view(u.encoded_user().data(), u.encoded_user().size()), false);
      if (!valid_utf8(user)) return refuse("Username is not valid UTF-8 string");
      if (!user.empty()) info.username = std::move(user);
      if (u.has_password()) {
        std::string pass =
            percent_decode(std::string_view(u.encoded_password().data(), u.encoded_password().size()), false);
        if (!valid_utf8(pass)) return refuse("Password is not valid UTF-8 string");
        if (!pass.empty()) info.password = std::move(pass);
      }
    }
    info.address = std::move(addr);
  } else {
    std::string_view host(u.encoded_host().data(), u.encoded_host().size());
    bool host_ok = !u.has_authority() || host.empty() || host == "localhost";
    std::string_view path(u.encoded_path().data(), u.encoded_path().size());
    if (!host_ok || path.empty() || path.front() != '/') return refuse("Missing path");
    info.address = UnixAddress{percent_decode(path, false)};
    Query q = read_query(u);
    if (q.db) {
      auto db = parse_db(*q.db);
      if (!db) return refuse("Invalid database number");
      info.db = *db;
    }
    if (q.user && !q.user->empty()) info.username = q.user;
    if (q.pass && !q.pass->empty()) info.password = q.pass;
  }
  auto proto = read_protocol(read_query(u));
  if (!proto) return base::fail(std::move(proto.error()));
  info.protocol = *proto;
  return info;
}

}  // namespace zav::bus::redis
