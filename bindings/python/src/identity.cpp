// `Identity` and the module functions over tokens and detached signatures.
//
// Nothing here blocks or lets the interpreter lock go: keys, tokens and the
// token cache are all in memory. Arguments are converted first, in
// signature order, and lengths are checked only after every conversion, so
// a wrong type always wins over a wrong length.
#include "identity.h"

#include <pybind11/pybind11.h>

#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/secure.h"
#include "base/text_quote.h"
#include "convert.h"
#include "exceptions.h"
#include "registry.h"
#include "sdk/identity.h"
#include "zura/channel/channel_id.h"
#include "zura/channel/channel_name.h"
#include "zura/identity/issuer_state.h"
#include "zura/identity/permission_token.h"
#include "zura/identity/token_cache.h"
#include "zura/identity/token_wire.h"

namespace zav::python {

namespace {

using zura::PermissionToken;
using zura::TokenErrorKind;

constexpr std::string_view token_kind_name(TokenErrorKind k) {
  switch (k) {
    case TokenErrorKind::InvalidSignature: return "invalid_signature";
    case TokenErrorKind::NotYetValid: return "not_yet_valid";
    case TokenErrorKind::Expired: return "expired";
    case TokenErrorKind::DelegationExhausted: return "delegation_exhausted";
    case TokenErrorKind::DelegationNotAllowed: return "delegation_not_allowed";
    case TokenErrorKind::NotAuthorized: return "not_authorized";
    case TokenErrorKind::Revoked: return "revoked";
    case TokenErrorKind::InvalidFormat: return "invalid_format";
    case TokenErrorKind::ReadOnly: return "read_only";
    case TokenErrorKind::ZeroTtl: return "zero_ttl";
    case TokenErrorKind::TtlTooLong: return "ttl_too_long";
  }
  return "invalid_format";
}

// A 169-byte token; anything else is "token: invalid_format".
PermissionToken token_from(std::string_view bytes) {
  if (bytes.size() != zura::token_wire::kTokenSize) token_err({TokenErrorKind::InvalidFormat});
  auto t = PermissionToken::from_bytes({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  if (!t) token_err(t.error());
  return *t;
}

py::bytes token_bytes(const PermissionToken& t) {
  const auto b = t.to_bytes();
  return py::bytes(reinterpret_cast<const char*>(b.data()), b.size());
}

std::span<const uint8_t> as_span(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

py::object identity_from_seed(py::handle value, const char* argument) {
  std::string_view seed = to_bytes(value, argument);
  if (seed.size() != 32) identity_err(fmt::format("seed must be 32 bytes, got {}", seed.size()));
  return wrap_identity(PyIdentity::wrap_at(
      zura::EntityKeypair::from_bytes(std::span<const uint8_t, 32>(as_span(seed).first<32>())), 0));
}

py::list scope_words(uint32_t scope) {
  py::list out;
  for (const auto& s : zura::kScopeNames) {
    if (scope & s.bit) out.append(py::str(s.name.data(), s.name.size()));
  }
  return out;
}

py::dict token_dict(const PermissionToken& t) {
  py::dict d;
  d["issuer"] = id_bytes(t.issuer());
  d["subject"] = id_bytes(t.subject());
  d["scope"] = scope_words(t.scope());
  d["channel_hash"] = t.channel_hash();
  d["not_before"] = t.not_before();
  d["not_after"] = t.not_after();
  d["delegation_depth"] = t.delegation_depth();
  d["issuer_generation"] = t.issuer_generation();
  d["nonce"] = t.nonce();
  const auto& sig = t.signature();
  d["signature"] = py::bytes(reinterpret_cast<const char*>(sig.data()), sig.size());
  return d;
}

bool signature_verifies(const zura::EntityId& key, std::string_view message, std::string_view signature) {
  base::Ed25519Signature sig{};
  std::memcpy(sig.data(), signature.data(), sig.size());
  return key.verify(as_span(message), sig) == zura::VerifyOutcome::Valid;
}

constexpr const char* kIdentityDoc =
    "An entity's Ed25519 signing keypair plus a local cache of permission\n"
    "tokens received from other issuers, and the issuer generation stamped\n"
    "into the tokens it issues.\n\n"
    "Cheap to copy: the keypair and the token cache are shared, not\n"
    "duplicated. The secret seed leaves the library only through\n"
    "`to_bytes` and `to_state_bytes`.";

constexpr const char* kAtGenerationDoc =
    "at_generation($self, next)\n--\n\n"
    "A handle at issuer generation `next`, sharing this handle's keypair and\n"
    "token cache. `next` may equal the current generation (re-applying a\n"
    "persisted generation on restart) but never be below it.\n\n"
    "Rotation order: build the generation-N handle, persist its\n"
    "`to_state_bytes()` atomically and durably, distribute the verifier floor\n"
    "N (`RevocationRegistry.revoke_below`), then start issuing with it.\n"
    "`from_state_bytes` restores a rotated issuer; `from_bytes` and\n"
    "`from_seed` come back at generation 0.";

void add_identity_class(Registrar& r) {
  r.add_class<PyIdentity>("Identity", [](auto& c) {
    c.attr("__doc__") = kIdentityDoc;
    c.def_static("generate", []() { return wrap_identity(PyIdentity::wrap_at(zura::EntityKeypair::generate(), 0)); },
                 "generate()\n--\n\nA new identity with a fresh random keypair, at generation 0.");
    c.def_static(
        "from_seed", [](py::object seed) { return identity_from_seed(seed, "seed"); }, py::arg("seed"),
        "from_seed(seed)\n--\n\nThe identity of a 32-byte Ed25519 seed, at generation 0.");
    c.def_static(
        "from_bytes", [](py::object bytes) { return identity_from_seed(bytes, "bytes"); }, py::arg("bytes"),
        "from_bytes(bytes)\n--\n\nThe same as `from_seed`: the persisted form is the 32-byte seed.");
    c.def_static(
        "from_state_bytes",
        [](py::object bytes) {
          std::string_view b = to_bytes(bytes, "bytes");
          auto restored = zura::from_state_bytes(as_span(b));
          if (!restored) {
            std::string_view kind = restored.error().kind == zura::IdentityStateErrorKind::InvalidStateLength
                                        ? "invalid_state_length"
                                        : "unsupported_state_version";
            identity_err(fmt::format("{}: {}", kind, restored.error().to_string()));
          }
          return wrap_identity(PyIdentity::wrap_at(std::move(restored->first), restored->second));
        },
        py::arg("bytes"),
        "from_state_bytes(bytes)\n--\n\n"
        "The identity restored from its 37-byte state (version 1, seed, issuer\n"
        "generation little-endian): key and generation both come back.");
    c.def(
        "to_bytes",
        [](const PyIdentity& self) {
          auto seed = self.keypair->secret_bytes();
          return py::bytes(reinterpret_cast<const char*>(seed.data()), seed.size());
        },
        "to_bytes($self)\n--\n\nThe 32-byte secret seed. Secret material: keep it owner-only.");
    c.def(
        "to_state_bytes",
        [](const PyIdentity& self) {
          auto state = zura::to_state_bytes(*self.keypair, self.issuer_generation);
          return py::bytes(reinterpret_cast<const char*>(state->data()), state->size());
        },
        "to_state_bytes($self)\n--\n\n"
        "The 37-byte identity state: version 1, the seed and the issuer\n"
        "generation. Secret material: keep it owner-only.");
    c.def_property_readonly(
        "entity_id", [](const PyIdentity& self) { return id_bytes(self.keypair->entity_id()); },
        "The 32-byte Ed25519 public key.");
    c.def_property_readonly(
        "origin_hash", [](const PyIdentity& self) { return self.keypair->origin_hash(); },
        "The keypair's 64-bit origin hash, the value used in packet headers.");
    c.def_property_readonly(
        "node_id", [](const PyIdentity& self) { return self.keypair->node_id(); },
        "The keypair's 64-bit node id, used for routing and addressing.");
    c.def_property_readonly(
        "issuer_generation", [](const PyIdentity& self) { return self.issuer_generation; },
        "The issuer generation stamped into every token this handle issues.");
    c.def_property_readonly(
        "token_cache_len", [](const PyIdentity& self) { return self.token_cache->len(); },
        "The number of tokens in the token cache.");
    c.def(
        "sign",
        [](const PyIdentity& self, py::object message) {
          std::string_view m = to_bytes(message, "message");
          auto sig = self.keypair->sign(as_span(m));
          return py::bytes(reinterpret_cast<const char*>(sig.data()), sig.size());
        },
        py::arg("message"),
        "sign($self, message)\n--\n\n"
        "The 64-byte Ed25519 signature of `message` exactly as given (no prefix\n"
        "or domain tag). `verify_signature` is the verifying half.");
    c.def(
        "issue_token",
        [](const PyIdentity& self, py::object subject, py::object scope, py::object channel, py::object ttl_seconds,
           py::object delegation_depth) {
          std::string_view subj = to_bytes(subject, "subject");
          std::vector<std::string> words = to_word_list(scope, "scope");
          std::string_view chan = to_str(channel, "channel");
          const uint32_t ttl = to_int<uint32_t>(ttl_seconds, "ttl_seconds");
          const uint8_t depth = to_int<uint8_t>(delegation_depth, "delegation_depth");
          const zura::EntityId id = to_entity_id(subj);
          const uint32_t bits = parse_scope(words);
          const uint64_t hash = channel_to_hash(chan);
          auto t = PermissionToken::try_issue_with_generation(*self.keypair, self.issuer_generation, id, bits, hash,
                                                              ttl, depth);
          if (!t) token_err(t.error());
          return token_bytes(*t);
        },
        py::arg("subject"), py::arg("scope"), py::arg("channel"), py::arg("ttl_seconds"),
        py::arg("delegation_depth") = 0,
        "issue_token($self, subject, scope, channel, ttl_seconds, delegation_depth=0)\n--\n\n"
        "A new 169-byte permission token for `subject` with the scope words on\n"
        "`channel`, valid from now for `ttl_seconds` (1 to 31536000) and\n"
        "stamped with this handle's issuer generation. `delegation_depth` 0\n"
        "forbids re-delegation. The token is not put into this handle's cache.");
    c.def(
        "at_generation",
        [](const PyIdentity& self, py::object next) {
          const uint32_t n = to_int<uint32_t>(next, "next");
          auto g = zura::at_generation(self.issuer_generation, n);
          if (!g) identity_err("generation_went_backwards: " + g.error().to_string());
          PyIdentity out = self;
          out.issuer_generation = *g;
          return wrap_identity(std::move(out));
        },
        py::arg("next"), kAtGenerationDoc);
    c.def(
        "install_token",
        [](const PyIdentity& self, py::object token) {
          PermissionToken t = token_from(to_bytes(token, "token"));
          if (!t.verify()) token_err({TokenErrorKind::InvalidSignature});
          self.token_cache->insert_unchecked(t);
        },
        py::arg("token"),
        "install_token($self, token)\n--\n\n"
        "Puts a 169-byte token received from another issuer into the token\n"
        "cache once its signature verifies. Time, subject and revocation are\n"
        "not checked: an expired token with a good signature is installed.");
    c.def(
        "lookup_token",
        [](const PyIdentity& self, py::object subject, py::object channel) -> py::object {
          std::string_view subj = to_bytes(subject, "subject");
          std::string_view chan = to_str(channel, "channel");
          const zura::EntityId id = to_entity_id(subj);
          auto t = self.token_cache->get(id, channel_to_hash(chan));
          if (!t) return py::none();
          return token_bytes(*t);
        },
        py::arg("subject"), py::arg("channel"),
        "lookup_token($self, subject, channel)\n--\n\n"
        "A cached token for exactly (`subject`, `channel`) whose signature\n"
        "verifies and whose validity window holds now, or None. Wildcard\n"
        "tokens are not returned by this exact-channel lookup.");
    c.def("__repr__", [](const PyIdentity& self) {
      return fmt::format("Identity(entity_id={}, node_id={:#x})", id_hex(self.keypair->entity_id()),
                         self.keypair->node_id());
    });
  });
}

void add_token_functions(Registrar& r) {
  r.add_function(
      "parse_token", [](py::object token) { return token_dict(token_from(to_bytes(token, "token"))); },
      py::arg("token"),
      "parse_token(token)\n--\n\n"
      "The fields of a 169-byte permission token as a dict: issuer, subject,\n"
      "scope (words), channel_hash, not_before, not_after, delegation_depth,\n"
      "issuer_generation, nonce and signature. Nothing is verified.");
  r.add_function(
      "verify_token", [](py::object token) { return token_from(to_bytes(token, "token")).verify().has_value(); },
      py::arg("token"),
      "verify_token(token)\n--\n\n"
      "Whether the issuer's Ed25519 signature over the token verifies\n"
      "(strictly). Time, subject, scope and revocation are not checked.");
  r.add_function(
      "delegate_token",
      [](py::object signer, py::object parent, py::object new_subject, py::object restricted_scope) {
        const PyIdentity& s = to_identity(signer, "signer");
        std::string_view p = to_bytes(parent, "parent");
        std::string_view subj = to_bytes(new_subject, "new_subject");
        std::vector<std::string> words = to_word_list(restricted_scope, "restricted_scope");
        PermissionToken parent_token = token_from(p);
        const zura::EntityId id = to_entity_id(subj);
        const uint32_t bits = parse_scope(words);
        auto child = PermissionToken::delegate_with_generation(parent_token, *s.keypair, s.issuer_generation, id, bits);
        if (!child) token_err(child.error());
        return token_bytes(*child);
      },
      py::arg("signer"), py::arg("parent"), py::arg("new_subject"), py::arg("restricted_scope"),
      "delegate_token(signer, parent, new_subject, restricted_scope)\n--\n\n"
      "A 169-byte child of `parent` for `new_subject`, signed by `signer` (the\n"
      "parent's subject) at its issuer generation: the parent's scope narrowed\n"
      "to `restricted_scope`, its channel and expiry, one delegation step less.");
  r.add_function(
      "token_is_expired", [](py::object token) { return token_from(to_bytes(token, "token")).is_expired(); },
      py::arg("token"),
      "token_is_expired(token)\n--\n\n"
      "Whether the current second is at or after the token's not_after. The\n"
      "signature is not checked.");
  r.add_function(
      "verify_signature",
      [](py::object entity_id, py::object message, py::object signature) {
        std::string_view key = to_bytes(entity_id, "entity_id");
        std::string_view m = to_bytes(message, "message");
        std::string_view sig = to_bytes(signature, "signature");
        const zura::EntityId id = to_entity_id(key);
        if (sig.size() != 64) identity_err(fmt::format("signature must be exactly 64 bytes, got {}", sig.size()));
        return signature_verifies(id, m, sig);
      },
      py::arg("entity_id"), py::arg("message"), py::arg("signature"),
      "verify_signature(entity_id, message, signature)\n--\n\n"
      "Whether `signature` is a strict Ed25519 signature of `message` by the\n"
      "32-byte `entity_id`. Non-canonical S, small-order keys and R are\n"
      "refused; False always means the signature did not verify.");
  r.add_function(
      "channel_hash", [](py::object channel) { return channel_to_hash(to_str(channel, "channel")); },
      py::arg("channel"),
      "channel_hash(channel)\n--\n\n"
      "The 64-bit hash of a channel name, the key of channel tables and of a\n"
      "token's channel field.");
}

}  // namespace

PyIdentity PyIdentity::wrap_at(zura::EntityKeypair keypair, uint32_t generation) {
  return PyIdentity{std::make_shared<const zura::EntityKeypair>(std::move(keypair)),
                    std::make_shared<zura::TokenCache>(), generation};
}

sdk::Identity PyIdentity::to_sdk_identity(uint32_t generation) const {
  base::SecretBytes<32> seed = keypair->secret_bytes();
  return sdk::Identity::from_keypair(zura::EntityKeypair::from_bytes(seed.span())).with_generation(generation);
}

sdk::Identity PyIdentity::to_sdk_identity() const { return to_sdk_identity(issuer_generation); }

py::object wrap_identity(PyIdentity id) { return py::cast(std::move(id)); }

const PyIdentity& to_identity(py::handle value, const char* argument) {
  return to_instance<PyIdentity>(value, "Identity", argument);
}

std::vector<std::string> to_word_list(py::handle value, const char* argument) {
  if (PyUnicode_Check(value.ptr())) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    add_argument_note(argument);
    throw py::error_already_set();
  }
  if (!PySequence_Check(value.ptr())) raise_not_instance(value, "Sequence", argument);
  auto seq = py::reinterpret_steal<py::object>(PySequence_Fast(value.ptr(), "expected a sequence"));
  if (!seq) throw py::error_already_set();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.emplace_back(to_str(PySequence_Fast_GET_ITEM(seq.ptr(), i), argument));
  return out;
}

void identity_err(std::string_view detail) {
  std::string msg = "identity: ";
  msg += detail;
  raise(exc::IdentityError.get(), msg);
}

void token_err(zura::TokenError error) {
  std::string msg = "token: ";
  msg += token_kind_name(error.kind);
  raise(exc::TokenError.get(), msg);
}

zura::EntityId to_entity_id(std::string_view bytes) {
  if (bytes.size() != zura::EntityId::kSize) identity_err(fmt::format("entity_id must be 32 bytes, got {}", bytes.size()));
  return zura::EntityId(as_span(bytes).first<zura::EntityId::kSize>());
}

uint32_t parse_scope(const std::vector<std::string>& words) {
  uint32_t bits = 0;
  for (const std::string& w : words) {
    bool known = false;
    for (const auto& s : zura::kScopeNames) {
      if (w == s.name) {
        bits |= s.bit;
        known = true;
        break;
      }
    }
    if (!known)
      identity_err(fmt::format("unknown scope {}; expected publish | subscribe | admin | delegate | wildcard",
                               base::quoted_form(w)));
  }
  return bits;
}

uint64_t channel_to_hash(std::string_view name) {
  auto channel = zura::ChannelName::create(name);
  if (!channel) identity_err("invalid channel name: " + channel.error().to_string());
  return zura::channel_hash(channel->as_str());
}

std::string id_hex(const zura::EntityId& id) {
  std::string out = "0x";
  static constexpr char kDigits[] = "0123456789abcdef";
  for (uint8_t b : id.bytes()) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

py::bytes id_bytes(const zura::EntityId& id) {
  return py::bytes(reinterpret_cast<const char*>(id.bytes().data()), id.bytes().size());
}

void add_identity_items(Registrar& r) {
  add_identity_class(r);
  add_token_functions(r);
  r.add_exception(exc::IdentityError);
  r.add_exception(exc::TokenError);
}

}  // namespace zav::python
