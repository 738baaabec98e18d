#include "payments/flow/guarded_http.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/url/parse.hpp>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace zav::payments {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

HttpError refusal(std::string text) {
  HttpError e;
  e.transport.text = text;
  e.transport.policy_refusal = true;
  e.transport.causes.push_back(TransportCause{std::move(text), false, true});
  return e;
}

HttpError transport(std::string text) {
  HttpError e;
  e.transport.text = std::move(text);
  return e;
}

// What the curl callbacks see of one exchange.
struct Exchange {
  DestinationPolicy policy;
  size_t cap = 0;
  HttpResponse response;
  bool too_large = false;
  std::optional<std::string> refused;  // the connect the policy refused
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    x->response.headers.clear();  // a new head (after 100 Continue)
    return size * n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name(line.substr(0, colon));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string value = trim(line.substr(colon + 1));
  if (name == "content-length") {
    uint64_t declared = 0;
    bool digits = !value.empty();
    for (char c : value) {
      if (c < '0' || c > '9' || declared > UINT64_MAX / 10) {
        digits = false;
        break;
      }
      declared = declared * 10 + static_cast<uint64_t>(c - '0');
    }
    if (digits && declared > x->cap) {
      x->too_large = true;
      return 0;
    }
  }
  x->response.headers.emplace_back(std::move(name), std::move(value));
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t len = size * n;
  if (x->response.body.size() > x->cap || len > x->cap - x->response.body.size()) {
    x->too_large = true;
    return 0;
  }
  x->response.body.append(data, len);
  return len;
}

std::optional<IpAddress> address_of(const ::sockaddr* sa) {
  IpAddress a;
  if (sa->sa_family == AF_INET) {
    std::memcpy(a.bytes.data(), &reinterpret_cast<const ::sockaddr_in*>(sa)->sin_addr, 4);
    return a;
  }
  if (sa->sa_family == AF_INET6) {
    a.v4 = false;
    std::memcpy(a.bytes.data(), &reinterpret_cast<const ::sockaddr_in6*>(sa)->sin6_addr, 16);
    return a;
  }
  return std::nullopt;
}

// Every connect is admitted again here: an address curl reached by any
// road (a literal, a fallback, its own resolver) gets no socket unless the
// policy admits it.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* x = static_cast<Exchange*>(user);
  auto ip = address_of(&addr->addr);
  if (!ip || !admits(x->policy, *ip)) {
    x->refused = fmt::format("destination policy ({}) refuses the address `{}`", description(x->policy),
                             ip ? ip->to_string() : std::string("?"));
    return CURL_SOCKET_BAD;
  }
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

base::Result<HttpResponse, HttpError> perform(const GuardedHttpConfig& cfg, const HttpRequest& req, size_t cap,
                                              const std::string& pin) {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return base::fail(transport("http client build: curl_easy_init failed"));
  CURL* c = curl.get();
  Exchange x{cfg.policy, cap, {}, false, std::nullopt};
  std::unique_ptr<curl_slist, SlistDeleter> resolve;
  if (!pin.empty()) resolve.reset(curl_slist_append(nullptr, pin.c_str()));
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : req.headers) {
    // "name;" is how curl sends a header whose value is empty.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return base::fail(transport("http request: header refused"));
    (void)headers.release();
    headers.reset(next);
  }
  std::string roots(builtin_root_pem());
  roots += cfg.extra_roots_pem_for_tests;
  curl_blob blob{roots.data(), roots.size(), CURL_BLOB_NOCOPY};

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &x);
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(cfg.total_timeout_ms));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(cfg.connect_timeout_ms));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  if (cfg.policy != DestinationPolicy::Unrestricted) {
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  }
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (req.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
  }
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());

  const CURLcode rc = curl_easy_perform(c);
  if (x.too_large) {
    HttpError e;
    e.too_large_cap = cap;
    return base::fail(std::move(e));
  }
  if (rc != CURLE_OK && x.refused) return base::fail(refusal(*x.refused));
  if (rc != CURLE_OK) {
    HttpError e = transport(fmt::format("http request: {}", curl_easy_strerror(rc)));
    e.transport.timeout = rc == CURLE_OPERATION_TIMEDOUT;
    e.transport.connect_failed = rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST;
    e.transport.while_sending = rc == CURLE_SEND_ERROR;
    return base::fail(std::move(e));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  x.response.status = static_cast<uint16_t>(status);
  return std::move(x.response);
}

}  // namespace

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::string HttpError::to_string() const {
  if (too_large_cap) return fmt::format("response body exceeded the {}-byte cap", *too_large_cap);
  return transport.text;
}

rt::Task<base::Result<HttpResponse, HttpError>> GuardedHttpClient::send(HttpRequest request, size_t cap) const {
  auto url = boost::urls::parse_uri(request.url);
  if (!url) co_return base::fail(transport(fmt::format("http request: {}", url.error().message())));
  if (auto ok = check_url_destination(request.url, config_.policy); !ok)
    co_return base::fail(refusal(std::move(ok.error().message)));
  std::string pin;
  const std::string host = url->host();
  if (url->host_type() == boost::urls::host_type::name && !host.empty()) {
    GuardedResolver resolver(config_.policy);
    auto task = resolver.resolve(host);
    auto addrs = co_await std::move(task);
    if (!addrs) co_return base::fail(refusal(std::move(addrs.error().message)));
    std::string port = url->has_port() ? std::string(url->port()) : (url->scheme() == "https" ? "443" : "80");
    pin = host + ":" + port + ":";
    for (size_t i = 0; i < addrs->size(); ++i) {
      if (i) pin += ",";
      const IpAddress& a = (*addrs)[i];
      pin += a.v4 ? a.to_string() : "[" + a.to_string() + "]";
    }
  }
  auto ex = co_await rt::this_task::executor;
  auto job = rt::spawn_blocking(ex, [cfg = config_, request = std::move(request), cap, pin] {
    return perform(cfg, request, cap, pin);
  });
  auto done = co_await job.join();
  if (!done) co_return base::fail(transport(done.error().to_string()));
  co_return std::move(*done);
}

}  // namespace zav::payments
