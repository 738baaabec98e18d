// `DelegationChain`, child identities and `RevocationRegistry`.
//
// Chains and floors live in memory and keep the interpreter lock; only
// `load_from_store` reads a file, with the lock released, and changes no
// floor until the whole file has been read and decoded.
#include "delegation.h"

#include <pybind11/pybind11.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/blake3.h"
#include "base/secure.h"
#include "convert.h"
#include "identity.h"
#include "registry.h"
#include "sdk/identity.h"
#include "sdk/trust/revocation_store.h"
#include "zura/identity/permission_token.h"
#include "zura/identity/revocation_registry.h"
#include "zura/identity/token_chain.h"
#include "zura/identity/token_wire.h"

namespace zav::python {

namespace {

using zura::PermissionToken;
using zura::TokenErrorKind;

constexpr std::string_view kChildSeedContext = "zav-mesh-sdk delegation child-seed v1";
constexpr size_t kMaxChainLinks = 8;  // what the byte form's count can hold
constexpr uint8_t kDefaultMaxDepth = 4;

uint8_t max_depth_or_default(py::handle value) {
  return value.is_none() ? kDefaultMaxDepth : to_int<uint8_t>(value, "max_depth");
}

// The chain of `tokens`, root first (1 to 8 of them).
sdk::DelegationChain chain_of(std::span<const PermissionToken> tokens) {
  std::vector<uint8_t> bytes;
  bytes.reserve(1 + tokens.size() * zura::token_wire::kTokenSize);
  bytes.push_back(static_cast<uint8_t>(tokens.size()));
  for (const auto& t : tokens) {
    const auto b = t.to_bytes();
    bytes.insert(bytes.end(), b.begin(), b.end());
  }
  auto chain = sdk::DelegationChain::from_bytes(bytes);
  if (!chain) token_err(chain.error());
  return std::move(*chain);
}

py::object derive_gateway(py::object root, py::object machine, py::object gateway, py::object ttl_seconds,
                          py::object max_depth) {
  const PyIdentity& r = to_identity(root, "root");
  const PyIdentity& m = to_identity(machine, "machine");
  const PyIdentity& g = to_identity(gateway, "gateway");
  const uint64_t ttl = to_u64(ttl_seconds, "ttl_seconds");
  const uint8_t depth = max_depth_or_default(max_depth);
  auto link1 = r.to_sdk_identity().try_issue_token(m.keypair->entity_id(), sdk::gateway_channel(), ttl, depth);
  if (!link1) token_err(link1.error());
  auto link2 = PermissionToken::delegate_with_generation(*link1, *m.keypair, m.issuer_generation,
                                                         g.keypair->entity_id(), sdk::kSdkTokenScope);
  if (!link2) token_err(link2.error());
  const PermissionToken links[] = {*link1, *link2};
  return wrap_chain(chain_of(links));
}

py::object extend_to_subagent(const PyDelegationChain& self, py::object leaf_signer, py::object subagent) {
  const PyIdentity& leaf = to_identity(leaf_signer, "leaf_signer");
  const zura::EntityId sub = to_entity_id(to_bytes(subagent, "subagent"));
  auto tokens = self.chain.tokens();
  // A ninth link could be signed but never read back from the byte form.
  if (tokens.size() >= kMaxChainLinks) token_err({TokenErrorKind::InvalidFormat});
  auto link = PermissionToken::delegate_with_generation(tokens.back(), *leaf.keypair, leaf.issuer_generation, sub,
                                                        zura::kScopeSubscribe);
  if (!link) token_err(link.error());
  std::vector<PermissionToken> links(tokens.begin(), tokens.end());
  links.push_back(*link);
  return wrap_chain(chain_of(links));
}

bool verify_chain(const PyDelegationChain& self, py::object presenter, py::object root, py::object registry,
                  py::object skew_seconds) {
  std::string_view p = to_bytes(presenter, "presenter");
  std::string_view rt = to_bytes(root, "root");
  const zura::RevocationRegistry& floors = to_registry(registry, "registry");
  const uint64_t skew = to_u64(skew_seconds, "skew_seconds");
  const zura::EntityId presenter_id = to_entity_id(p);
  const zura::EntityId root_id = to_entity_id(rt);
  return sdk::DelegationChain::verify(self.chain, presenter_id, root_id, floors, skew).has_value();
}

py::object derive_child_identity(py::object parent, py::object label) {
  const PyIdentity& p = to_identity(parent, "parent");
  std::string_view l = to_str(label, "label");
  base::SecretBytes<32> seed = p.keypair->secret_bytes();
  std::vector<uint8_t> material(seed.data(), seed.data() + seed.size());
  material.insert(material.end(), l.begin(), l.end());
  base::SecretBytes<32> child;
  base::blake3_derive_key(kChildSeedContext, material, child.span());
  base::secure_zero(material);
  return wrap_identity(PyIdentity::wrap_at(zura::EntityKeypair::from_bytes(child.span()), 0));
}

void add_delegation_chain_class(Registrar& r) {
  r.add_class<PyDelegationChain>("DelegationChain", [](auto& c) {
    c.attr("__doc__") =
        "A root \u2192 \u2026 \u2192 leaf chain of permission tokens that attributes a\n"
        "capability invocation to the terminal agent identity.\n\n"
        "Build it with `derive_gateway`, extend it per task with\n"
        "`extend_to_subagent`, verify it against a `RevocationRegistry` with\n"
        "`verify` and carry it as `to_bytes`.";
    c.def_static("derive_gateway", &derive_gateway, py::arg("root"), py::arg("machine"), py::arg("gateway"),
                 py::arg("ttl_seconds"), py::arg("max_depth") = py::none(),
                 "derive_gateway(root, machine, gateway, ttl_seconds, max_depth=None)\n--\n\n"
                 "The two-link chain root \u2192 machine \u2192 gateway on the gateway\n"
                 "delegation channel: subscribe and delegate, `max_depth` (default 4)\n"
                 "further hops from the root, the whole chain expiring with its first\n"
                 "link `ttl_seconds` from now.");
    c.def_static(
        "from_bytes",
        [](py::object data) {
          std::string_view b = to_bytes(data, "data");
          auto chain = sdk::DelegationChain::from_bytes({reinterpret_cast<const uint8_t*>(b.data()), b.size()});
          if (!chain) token_err(chain.error());
          return wrap_chain(std::move(*chain));
        },
        py::arg("data"),
        "from_bytes(data)\n--\n\n"
        "The chain of its byte form: a link count of 1 to 8, then 169 bytes per\n"
        "link. Signatures are checked by `verify`, not here.");
    c.def("extend_to_subagent", &extend_to_subagent, py::arg("leaf_signer"), py::arg("subagent"),
          "extend_to_subagent($self, leaf_signer, subagent)\n--\n\n"
          "A new chain with one more link, signed by the current leaf, granting\n"
          "`subagent` the invoke right alone (it cannot delegate further). This\n"
          "chain is unchanged.");
    c.def("verify", &verify_chain, py::arg("presenter"), py::arg("root"), py::arg("registry"),
          py::arg("skew_seconds") = 0,
          "verify($self, presenter, root, registry, skew_seconds=0)\n--\n\n"
          "Whether the chain is anchored at `root`, presented by its leaf, signed,\n"
          "current within `skew_seconds` and above the registry's revocation\n"
          "floors. Any failure gives False, never an exception.");
    c.def(
        "to_bytes",
        [](const PyDelegationChain& self) {
          auto b = self.chain.to_bytes();
          return py::bytes(reinterpret_cast<const char*>(b.data()), b.size());
        },
        "to_bytes($self)\n--\n\nThe byte form: the link count, then 169 bytes per link.");
    c.def(
        "subjects",
        [](const PyDelegationChain& self) {
          py::list out;
          for (const auto& t : self.chain.tokens()) out.append(id_bytes(t.subject()));
          return out;
        },
        "subjects($self)\n--\n\nEvery link's subject, root to leaf.");
    c.def_property_readonly(
        "leaf", [](const PyDelegationChain& self) { return id_bytes(self.chain.leaf()); },
        "The last link's subject.");
    c.def_property_readonly(
        "root", [](const PyDelegationChain& self) { return id_bytes(self.chain.root()); },
        "The first link's issuer.");
    c.def("__len__", [](const PyDelegationChain& self) { return self.chain.tokens().size(); });
    c.def("__repr__", [](const PyDelegationChain& self) {
      return fmt::format("DelegationChain(links={}, leaf={})", self.chain.tokens().size(), id_hex(self.chain.leaf()));
    });
  });
}

std::optional<std::string> store_path_text() {
  auto path = sdk::trust::default_revocation_store_path();
  if (!path) return std::nullopt;
  return path->string();
}

void add_revocation_registry_class(Registrar& r) {
  r.add_class<PyRevocationRegistry>("RevocationRegistry", [](auto& c) {
    c.attr("__doc__") =
        "RevocationRegistry()\n--\n\n"
        "A shared per-issuer revocation floor: the lowest issuer generation whose\n"
        "tokens are still accepted. Bumping an issuer's floor invalidates every\n"
        "outstanding delegation from that issuer, including delegated children,\n"
        "the moment `verify` next runs. One registry shared by a gateway and its\n"
        "subagents makes a revoke visible to every chain verified against it.";
    c.def(py::init([]() { return PyRevocationRegistry{std::make_shared<zura::RevocationRegistry>()}; }));
    c.def(
        "floor",
        [](const PyRevocationRegistry& self, py::object issuer) {
          return self.registry->floor(to_entity_id(to_bytes(issuer, "issuer")));
        },
        py::arg("issuer"), "floor($self, issuer)\n--\n\nThe issuer's floor; 0 if it was never revoked.");
    c.def(
        "revoke",
        [](const PyRevocationRegistry& self, py::object issuer) {
          self.registry->revoke(to_entity_id(to_bytes(issuer, "issuer")));
        },
        py::arg("issuer"),
        "revoke($self, issuer)\n--\n\n"
        "Raises the issuer's floor to 1: everything it signed at generation 0\n"
        "is refused from now on.");
    c.def(
        "revoke_below",
        [](const PyRevocationRegistry& self, py::object issuer, py::object generation) {
          std::string_view i = to_bytes(issuer, "issuer");
          const uint32_t g = to_int<uint32_t>(generation, "generation");
          self.registry->revoke_below(to_entity_id(i), g);
        },
        py::arg("issuer"), py::arg("generation"),
        "revoke_below($self, issuer, generation)\n--\n\n"
        "Raises the issuer's floor to `generation`; floors never fall.");
    c.def(
        "load_from_store",
        [](const PyRevocationRegistry& self, py::object path) {
          std::filesystem::path p(std::string(to_str(path, "path")));
          auto loaded = unlocked([&] { return sdk::trust::RevocationStore::load(p); });
          if (!loaded) {
            const std::string msg = "revocation store: " + loaded.error().to_string();
            PyErr_SetString(PyExc_RuntimeError, msg.c_str());
            throw py::error_already_set();
          }
          loaded->apply_to(*self.registry);
        },
        py::arg("path"),
        "load_from_store($self, path)\n--\n\n"
        "Raises floors to those in the revocation store file at `path`. A\n"
        "missing file changes nothing; a file that cannot be read or decoded\n"
        "raises RuntimeError and changes no floor.");
  });
}

}  // namespace

py::object wrap_chain(sdk::DelegationChain chain) { return py::cast(PyDelegationChain{std::move(chain)}); }

const sdk::DelegationChain& to_chain(py::handle value, const char* argument) {
  return to_instance<PyDelegationChain>(value, "DelegationChain", argument).chain;
}

const zura::RevocationRegistry& to_registry(py::handle value, const char* argument) {
  return *to_instance<PyRevocationRegistry>(value, "RevocationRegistry", argument).registry;
}

void add_delegation_items(Registrar& r) {
  add_delegation_chain_class(r);
  r.add_function("derive_child_identity", &derive_child_identity, py::arg("parent"), py::arg("label"),
                 "derive_child_identity(parent, label)\n--\n\n"
                 "A reproducible child identity of `parent` for `label`, at generation 0:\n"
                 "every holder of the parent derives the same child for the same label,\n"
                 "and different labels give unrelated siblings.");
  add_revocation_registry_class(r);
  r.add_function(
      "default_revocation_store_path",
      []() -> py::object {
        auto text = store_path_text();
        if (!text) return py::none();
        return py::reinterpret_steal<py::object>(
            PyUnicode_DecodeUTF8(text->data(), static_cast<Py_ssize_t>(text->size()), "replace"));
      },
      "default_revocation_store_path()\n--\n\n"
      "The per-user revocation store file that `zav identity revoke` writes and\n"
      "a `zav wrap --owner-root` provider honours, or None without a home\n"
      "directory. Pass it, or the `ZAV_ZURA_REVOCATION_STORE` override when that\n"
      "is set, to `RevocationRegistry.load_from_store`.");
}

}  // namespace zav::python
