// A protected unary call on loopback against the same echo service served
// unprotected by the same provider, in the same run: calls/s at
// concurrency 1 with 64 B bodies. The provider has adopted an authority
// directory; the caller signs a fresh proof per call, the provider admits
// it (certificate, dispatcher grant, binding, floors, replay guard).
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <random>
#include <string>

#include "base/blake3.h"
#include "base/ed25519.h"
#include "mesh_nodes.h"
#include "versus.h"
#include "zura/node/org.h"
#include "zura/node/rpc_node.h"
#include "zura/org/call_proof.h"

namespace zav::bench {
namespace {

namespace org = zura::org;
using zura::CallOptions;
using zura::RpcContext;
using zura::RpcHandlerResult;
using zura::ServeHandle;

constexpr const char* kOpen = "bench.open";
constexpr const char* kVault = "bench.vault";
constexpr size_t kBlockCalls = 200;

class Echo final : public zura::RpcHandler {
 public:
  rt::Task<RpcHandlerResult> call(RpcContext ctx) override {
    zura::RpcResponsePayload r;
    r.body = ctx.request.body;
    co_return r;
  }
};

std::array<uint8_t, 32> filled(uint8_t b) {
  std::array<uint8_t, 32> s;
  s.fill(b);
  return s;
}

void put(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  ::chmod(p.c_str(), 0600);
}

class ProtectedEcho {
 public:
  explicit ProtectedEcho(std::string& error) : mesh_(1, error) {
    if (!mesh_.ok()) return;
    mesh_.bind_entities();
    const auto& provider = mesh_.far()[0];
    const auto& caller = mesh_.hub();
    const uint64_t now = org::current_timestamp();
    const auto org_key = base::Ed25519Keypair::from_seed(filled(0x71));
    const org::OrgId org_id{org_key.public_key()};
    auto cert_of = [&](const zura::EntityId& e) {
      org::OrgMembershipCert c;
      c.org_id = org_id;
      c.member = e;
      c.not_before = now - 60;
      c.not_after = now + 86400;
      c.member_generation = 1;
      c.signature = org_key.sign(c.signing_input());
      return c;
    };
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("zav-bench-authority-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(rd()));
    std::filesystem::create_directories(dir_);
    ::chmod(dir_.c_str(), 0700);
    put(dir_ / "owner-membership.json",
        fmt::format("{{\"version\":1,\"owner_org\":\"{}\",\"owner_cert\":\"{}\"}}", org_id.to_string(),
                    cert_of(provider->keypair->entity_id()).to_hex()));
    std::string key(97, '\x2b');
    key[0] = 2;
    put(dir_ / "owner-audience.key", key);
    put(dir_ / "revocation-state.json", "{\"version\":1,\"floors\":[]}");
    auto installed = run_bounded(mesh_.runtime(), install_task(provider, dir_));
    if (!installed || !*installed) {
      error = installed ? "install: " + installed->error().message : "install timed out";
      return;
    }
    // The node's fixed share of its replay guard per caller (4096 proofs
    // kept for their deadline plus five minutes) is below what a run
    // makes; the bench provider keeps more.
    auto guard = org::AdmissionReplayGuard::create(
        org::AdmissionReplayConfig{.max_entries = 65'536, .max_entries_per_caller = 65'535});
    if (!guard) {
      error = guard.error().message;
      return;
    }
    provider->org->admission_replay = std::move(*guard);
    auto open = run_bounded(mesh_.runtime(), serve_task(provider, kOpen, zura::AdmissionForm::public_form()));
    auto vault = run_bounded(mesh_.runtime(),
                             serve_task(provider, kVault,
                                        zura::AdmissionForm::protected_form(zura::AdmissionMode::SameOrg, nullptr)));
    if (!open || !*open || !vault || !*vault) {
      error = "serve failed";
      return;
    }
    handles_.push_back(std::move(**open));
    handles_.push_back(std::move(**vault));

    zura::OrgProofIntent intent;
    intent.acting_org = org_id;
    intent.provider_org = org_id;
    intent.provider = provider->keypair->entity_id();
    intent.capability = org::CapabilityAuthorityId::for_tag(std::string("zrpc:") + kVault);
    intent.ttl_secs = 30;
    intent.signer = caller->keypair;
    intent.membership_cert = cert_of(caller->keypair->entity_id());
    intent.dispatcher_grant.org_id = org_id;
    intent.dispatcher_grant.dispatcher = caller->keypair->entity_id();
    intent.dispatcher_grant.scope = org::DispatcherScopeCapability{intent.capability};
    intent.dispatcher_grant.not_before = now - 60;
    intent.dispatcher_grant.not_after = now + 86400;
    intent.dispatcher_grant.signature = org_key.sign(intent.dispatcher_grant.signing_input());
    intent_ = std::move(intent);
    ok_ = true;
  }
  // What one protected call must compute whatever the code around it: the
  // caller's signature over the binding, the provider's three strict
  // verifications (certificate, dispatcher grant, binding) and the hashes
  // (two documents, the transcript derivation, the replay key); `calls`
  // times, bare.
  void crypto_floor(size_t calls) const {
    const auto cert = intent_.membership_cert;
    const auto disp = intent_.dispatcher_grant;
    for (size_t i = 0; i < calls; ++i) {
      org::CallBinding b;
      b.acting_org = intent_.acting_org;
      b.entity = intent_.signer->entity_id();
      b.provider_org = intent_.provider_org;
      b.provider = intent_.provider;
      b.capability = intent_.capability;
      b.membership_hash = base::blake3_hash(cert.to_bytes());
      b.dispatcher_grant_hash = base::blake3_hash(disp.to_bytes());
      b.call_id = i;
      b.deadline_ns = i;
      const auto sig = b.sign(*intent_.signer);
      const auto h = b.transcript_hash();
      int bad = crypto_sign_verify_detached(sig.data(), h.data(), h.size(), b.entity.bytes().data());
      bad |= crypto_sign_verify_detached(cert.signature.data(), cert.signing_input().data(),
                                         org::OrgMembershipCert::kSigningInputSize, cert.org_id.bytes.data());
      bad |= crypto_sign_verify_detached(disp.signature.data(), disp.signing_input().data(),
                                         org::OrgDispatcherGrant::kSigningInputSize, disp.org_id.bytes.data());
      auto key = base::blake3_hash(sig);
      benchmark::DoNotOptimize(key);
      benchmark::DoNotOptimize(bad);
    }
  }
  ~ProtectedEcho() {
    handles_.clear();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  [[nodiscard]] bool ok() const { return ok_; }

  // `calls` echoes of `body` in turn; the count that came back whole.
  size_t unary(const char* service, const base::Bytes& body, size_t calls) {
    std::optional<zura::OrgProofIntent> intent;
    if (std::string_view(service) == kVault) intent = intent_;
    auto r = run_bounded(mesh_.runtime(), calls_task(mesh_.hub(), mesh_.far()[0]->node_id, service, body, calls,
                                                     intent));
    return r.value_or(0);
  }
  // The first refusal and the provider's own reason for it.
  std::string first_error() const {
    if (!first_error_) return "";
    std::string reasons;
    const auto& counts = *mesh_.far()[0]->org->admission_counts;
    for (size_t k = 0; k < zura::kAdmissionDeniedKinds; ++k) {
      if (counts.denied[k].load() > 0) reasons += fmt::format(" {}x{}", k, counts.denied[k].load());
    }
    return *first_error_ + " (provider reasons:" + reasons + ")";
  }

 private:
  static rt::Task<base::Result<void, org::OrgAuthorityError>> install_task(NodePtr n, std::filesystem::path dir) {
    co_return co_await n->install_node_authority(std::move(dir));
  }
  static rt::Task<base::Result<ServeHandle, zura::ServeError>> serve_task(NodePtr n, std::string service,
                                                                          zura::AdmissionForm form) {
    co_return ZuraNode::serve_rpc_unary_impl(n, std::move(service), std::make_shared<Echo>(), std::move(form));
  }
  rt::Task<size_t> calls_task(NodePtr caller, uint64_t target, std::string service, base::Bytes body, size_t calls,
                              std::optional<zura::OrgProofIntent> intent) {
    size_t ok = 0;
    for (size_t i = 0; i < calls; ++i) {
      CallOptions opts;
      opts.deadline = base::deadline_after(base::mono_now(), base::Duration::from_secs(2));
      opts.org_proof_intent = intent;
      auto r = co_await ZuraNode::call(caller, target, service, body, std::move(opts));
      if (r && r->body.size() == body.size()) {
        ++ok;
      } else if (!r && !first_error_) {
        // The refusal's body is its coarse byte, which may be 0.
        auto text = r.error().to_string();
        std::replace(text.begin(), text.end(), '\0', '0');
        first_error_ = std::make_shared<std::string>(std::move(text));
      }
    }
    co_return ok;
  }

  Mesh mesh_;
  std::filesystem::path dir_;
  std::vector<ServeHandle> handles_;
  zura::OrgProofIntent intent_;
  std::shared_ptr<std::string> first_error_;
  bool ok_ = false;
};

// Alternating blocks of 200 calls on each service, the protected one as
// ours and the unprotected one as the peer.
void BM_ProtectedUnaryVsOpen(benchmark::State& st) {
  std::string error;
  ProtectedEcho echo(error);
  if (!echo.ok()) {
    st.SkipWithError(("setup failed: " + error).c_str());
    return;
  }
  const base::Bytes body(std::string(64, 'x'));
  // Warm both reply subscriptions outside the timing.
  (void)echo.unary(kOpen, body, 4);
  (void)echo.unary(kVault, body, 4);
  size_t ours = 0, open = 0, total = 0;
  double floor_s = 0;
  Versus v(st, "open", 1, Clock::Wall);
  for (auto _ : st) {
    v.ours([&] { ours += echo.unary(kVault, body, kBlockCalls); });
    v.other([&] { open += echo.unary(kOpen, body, kBlockCalls); });
    timespec a{}, b{};
    clock_gettime(CLOCK_MONOTONIC, &a);
    echo.crypto_floor(kBlockCalls);
    clock_gettime(CLOCK_MONOTONIC, &b);
    floor_s += static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) * 1e-9;
    total += kBlockCalls;
  }
  v.report_totals(static_cast<double>(ours), static_cast<double>(open));
  // An open call plus the cryptography a protected one cannot avoid: the
  // best a protected call could do, beside what it does.
  const double open_s = st.counters["open/s"] > 0 ? static_cast<double>(open) / st.counters["open/s"] : 0;
  if (open_s > 0 && ours > 0) {
    const double bound = static_cast<double>(total) / (open_s + floor_s);
    st.counters["open+crypto/s"] = bound;
    st.counters["ratio_to_open+crypto"] = st.counters["ours/s"] / bound;
  }
  st.counters["ours_failed"] = static_cast<double>(total - ours);
  st.counters["open_failed"] = static_cast<double>(total - open);
  if (ours < total) st.SetLabel("first failure: " + echo.first_error());
}
BENCHMARK(BM_ProtectedUnaryVsOpen)->UseManualTime()->Iterations(20);

}  // namespace
}  // namespace zav::bench
