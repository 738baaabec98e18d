// Channels of the blocking mesh class.
//
// register_channel only fills the mesh's own registry, which the node reads
// (unless the mesh is permissive) when it answers a subscribe or starts a
// publish; it works before start and after shutdown alike. The membership
// requests and publish wait on the network with the interpreter lock let go,
// so runtime workers and the blocking pool's Python callbacks are never held
// up behind them; they keep their borrow, so a shutdown meanwhile is refused.
#include "zura_channels.h"

#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text_quote.h"
#include "bus/blocking.h"
#include "convert.h"
#include "exceptions.h"
#include "rt/runtime.h"
#include "zura/channel/channel_config.h"
#include "zura/channel/channel_config_registry.h"
#include "zura/channel/channel_id.h"
#include "zura/channel/channel_name.h"
#include "zura/identity/entity_id.h"
#include "zura/identity/permission_token.h"
#include "zura/identity/token_wire.h"
#include "zura_caps.h"
#include "zura_streams.h"
#include "zura/node/zura_node.h"

namespace zav::python {

using bus::AdapterError;
using bus::AdapterErrorKind;

namespace {

constexpr std::string_view kRejectedPrefix = "membership request rejected: ";
static_assert(kRejectedPrefix.size() == 29);
constexpr uint32_t kDefaultMaxInflight = 32;

[[noreturn]] void raise_channel(std::string_view message) { raise(exc::ChannelError.get(), message); }

bool to_bool(py::handle value, const char* argument) {
  if (!PyBool_Check(value.ptr())) raise_not_instance(value, "bool", argument);
  return value.ptr() == Py_True;
}

void require_dict(py::handle value, const char* argument) {
  if (!PyDict_Check(value.ptr())) raise_not_instance(value, "dict", argument);
}

zura::ChannelName channel_name(std::string_view text) {
  auto name = zura::ChannelName::create(text);
  if (!name) raise_channel("channel: invalid name: " + name.error().to_string());
  return std::move(*name);
}

zura::ChannelVisibility parse_visibility(std::string_view text) {
  if (auto v = zura::parse_channel_visibility(text)) return *v;
  raise_channel("channel: invalid visibility " + base::quoted_form(text) +
                " (expected subnet-local | parent-visible | exported | global)");
}

// Length of the UTF-8 sequence ending at `end` when it encodes a character
// with the White_Space property, else 0. `at_start` reads forwards instead.
size_t whitespace_at(std::string_view s, bool at_start) {
  if (s.empty()) return 0;
  auto decode = [](std::string_view seq) -> char32_t {
    auto b = [&](size_t i) { return static_cast<unsigned char>(seq[i]); };
    if (seq.size() == 1) return b(0);
    if (seq.size() == 2) return ((b(0) & 0x1FU) << 6) | (b(1) & 0x3FU);
    return ((b(0) & 0x0FU) << 12) | ((b(1) & 0x3FU) << 6) | (b(2) & 0x3FU);
  };
  auto is_space = [](char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
  };
  // White space is at most three bytes long in UTF-8.
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::string_view seq = at_start ? s.substr(0, len) : s.substr(s.size() - len);
    const auto lead = static_cast<unsigned char>(seq[0]);
    const size_t expected = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : 0;
    if (expected != len) continue;
    return is_space(decode(seq)) ? len : 0;
  }
  return 0;
}

std::string_view trim_whitespace(std::string_view s) {
  while (size_t n = whitespace_at(s, true)) s.remove_prefix(n);
  while (size_t n = whitespace_at(s, false)) s.remove_suffix(n);
  return s;
}

// The channel failure of a node call as the exception to raise.
[[noreturn]] void raise_channel_failure(AdapterError error) { raise_instance(adapter_to_channel_pyerr(std::move(error))); }

// The outcome of a node call run with the lock let go.
template <class T>
T finish(base::Result<base::Result<T, AdapterError>, rt::BlockOnError> r) {
  if (!r) raise_channel_failure(bus::detail::blocking_error(r.error()));
  if (!*r) raise_channel_failure(std::move(r->error()));
  if constexpr (!std::is_void_v<T>) return std::move(**r);
}

void register_channel(const PyZavZura& self, py::handle name_arg, py::handle visibility_arg,
                      py::handle reliable_arg, py::handle require_token_arg, py::handle token_roots_arg,
                      py::handle priority_arg, py::handle max_rate_arg, py::handle publish_caps_arg,
                      py::handle subscribe_caps_arg) {
  auto guard = self.borrow();
  auto given = [](py::handle v) { return !v.is_none(); };
  std::string_view name_text = to_str(name_arg, "name");
  std::optional<std::string_view> visibility;
  if (given(visibility_arg)) visibility = to_str(visibility_arg, "visibility");
  std::optional<bool> reliable;
  if (given(reliable_arg)) reliable = to_bool(reliable_arg, "reliable");
  std::optional<bool> require_token;
  if (given(require_token_arg)) require_token = to_bool(require_token_arg, "require_token");
  std::optional<std::vector<base::Bytes>> roots;
  if (given(token_roots_arg)) roots = to_byte_strings(token_roots_arg, "token_roots");
  std::optional<uint8_t> priority;
  if (given(priority_arg)) priority = to_int<uint8_t>(priority_arg, "priority");
  std::optional<uint32_t> max_rate;
  if (given(max_rate_arg)) max_rate = to_int<uint32_t>(max_rate_arg, "max_rate_pps");
  if (given(publish_caps_arg)) require_dict(publish_caps_arg, "publish_caps");
  if (given(subscribe_caps_arg)) require_dict(subscribe_caps_arg, "subscribe_caps");

  zura::ChannelConfig config{zura::ChannelId(channel_name(name_text))};
  if (visibility) config.visibility = parse_visibility(*visibility);
  if (reliable) config.reliable = *reliable;
  if (require_token) config.require_token = *require_token;
  if (roots) {
    for (const base::Bytes& root : *roots) {
      if (root.size() != zura::EntityId::kSize)
        raise_channel(fmt::format("channel: token_roots entry must be 32 bytes, got {}", root.size()));
    }
    for (const base::Bytes& root : *roots)
      config.token_roots.emplace_back(std::span<const uint8_t, zura::EntityId::kSize>(root.data(), root.size()));
    // A root list, even an empty one, means the channel is token-gated.
    config.require_token = true;
  }
  if (priority) config.priority = *priority;
  if (max_rate) config.max_rate_pps = *max_rate;
  if (given(publish_caps_arg)) config.publish_caps = capability_filter_from_py(publish_caps_arg);
  if (given(subscribe_caps_arg)) config.subscribe_caps = capability_filter_from_py(subscribe_caps_arg);
  self.channel_configs()->insert(std::move(config));
}

void request_membership(const PyZavZura& self, py::handle publisher_arg, py::handle channel_arg,
                        std::optional<py::handle> token_arg, bool subscribe) {
  auto guard = self.borrow();
  MembershipArgs args = membership_args(publisher_arg, channel_arg, token_arg);
  std::shared_ptr<zura::ZuraNode> node = self.node();
  MembershipRequest request = args.request(subscribe);
  std::shared_ptr<rt::Runtime> runtime = self.runtime();
  finish<void>(run_unlocked(runtime, run_membership(node, std::move(request))));
}

py::dict publish(const PyZavZura& self, py::handle channel_arg, py::handle payload_arg, py::handle reliability_arg,
                 py::handle on_failure_arg, py::handle max_inflight_arg) {
  auto guard = self.borrow();
  PublishArgs args = publish_args(channel_arg, payload_arg, reliability_arg, on_failure_arg, max_inflight_arg);
  std::shared_ptr<zura::ZuraNode> node = self.node();
  PublishRequest request = args.request();
  std::shared_ptr<rt::Runtime> runtime = self.runtime();
  return publish_report_to_pydict(finish<zura::PublishReport>(
      run_unlocked(runtime, node->publish(std::move(request.config), std::move(request.payload)))));
}

constexpr const char* kRegisterChannelDoc =
    "register_channel($self, name, *, visibility=None, reliable=None, require_token=None, token_roots=None, "
    "priority=None, max_rate_pps=None, publish_caps=None, subscribe_caps=None)\n"
    "--\n"
    "\n"
    "Register a channel on this node, the channel's publisher.\n"
    "\n"
    "Subscribers must pass the publisher-side access rules built from this\n"
    "configuration before they join the channel's roster. Registering a\n"
    "name again replaces its whole configuration. Unless the mesh was built\n"
    "with `permissive_channels=True`, a channel must be registered before\n"
    "other nodes can subscribe to it.\n"
    "\n"
    "Args:\n"
    "    name: The canonical channel name (the text, not its hash)\n"
    "    visibility: \"subnet-local\", \"parent-visible\", \"exported\" or\n"
    "        \"global\" (default)\n"
    "    reliable: Default reliability of streams on the channel (default False)\n"
    "    require_token: Whether publishing or subscribing needs a valid token\n"
    "        chain (default False)\n"
    "    token_roots: Entity ids (32 bytes each) whose signature may root a\n"
    "        presented token chain; giving them requires a token\n"
    "    priority: Channel priority 0..255, 0 the lowest (default 0)\n"
    "    max_rate_pps: Rate cap in packets per second (default none)\n"
    "    publish_caps: Capability filter dict a publisher must match\n"
    "    subscribe_caps: Capability filter dict a subscriber must match\n"
    "\n"
    "Raises:\n"
    "    ChannelError: an invalid name or visibility, or a token root that\n"
    "        is not 32 bytes";

constexpr const char* kSubscribeDoc =
    "subscribe_channel($self, publisher_node_id, channel, token=None)\n"
    "--\n"
    "\n"
    "Ask the publisher to add this node to the channel's subscriber set.\n"
    "\n"
    "Blocks until the publisher's Ack arrives or the membership-ack timeout\n"
    "(5 s) elapses; other Python threads keep running meanwhile.\n"
    "\n"
    "Args:\n"
    "    publisher_node_id: The publisher's node id (a connected peer)\n"
    "    channel: The channel name\n"
    "    token: The serialized 169-byte permission token to present, if any\n"
    "\n"
    "Raises:\n"
    "    ChannelAuthError: the publisher refused this node as unauthorized\n"
    "    ChannelError: an invalid name, another refusal, no session, time-out\n"
    "    TokenError: a token that is not 169 bytes long";

constexpr const char* kUnsubscribeDoc =
    "unsubscribe_channel($self, publisher_node_id, channel)\n"
    "--\n"
    "\n"
    "Mirror of `subscribe_channel`: ask the publisher to remove this node.\n"
    "\n"
    "Idempotent on the publisher side: unsubscribing a non-member returns\n"
    "None. Raises `ChannelError` like `subscribe_channel`.";

constexpr const char* kPublishDoc =
    "publish($self, channel, payload, *, reliability=None, on_failure=None, max_inflight=None)\n"
    "--\n"
    "\n"
    "Send `payload` (bytes) to every current subscriber of a channel this\n"
    "node publishes. Other Python threads keep running meanwhile.\n"
    "\n"
    "Args:\n"
    "    reliability: \"reliable\" or \"fire_and_forget\" (default)\n"
    "    on_failure: \"best_effort\" (default): every subscriber, failures\n"
    "        listed, but an error when none succeeded; \"fail_fast\": one\n"
    "        after another, stopping at the first failure; \"collect\": every\n"
    "        subscriber, never an error for failed sends\n"
    "    max_inflight: Sends in flight at once (default 32; 0 counts as 1)\n"
    "\n"
    "Returns:\n"
    "    A dict: \"attempted\" (subscribers addressed), \"delivered\" (sends\n"
    "    that succeeded) and \"errors\", a list of dicts with \"node_id\" and\n"
    "    \"message\", in subscriber order.\n"
    "\n"
    "Raises:\n"
    "    ChannelError: an invalid name or option, this node may not publish\n"
    "        on the channel, or every send failed under \"best_effort\"";

}  // namespace

MembershipArgs membership_args(py::handle publisher_node_id, py::handle channel, std::optional<py::handle> token) {
  MembershipArgs out;
  out.publisher_node_id = to_u64(publisher_node_id, "publisher_node_id");
  out.channel = to_str(channel, "channel");
  if (token && !token->is_none()) out.token = to_bytes(*token, "token");
  return out;
}

MembershipRequest MembershipArgs::request(bool subscribe) const {
  MembershipRequest out{publisher_node_id, channel_name(channel), std::nullopt, subscribe};
  if (token) {
    // Only the length is the binding's to check; the publisher judges the rest.
    auto decoded =
        zura::PermissionToken::from_bytes(std::span(reinterpret_cast<const uint8_t*>(token->data()), token->size()));
    if (token->size() != zura::token_wire::kTokenSize || !decoded) raise(exc::TokenError.get(), "token: invalid_format");
    out.token.emplace(*decoded);
  }
  return out;
}

rt::Task<bus::AdapterResult> run_membership(std::shared_ptr<zura::ZuraNode> node, MembershipRequest request) {
  if (request.token) {
    co_return co_await node->subscribe_channel_with_token(request.publisher_node_id, std::move(request.channel),
                                                          *request.token);
  }
  co_return co_await node->send_membership_request(request.publisher_node_id, std::move(request.channel),
                                                   request.subscribe, std::nullopt, std::nullopt);
}

PublishArgs publish_args(py::handle channel, py::handle payload, py::handle reliability, py::handle on_failure,
                         py::handle max_inflight) {
  PublishArgs out;
  out.channel = to_str(channel, "channel");
  out.payload = to_bytes(payload, "payload");
  if (!reliability.is_none()) out.reliability = to_str(reliability, "reliability");
  if (!on_failure.is_none()) out.on_failure = to_str(on_failure, "on_failure");
  out.max_inflight = kDefaultMaxInflight;
  if (!max_inflight.is_none()) out.max_inflight = to_int<uint32_t>(max_inflight, "max_inflight");
  return out;
}

PublishRequest PublishArgs::request() const {
  zura::ChannelName name = channel_name(channel);
  PublishRequest out{
      zura::PublishConfig{
          .channel = zura::ChannelId(std::move(name)),
          .reliability = reliability ? parse_reliability_cfg(*reliability) : zura::Reliability::FireAndForget,
          .on_failure = on_failure ? parse_on_failure(*on_failure) : zura::OnFailure::BestEffort,
          .max_inflight = max_inflight,
      },
      base::Bytes::copy_from(payload)};
  return out;
}

py::object adapter_to_channel_pyerr(AdapterError error) {
  if (error.kind == AdapterErrorKind::Connection && error.text.starts_with(kRejectedPrefix)) {
    std::string_view rest = trim_whitespace(std::string_view(error.text).substr(kRejectedPrefix.size()));
    if (rest == "Some(Unauthorized)") return make_exception(exc::ChannelAuthError.get(), "channel: unauthorized");
    if (rest == "Some(UnknownChannel)") return make_exception(exc::ChannelError.get(), "channel: unknown channel");
    if (rest == "Some(RateLimited)") return make_exception(exc::ChannelError.get(), "channel: rate limited");
    if (rest == "Some(TooManyChannels)")
      return make_exception(exc::ChannelError.get(), "channel: too many channels");
    return make_exception(exc::ChannelError.get(), "channel: rejected (" + std::string(rest) + ")");
  }
  return make_exception(exc::ChannelError.get(), "channel: " + error.to_string());
}

zura::OnFailure parse_on_failure(std::string_view text) {
  if (auto p = zura::parse_on_failure(text)) return *p;
  raise_channel("channel: invalid on_failure " + base::quoted_form(text));
}

py::dict publish_report_to_pydict(zura::PublishReport report) {
  py::dict out;
  out["attempted"] = report.attempted;
  out["delivered"] = report.delivered;
  py::list errors;
  for (auto& [node_id, error] : report.errors) {
    py::dict entry;
    entry["node_id"] = node_id;
    entry["message"] = error.to_string();
    errors.append(std::move(entry));
  }
  out["errors"] = std::move(errors);
  return out;
}

void add_channel_methods(py::class_<PyZavZura>& c) {
  c.def("register_channel", &register_channel, py::arg("name"), py::kw_only(), py::arg("visibility") = py::none(),
        py::arg("reliable") = py::none(), py::arg("require_token") = py::none(),
        py::arg("token_roots") = py::none(), py::arg("priority") = py::none(), py::arg("max_rate_pps") = py::none(),
        py::arg("publish_caps") = py::none(), py::arg("subscribe_caps") = py::none(), kRegisterChannelDoc);
  c.def(
      "subscribe_channel",
      [](const PyZavZura& self, py::handle publisher, py::handle channel, py::handle token) {
        request_membership(self, publisher, channel, token, true);
      },
      py::arg("publisher_node_id"), py::arg("channel"), py::arg("token") = py::none(), kSubscribeDoc);
  c.def(
      "unsubscribe_channel",
      [](const PyZavZura& self, py::handle publisher, py::handle channel) {
        request_membership(self, publisher, channel, std::nullopt, false);
      },
      py::arg("publisher_node_id"), py::arg("channel"), kUnsubscribeDoc);
  c.def("publish", &publish, py::arg("channel"), py::arg("payload"), py::kw_only(),
        py::arg("reliability") = py::none(), py::arg("on_failure") = py::none(),
        py::arg("max_inflight") = py::none(), kPublishDoc);
}

void add_channel_testing(py::module_& testing) {
  testing.def(
      "adapter_to_channel_pyerr",
      [](py::handle kind_arg, py::handle text_arg) {
        std::string_view kind = to_str(kind_arg, "kind");
        std::string text(to_str(text_arg, "text"));
        static constexpr std::pair<std::string_view, AdapterErrorKind> kKinds[] = {
            {"transient", AdapterErrorKind::Transient},       {"fatal", AdapterErrorKind::Fatal},
            {"backpressure", AdapterErrorKind::Backpressure}, {"connection", AdapterErrorKind::Connection},
            {"shutdown", AdapterErrorKind::Shutdown},         {"serialization", AdapterErrorKind::Serialization},
        };
        for (const auto& [word, k] : kKinds) {
          if (word == kind) return adapter_to_channel_pyerr(AdapterError{k, std::move(text)});
        }
        raise(PyExc_ValueError, "unknown adapter error kind " + base::quoted_form(kind));
      },
      py::arg("kind"), py::arg("text"),
      "adapter_to_channel_pyerr(kind, text)\n--\n\n"
      "The channel exception (not raised) for an adapter error of `kind` carrying `text`.");
}

}  // namespace zav::python
