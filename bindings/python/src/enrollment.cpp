// Device enrollment: the invite, join request and join outcome records, the
// operator's side (invites, approvals, the device inventory and revocation)
// and the device's saved enrollment.
//
// Records and the invite ledger live in memory and keep the interpreter
// lock. Approvals, revocation, the inventory and the device file block on
// files and their locks, so they convert every argument first, let the lock
// go for the file work and take it back to build the result. Every
// enrollment failure reaches Python as RuntimeError with the error's text.
#include <pybind11/pybind11.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text_quote.h"
#include "convert.h"
#include "delegation.h"
#include "identity.h"
#include "registry.h"
#include "sdk/enroll/device_enrollment.h"
#include "sdk/enroll/operator.h"
#include "sdk/enroll/records.h"
#include "sdk/identity.h"
#include "sdk/trust/device_registry.h"
#include "sdk/trust/revocation_store.h"

namespace zav::python {

namespace {

namespace enroll = sdk::enroll;
namespace trust = sdk::trust;
namespace fs = std::filesystem;

constexpr uint8_t kEnrollDefaultDepth = 4;

struct PyInviteToken {
  enroll::InviteToken v;
};
struct PyJoinRequest {
  enroll::JoinRequest v;
};
struct PyJoinOutcome {
  enroll::JoinOutcome v;
};
struct PyDeviceRecord {
  trust::DeviceRecord v;
};
struct PyOperatorEnrollment {
  std::shared_ptr<enroll::OperatorEnrollment> op;
};
struct PyDeviceEnrollment {
  enroll::DeviceEnrollment v;
};

// The one rule for every enrollment failure: RuntimeError, the text alone.
template <class E>
[[noreturn]] void enroll_err(const E& error) {
  const std::string msg = error.to_string();
  PyErr_SetString(PyExc_RuntimeError, msg.c_str());
  throw py::error_already_set();
}

std::span<const uint8_t> byte_span(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

py::bytes vec_bytes(const std::vector<uint8_t>& b) { return py::bytes(reinterpret_cast<const char*>(b.data()), b.size()); }

py::list str_list(const std::vector<std::string>& items) {
  py::list out;
  for (const auto& s : items) out.append(py::str(s));
  return out;
}

uint8_t enroll_depth(py::handle value) {
  return value.is_none() ? kEnrollDefaultDepth : to_int<uint8_t>(value, "max_depth");
}

fs::path to_path(py::handle value, const char* argument) { return fs::path(std::string(to_str(value, argument))); }

py::object wrap_invite(enroll::InviteToken t) { return py::cast(PyInviteToken{std::move(t)}); }

void add_invite_class(Registrar& r) {
  r.add_class<PyInviteToken>("InviteToken", [](auto& c) {
    c.attr("__doc__") =
        "A pre-authorization to *ask* to join a mesh \u2014 not a key. Carries the zura\n"
        "`root`, a `rendezvous` locator, a single-use nonce, and a short TTL.";
    c.def_static(
        "decode",
        [](py::object s) {
          auto t = enroll::InviteToken::decode(to_str(s, "s"));
          if (!t) enroll_err(t.error());
          return wrap_invite(std::move(*t));
        },
        py::arg("s"), "decode(s)\n--\n\nThe invite of its text form \"zav-invite:\" + unpadded URL-safe Base64.");
    c.def_static(
        "from_bytes",
        [](py::object data) {
          auto t = enroll::InviteToken::from_bytes(byte_span(to_bytes(data, "data")));
          if (!t) enroll_err(t.error());
          return wrap_invite(std::move(*t));
        },
        py::arg("data"), "from_bytes(data)\n--\n\nThe invite of its binary record.");
    c.def(
        "encode", [](const PyInviteToken& self) { return self.v.encode(); },
        "encode($self)\n--\n\nThe text form: \"zav-invite:\" and the record in unpadded URL-safe Base64.");
    c.def(
        "to_bytes", [](const PyInviteToken& self) { return vec_bytes(self.v.to_bytes()); },
        "to_bytes($self)\n--\n\nThe binary record.");
    c.def_property_readonly(
        "root", [](const PyInviteToken& self) { return id_bytes(self.v.root); },
        "The entity id of the mesh root the invite admits into.");
    c.def_property_readonly(
        "rendezvous", [](const PyInviteToken& self) { return self.v.rendezvous; }, "Where the device dials.");
    c.def_property_readonly(
        "expires_at", [](const PyInviteToken& self) { return self.v.expires_at; },
        "Expiry, seconds since the Unix epoch.");
    c.def(
        "root_fingerprint", [](const PyInviteToken& self) { return enroll::fingerprint(self.v.root); },
        "root_fingerprint($self)\n--\n\nThe `fingerprint` of `root`.");
    c.def(
        "is_expired",
        [](const PyInviteToken& self, py::object now) { return to_u64(now, "now") >= self.v.expires_at; },
        py::arg("now"), "is_expired($self, now)\n--\n\nWhether `now` (Unix seconds) is at or past the expiry.");
    c.def("__repr__", [](const PyInviteToken& self) {
      return fmt::format("InviteToken(root_fingerprint={}, rendezvous={}, expires_at={})",
                         enroll::fingerprint(self.v.root), base::quoted_form(self.v.rendezvous), self.v.expires_at);
    });
  });
}

void add_join_request_class(Registrar& r) {
  r.add_class<PyJoinRequest>("JoinRequest", [](auto& c) {
    c.attr("__doc__") = "A device's request to join, signed by the device's own key.";
    c.def_static(
        "create",
        [](py::object device, py::object name, py::object tags, py::object invite) {
          const PyIdentity& d = to_identity(device, "device");
          std::string n(to_str(name, "name"));
          std::vector<std::string> t = to_word_list(tags, "tags");
          const enroll::InviteToken& inv = to_instance<PyInviteToken>(invite, "InviteToken", "invite").v;
          const sdk::Identity key = d.to_sdk_identity();
          enroll::JoinRequest req;
          req.device = key.entity_id();
          req.nonce = inv.nonce;
          req.root = inv.root;
          const auto challenge = enroll::join_challenge(req.device, n, t, inv.nonce, inv.root);
          const auto sig = key.keypair().sign(challenge);
          std::copy(sig.begin(), sig.end(), req.signature.begin());
          req.name = std::move(n);
          req.tags = std::move(t);
          return py::cast(PyJoinRequest{std::move(req)});
        },
        py::arg("device"), py::arg("name"), py::arg("tags"), py::arg("invite"),
        "create(device, name, tags, invite)\n--\n\n"
        "A join request for `invite`, signed by the device's own key over the\n"
        "join challenge. Nothing else is checked here.");
    c.def_static(
        "from_bytes",
        [](py::object data) {
          auto req = enroll::JoinRequest::from_bytes(byte_span(to_bytes(data, "data")));
          if (!req) enroll_err(req.error());
          return py::cast(PyJoinRequest{std::move(*req)});
        },
        py::arg("data"), "from_bytes(data)\n--\n\nThe request of its binary record; the signature is not checked.");
    c.def(
        "to_bytes", [](const PyJoinRequest& self) { return vec_bytes(self.v.to_bytes()); },
        "to_bytes($self)\n--\n\nThe binary record.");
    c.def(
        "verify_self_signature", [](const PyJoinRequest& self) { return self.v.verify_self_signature().has_value(); },
        "verify_self_signature($self)\n--\n\n"
        "Whether the signature verifies over the join challenge with the\n"
        "request's own device key. Never raises.");
    c.def_property_readonly(
        "device", [](const PyJoinRequest& self) { return id_bytes(self.v.device); },
        "The entity id of the device key being enrolled.");
    c.def_property_readonly(
        "name", [](const PyJoinRequest& self) { return self.v.name; }, "The device-chosen name.");
    c.def_property_readonly(
        "tags", [](const PyJoinRequest& self) { return str_list(self.v.tags); }, "The device-chosen tags, in order.");
    c.def("__repr__", [](const PyJoinRequest& self) {
      return fmt::format("JoinRequest(device={}, name={})", id_hex(self.v.device), base::quoted_form(self.v.name));
    });
  });
}

void add_join_outcome_class(Registrar& r) {
  r.add_class<PyJoinOutcome>("JoinOutcome", [](auto& c) {
    c.attr("__doc__") =
        "The operator's response to a join request \u2014 the payload the enrollment RPC\n"
        "returns to the device.";
    c.def_static(
        "from_bytes",
        [](py::object data) {
          auto o = enroll::JoinOutcome::from_bytes(byte_span(to_bytes(data, "data")));
          if (!o) enroll_err(o.error());
          return py::cast(PyJoinOutcome{std::move(*o)});
        },
        py::arg("data"), "from_bytes(data)\n--\n\nThe outcome of its binary record.");
    c.def(
        "to_bytes", [](const PyJoinOutcome& self) { return vec_bytes(self.v.to_bytes()); },
        "to_bytes($self)\n--\n\nThe binary record.");
    c.def_property_readonly(
        "is_admitted", [](const PyJoinOutcome& self) { return self.v.admitted; },
        "Whether the device was admitted.");
    c.def_property_readonly(
        "reject_code",
        [](const PyJoinOutcome& self) -> py::object {
          if (self.v.admitted) return py::none();
          return py::int_(self.v.code);
        },
        "The reject code, or None when admitted.");
    c.def_property_readonly(
        "reject_message",
        [](const PyJoinOutcome& self) -> py::object {
          if (self.v.admitted) return py::none();
          return py::str(self.v.message);
        },
        "The operator's reason, or None when admitted.");
    c.def(
        "into_chain",
        [](const PyJoinOutcome& self, py::object device, py::object invite_root) {
          std::string_view d = to_bytes(device, "device");
          std::string_view root = to_bytes(invite_root, "invite_root");
          const zura::EntityId device_id = to_entity_id(d);
          const zura::EntityId root_id = to_entity_id(root);
          auto chain = self.v.into_chain(device_id, root_id);
          if (!chain) enroll_err(chain.error());
          return wrap_chain(std::move(*chain));
        },
        py::arg("device"), py::arg("invite_root"),
        "into_chain($self, device, invite_root)\n--\n\n"
        "The admitted root \u2192 device chain once it verifies as anchored at\n"
        "`invite_root` and ending at `device`; a rejection raises its code and\n"
        "message.");
    c.def("__repr__", [](const PyJoinOutcome& self) {
      if (self.v.admitted) return std::string("JoinOutcome(admitted)");
      return fmt::format("JoinOutcome(rejected, code={}, message={})", self.v.code, base::quoted_form(self.v.message));
    });
  });
}

void add_device_record_class(Registrar& r) {
  r.add_class<PyDeviceRecord>("DeviceRecord", [](auto& c) {
    c.attr("__doc__") = "One enrolled device in the operator's inventory.";
    c.def_property_readonly(
        "device", [](const PyDeviceRecord& self) { return id_bytes(self.v.device); }, "The device's entity id.");
    c.def_property_readonly(
        "name", [](const PyDeviceRecord& self) { return self.v.name; }, "The name it enrolled with.");
    c.def_property_readonly(
        "tags", [](const PyDeviceRecord& self) { return str_list(self.v.tags); }, "The tags it enrolled with.");
    c.def_property_readonly(
        "enrolled_at", [](const PyDeviceRecord& self) { return self.v.enrolled_at; },
        "When it enrolled, Unix seconds.");
    c.def_property_readonly(
        "revoked_at",
        [](const PyDeviceRecord& self) -> py::object {
          if (!self.v.revoked_at) return py::none();
          return py::int_(*self.v.revoked_at);
        },
        "When it was revoked, Unix seconds, or None.");
    c.def_property_readonly(
        "is_revoked", [](const PyDeviceRecord& self) { return self.v.revoked_at.has_value(); },
        "Whether it was revoked.");
    c.def("__repr__", [](const PyDeviceRecord& self) {
      return fmt::format("DeviceRecord(name={}, device={}, revoked={})", base::quoted_form(self.v.name),
                         id_hex(self.v.device), self.v.revoked_at ? "true" : "false");
    });
  });
}

PyOperatorEnrollment make_operator(const PyIdentity& root, fs::path registry, fs::path revocation) {
  return PyOperatorEnrollment{
      std::make_shared<enroll::OperatorEnrollment>(root.to_sdk_identity(), std::move(registry), std::move(revocation))};
}

void add_operator_class(Registrar& r) {
  r.add_class<PyOperatorEnrollment>("OperatorEnrollment", [](auto& c) {
    c.attr("__doc__") =
        "OperatorEnrollment(root, registry_path, revocation_path)\n--\n\n"
        "The operator side: mint invites, approve join requests into `root \u2192 device`\n"
        "delegations, and manage the device inventory \u2014 composing the enrollment\n"
        "authority + device registry + revocation store for one mesh root.";
    c.def(py::init([](py::object root, py::object registry_path, py::object revocation_path) {
            const PyIdentity& id = to_identity(root, "root");
            fs::path registry = to_path(registry_path, "registry_path");
            fs::path revocation = to_path(revocation_path, "revocation_path");
            return make_operator(id, std::move(registry), std::move(revocation));
          }),
          py::arg("root"), py::arg("registry_path"), py::arg("revocation_path"));
    c.def_static(
        "with_default_paths",
        [](py::object root) {
          const PyIdentity& id = to_identity(root, "root");
          auto registry = trust::default_device_registry_path();
          auto revocation = trust::default_revocation_store_path();
          if (!registry || !revocation) {
            PyErr_SetString(PyExc_RuntimeError, "no default store paths could be resolved");
            throw py::error_already_set();
          }
          return make_operator(id, std::move(*registry), std::move(*revocation));
        },
        py::arg("root"),
        "with_default_paths(root)\n--\n\n"
        "An operator over the per-user device registry and revocation store.");
    c.def_property_readonly(
        "root_id", [](const PyOperatorEnrollment& self) { return id_bytes(self.op->root().entity_id()); },
        "The root's 32-byte entity id.");
    c.def(
        "root_fingerprint",
        [](const PyOperatorEnrollment& self) { return enroll::fingerprint(self.op->root().entity_id()); },
        "root_fingerprint($self)\n--\n\nThe `fingerprint` of the root id.");
    c.def(
        "invite",
        [](const PyOperatorEnrollment& self, py::object rendezvous, py::object ttl_seconds) {
          std::string rv(to_str(rendezvous, "rendezvous"));
          const uint64_t ttl = to_u64(ttl_seconds, "ttl_seconds");
          return wrap_invite(self.op->invite(std::move(rv), ttl));
        },
        py::arg("rendezvous"), py::arg("ttl_seconds"),
        "invite($self, rendezvous, ttl_seconds)\n--\n\n"
        "A new single-use invite into this root, expiring `ttl_seconds` from now.");
    c.def(
        "approve",
        [](const PyOperatorEnrollment& self, py::object request, py::object grant_ttl_seconds, py::object max_depth) {
          const enroll::JoinRequest& req = to_instance<PyJoinRequest>(request, "JoinRequest", "request").v;
          const uint64_t ttl = to_u64(grant_ttl_seconds, "grant_ttl_seconds");
          const uint8_t depth = enroll_depth(max_depth);
          auto out = unlocked([&] { return self.op->approve_at(req, self.op->now(), ttl, depth); });
          if (!out) enroll_err(out.error());
          return wrap_chain(std::move(out->chain));
        },
        py::arg("request"), py::arg("grant_ttl_seconds"), py::arg("max_depth") = py::none(),
        "approve($self, request, grant_ttl_seconds, max_depth=None)\n--\n\n"
        "Approves a join request against an outstanding invite into a\n"
        "root \u2192 device chain, records the device and retires the invite.");
    c.def(
        "handle_join_request",
        [](const PyOperatorEnrollment& self, py::object request_bytes, py::object grant_ttl_seconds,
           py::object max_depth) {
          std::string_view b = to_bytes(request_bytes, "request_bytes");
          const uint64_t ttl = to_u64(grant_ttl_seconds, "grant_ttl_seconds");
          const uint8_t depth = enroll_depth(max_depth);
          std::vector<uint8_t> in(b.begin(), b.end());
          return vec_bytes(unlocked([&] { return self.op->handle_join_request(in, ttl, depth); }));
        },
        py::arg("request_bytes"), py::arg("grant_ttl_seconds"), py::arg("max_depth") = py::none(),
        "handle_join_request($self, request_bytes, grant_ttl_seconds, max_depth=None)\n--\n\n"
        "The served form of `approve`: request bytes in, join outcome bytes out\n"
        "(admitted, or rejected with a code). Never raises for the content.");
    c.def(
        "revoke",
        [](const PyOperatorEnrollment& self, py::object device) {
          const zura::EntityId id = to_entity_id(to_bytes(device, "device"));
          auto out = unlocked([&] { return self.op->revoke(id, self.op->now()); });
          if (!out) enroll_err(out.error());
        },
        py::arg("device"),
        "revoke($self, device)\n--\n\n"
        "Raises the device's revocation floor in the store, then stamps its\n"
        "inventory record as revoked (a device not in the inventory still gets\n"
        "the floor).");
    c.def(
        "forget",
        [](const PyOperatorEnrollment& self, py::object device) {
          const zura::EntityId id = to_entity_id(to_bytes(device, "device"));
          auto out = unlocked([&] { return self.op->forget(id); });
          if (!out) enroll_err(out.error());
          return *out;
        },
        py::arg("device"),
        "forget($self, device)\n--\n\n"
        "Removes the device from the inventory without touching its floor;\n"
        "whether a record existed.");
    c.def(
        "devices",
        [](const PyOperatorEnrollment& self) {
          auto reg = unlocked([&] { return trust::DeviceRegistry::load(self.op->registry_path()); });
          if (!reg) enroll_err(reg.error());
          py::list out;
          for (const auto& [id, rec] : reg->devices) out.append(py::cast(PyDeviceRecord{rec}));
          return out;
        },
        "devices($self)\n--\n\nThe device inventory, in ascending order of device id.");
    c.def(
        "pending_invites",
        [](const PyOperatorEnrollment& self, py::object now) {
          const uint64_t t = to_u64(now, "now");
          py::list out;
          for (auto& inv : self.op->pending_invites(t)) out.append(wrap_invite(std::move(inv)));
          return out;
        },
        py::arg("now"),
        "pending_invites($self, now)\n--\n\n"
        "The outstanding invites still valid at `now`; expired ones are dropped\n"
        "and can no longer be approved.");
  });
}

PyIdentity device_identity(const enroll::DeviceEnrollment& e) {
  PyIdentity id = PyIdentity::wrap_at(e.device.keypair(), e.device.issuer_generation());
  return id;
}

void add_device_enrollment_class(Registrar& r) {
  r.add_class<PyDeviceEnrollment>("DeviceEnrollment", [](auto& c) {
    c.attr("__doc__") =
        "DeviceEnrollment(device, chain, rendezvous, enrolled_at)\n--\n\n"
        "A device's **persisted** enrollment \u2014 its own key + the `root \u2192 device`\n"
        "grant it received \u2014 so it survives restarts without re-pairing. The\n"
        "device key stays inside the library: `device` hands out an opaque\n"
        "`Identity`, and `save` writes it only to an owner-only file.";
    c.def(py::init([](py::object device, py::object chain, py::object rendezvous, py::object enrolled_at) {
            const PyIdentity& d = to_identity(device, "device");
            const sdk::DelegationChain& ch = to_chain(chain, "chain");
            std::string rv(to_str(rendezvous, "rendezvous"));
            const uint64_t at = to_u64(enrolled_at, "enrolled_at");
            return PyDeviceEnrollment{enroll::DeviceEnrollment{d.to_sdk_identity(), ch, std::move(rv), at}};
          }),
          py::arg("device"), py::arg("chain"), py::arg("rendezvous"), py::arg("enrolled_at"));
    c.def_static(
        "load",
        [](py::object path) -> py::object {
          fs::path p = to_path(path, "path");
          auto out = unlocked([&] { return enroll::DeviceEnrollment::load(p); });
          if (!out) enroll_err(out.error());
          if (!*out) return py::none();
          return py::cast(PyDeviceEnrollment{std::move(**out)});
        },
        py::arg("path"),
        "load(path)\n--\n\n"
        "The enrollment saved at `path`, or None when no file exists there. The\n"
        "file must be a regular file owned by this process's user with no group\n"
        "or other permission bits.");
    c.def(
        "save",
        [](const PyDeviceEnrollment& self, py::object path) {
          fs::path p = to_path(path, "path");
          auto out = unlocked([&] { return self.v.save(p); });
          if (!out) enroll_err(out.error());
        },
        py::arg("path"),
        "save($self, path)\n--\n\n"
        "Writes the enrollment to `path` with mode 0600, replacing an existing\n"
        "file whole or not at all.");
    c.def(
        "is_valid",
        [](const PyDeviceEnrollment& self, py::object revocation, py::object skew_seconds) {
          const zura::RevocationRegistry& reg = to_registry(revocation, "revocation");
          const uint64_t skew = to_u64(skew_seconds, "skew_seconds");
          return self.v.is_valid(reg, skew);
        },
        py::arg("revocation"), py::arg("skew_seconds") = 0,
        "is_valid($self, revocation, skew_seconds=0)\n--\n\n"
        "Whether the grant is intact, current, unrevoked and bound to this\n"
        "device. It does not show which mesh issued it: compare `root`.");
    c.def(
        "needs_renewal",
        [](const PyDeviceEnrollment& self, py::object window_seconds, py::object now) {
          const uint64_t w = to_u64(window_seconds, "window_seconds");
          const uint64_t t = to_u64(now, "now");
          return self.v.needs_renewal(w, t);
        },
        py::arg("window_seconds"), py::arg("now"),
        "needs_renewal($self, window_seconds, now)\n--\n\n"
        "Whether `now + window_seconds` is at or past `expires_at`.");
    c.def_property_readonly(
        "device", [](const PyDeviceEnrollment& self) { return wrap_identity(device_identity(self.v)); },
        "The device's own identity (a new handle on every read).");
    c.def_property_readonly(
        "chain", [](const PyDeviceEnrollment& self) { return wrap_chain(self.v.chain); },
        "The root \u2192 device grant.");
    c.def_property_readonly(
        "root", [](const PyDeviceEnrollment& self) { return id_bytes(self.v.root()); },
        "The issuer of the chain's first link.");
    c.def_property_readonly(
        "rendezvous", [](const PyDeviceEnrollment& self) { return self.v.rendezvous; },
        "The operator's rendezvous locator.");
    c.def_property_readonly(
        "enrolled_at", [](const PyDeviceEnrollment& self) { return self.v.enrolled_at; },
        "When the device enrolled, Unix seconds.");
    c.def_property_readonly(
        "expires_at", [](const PyDeviceEnrollment& self) { return self.v.expires_at(); },
        "The earliest expiry over the chain's links, Unix seconds.");
    c.def("__repr__", [](const PyDeviceEnrollment& self) {
      return fmt::format("DeviceEnrollment(device={}, expires_at={})", id_hex(self.v.device.entity_id()),
                         self.v.expires_at());
    });
  });
}

}  // namespace

void add_enrollment_items(Registrar& r) {
  add_invite_class(r);
  add_join_request_class(r);
  add_join_outcome_class(r);
  r.add_function(
      "fingerprint", [](py::object entity) { return enroll::fingerprint(to_entity_id(to_bytes(entity, "entity"))); },
      py::arg("entity"),
      "fingerprint(entity)\n--\n\n"
      "A short, human-comparable fingerprint of an entity-id (the 32-byte ed25519\n"
      "public key), shown on both sides of a join so a human can confirm the zura\n"
      "identity matches \u2014 `A1B2-C3D4-E5F6-0789`.");
  add_operator_class(r);
  add_device_record_class(r);
  add_device_enrollment_class(r);
}

}  // namespace zav::python
