// The caller's spend policy over real files: the file's byte form and
// reading rules, the engine's decisions and texts as a table of cases, and
// processes racing on one per-day cap.
#include <sys/stat.h>

#include <fstream>
#include <variant>

#include "base/base64.h"
#include "engine_fixture.h"
#include "payments/canonical.h"
#include "payments/spend/spend_policy_engine.h"
#include "payments/spend/spend_policy_file.h"
#include "payments/store/json_store.h"

namespace zav::payments {
namespace {

namespace fs = std::filesystem;
using namespace testing;

constexpr uint64_t kDay = 20454;  // 2026-01-01
constexpr uint64_t kToday = kDay * kNanosPerDay + 5 * kSecond;
constexpr std::string_view kEmptyPolicy =
    R"({"defaults":{"allowed_networks":[],"allowed_assets":[]},"per_capability":{},"counters":{},)"
    R"("approvals":{},"reservations":{}})";
constexpr std::string_view kSepolia = "eip155:84532";
constexpr std::string_view kSepoliaAsset = "0x036CbD53842c5426634e7929541eC2318f3dCF7e";
constexpr std::string_view kSepoliaAssetId = "eip155:84532/erc20:0x036CbD53842c5426634e7929541eC2318f3dCF7e";

uint32_t spend_file_mode(const fs::path& p) {
  struct ::stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

PaymentQuote mock_quote(std::string_view amount, uint64_t salt = 0, std::string capability = std::string(kCapability)) {
  return signed_quote(keypair(1), keypair(2), mock_requirements(amount), salt, std::move(capability));
}

PaymentQuote sepolia_quote(std::string_view amount, uint64_t salt = 0) {
  std::string text(kSepoliaUsdcRequirements);
  text.replace(text.find("\"10000\""), 7, "\"" + std::string(amount) + "\"");
  return signed_quote(keypair(1), keypair(2), requirements_carry(text), salt);
}

std::string decision_text(const SpendResult<SpendDecision>& d) {
  if (!d) return "error: " + d.error().to_string();
  if (std::holds_alternative<SpendReserved>(*d)) return "reserved";
  if (auto* a = std::get_if<SpendRequiresApproval>(&*d)) return "approval: " + a->reason;
  return "denied: " + std::get<SpendDenied>(*d).reason;
}

// ---- the file ----

TEST(SpendPolicyFile, EmptyDocumentAndWrittenOrder) {
  EXPECT_EQ(base::json::encode(SpendPolicyFile{}), kEmptyPolicy);
  auto doc = base::json::decode<SpendPolicyFile>(
      R"({"reservations":{"b":{"amount":"5","asset":"a","network":"n","day":3},"a":{"day":1,"network":"n","asset":"a","amount":"1","holders":2}},)"
      R"("counters":{"9|n|a":"abc","10|n|a":"1"},"defaults":{"max_per_day":null,"allowed_assets":["x"],"extra":1},)"
      R"("approvals":{"q":{"state":"pending"},"q":{"state":"approved","capability":"c"}},"unknown":[]})");
  ASSERT_TRUE(doc) << doc.error().to_string();
  EXPECT_EQ(doc->reservations.at("b").holders, 1u);
  EXPECT_EQ(doc->approvals.at("q").state, ApprovalState::Approved);  // a repeated map key keeps the last
  EXPECT_EQ(base::json::encode(*doc),
            R"({"defaults":{"allowed_networks":[],"allowed_assets":["x"]},"per_capability":{},)"
            R"("counters":{"10|n|a":"1","9|n|a":"abc"},"approvals":{"q":{"state":"approved","capability":"c","quote_b64":""}},)"
            R"("reservations":{"a":{"day":1,"network":"n","asset":"a","amount":"1","holders":2},)"
            R"("b":{"day":3,"network":"n","asset":"a","amount":"5","holders":1}}})");
  // The array form of a record holds its values in declared order.
  auto arr = base::json::decode<SpendPolicyFile>(R"([["7",null,["mock:zav"]]])");
  ASSERT_TRUE(arr) << arr.error().to_string();
  EXPECT_EQ(arr->defaults.max_per_call, AtomicAmount(7));
  EXPECT_EQ(arr->defaults.allowed_networks, std::vector<std::string>{"mock:zav"});
}

TEST(SpendPolicyFile, RefusedDocuments) {
  struct Case {
    std::string text;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {R"({"approvals":{"q":{"capability":"c"}}})", "missing field `state`"},
      {R"({"reservations":{"q":{"day":1,"network":"n","asset":"a"}}})", "missing field `amount`"},
      {R"({"approvals":{"q":{"state":"Pending"}}})", "unknown variant `Pending`, expected `pending` or `approved`"},
      {R"({"defaults":{"max_per_call":"1","max_per_call":"2"}})", "duplicate field `max_per_call`"},
      {R"({"defaults":{"max_per_day":"01"}})", "leading zero"},
      {R"({"reservations":{"q":{"day":-1,"network":"n","asset":"a","amount":"1"}}})", "invalid value"},
      {R"({"reservations":{"q":{"day":1,"network":"n","asset":"a","amount":"1","holders":4294967296}}})",
       "invalid value"},
      {R"("x")", "expected struct SpendPolicyFile"},
      {"", "EOF while parsing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = base::json::decode<SpendPolicyFile>(c.text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find(c.message_part), std::string::npos) << r.error().to_string();
  }
}

TEST(SpendPolicyFile, CounterDay) {
  const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {
      {"20454|eip155:8453|0xabc", 20454}, {"+7|x", 7},      {"20454", 20454},
      {"18446744073709551615|x", UINT64_MAX}, {"-1|x", {}},   {"abc", {}},
      {"", {}},                          {"+", {}},         {"18446744073709551616|x", {}},
      {"1 |x", {}},                      {"|x", {}},
  };
  for (const auto& [key, day] : cases) EXPECT_EQ(counter_day(key), day) << key;
  EXPECT_EQ(counter_key(20454, "eip155:8453", "0x|abc"), "20454|eip155:8453|0x|abc");
  EXPECT_EQ(day_number(1'767'225'600'000'000'000ULL), 20454u);
}

TEST(SpendPolicyFile, Profiles) {
  EXPECT_EQ(parse_spend_profile("production"), SpendProfile::Production);
  for (std::string_view t : {"dev_test", "dev-test", "devtest"}) EXPECT_EQ(parse_spend_profile(t), SpendProfile::DevTest);
  for (std::string_view t : {"", "Production", " production", "dev test"}) {
    auto r = parse_spend_profile(t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), t);
  }
  EXPECT_EQ(unknown_profile_text("prod"), R"(unknown payment profile "prod" (expected "production" or "dev_test"))");
}

// ---- the engine ----

class SpendEngineTest : public ::testing::Test {
 protected:
  zav::testing::TempDir dir_;
  std::shared_ptr<rt::Runtime> rt_ = zav::testing::small_runtime("spend", 2);
  fs::path path_ = dir_ / "spend.json";
  AssetRegistry registry_ = default_registry_v1(keypair(1).entity_id());

  template <class T>
  T run(rt::Task<T> t) {
    return zav::testing::run_within(rt_, base::Duration::from_secs(60), std::move(t));
  }
  SpendPolicyEngine engine(SpendProfile p = SpendProfile::DevTest, bool unsafe = false) {
    return SpendPolicyEngine(path_, p, unsafe);
  }
  std::string check(const SpendPolicyEngine& e, const PaymentQuote& q, uint64_t now = kToday) {
    return decision_text(run(e.check_and_reserve(q, registry_, now)));
  }
  void policy(std::string_view text) { write_file(path_, text); }
  SpendPolicyFile doc() {
    auto d = load_json_now<SpendPolicyFile>(path_);
    EXPECT_TRUE(d) << d.error().to_string();
    return d ? *d : SpendPolicyFile{};
  }
};

TEST_F(SpendEngineTest, NoFile) {
  auto real = sepolia_quote("10000");
  EXPECT_EQ(check(engine(), real),
            "denied: real network `eip155:84532` is not enabled for `echo-provider/echo` — add it to "
            "allowed_networks (plus a signer + facilitator config) to enable; the default is deny");
  EXPECT_FALSE(fs::exists(path_));

  auto q = mock_quote("1000");
  auto d = run(engine(SpendProfile::Production).check_and_reserve(q, registry_, kToday));
  ASSERT_TRUE(d);
  auto* a = std::get_if<SpendRequiresApproval>(&*d);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->quote_id, q.quote_id);
  EXPECT_EQ(a->reason,
            "mock-network auto-allow requires a dev/test profile or the explicit unsafe flag; production profile "
            "requires approval per spend");
  EXPECT_EQ(a->hint, "approve quote " + q.quote_id + " via the payments consent API (operator surface)");
  auto rec = doc().approvals.at(q.quote_id);
  EXPECT_EQ(rec.state, ApprovalState::Pending);
  EXPECT_EQ(rec.capability, kCapability);
  auto decoded = base::base64::decode(rec.quote_b64);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *canonical_bytes(q));
  EXPECT_EQ(spend_file_mode(path_), 0600u);

  for (auto e : {engine(SpendProfile::DevTest), engine(SpendProfile::Production, true)}) {
    auto other = mock_quote("1000", 1 + static_cast<uint64_t>(e.unsafe_mock_auto_allow()));
    EXPECT_EQ(check(e, other), "reserved");
    EXPECT_EQ(doc().reservations.at(other.quote_id), (Reservation{kDay, "mock:zav", "musd", AtomicAmount(1000), 1}));
  }
  EXPECT_EQ(doc().counters.at(counter_key(kDay, "mock:zav", "musd")), "2000");
}

TEST_F(SpendEngineTest, Decisions) {
  struct Case {
    std::string name;
    std::string policy;
    PaymentQuote quote;
    std::string want;
    std::string counter_after;  // of the quote's day key; empty: none
  };
  const std::string key = counter_key(kDay, "mock:zav", "musd");
  const std::string caps =
      R"({"defaults":{"max_per_call":"100","max_per_day":"100"},"counters":{")" + key + R"(":"90"}})";
  const std::vector<Case> cases = {
      {"per-call cap, equal", R"({"defaults":{"max_per_call":"100"}})", mock_quote("100"), "reserved", "100"},
      {"per-call cap, +1", R"({"defaults":{"max_per_call":"100"}})", mock_quote("101"),
       "approval: amount 101 exceeds max_per_call 100 for `echo-provider/echo`", ""},
      {"per-day cap, equal", caps, mock_quote("10"), "reserved", "100"},
      {"per-day cap, +1", caps, mock_quote("11"),
       "approval: spending 11 would take today's `musd` total on `mock:zav` to 101, over max_per_day 100", "90"},
      {"mock network not listed", R"({"defaults":{"allowed_networks":["mock:other"]}})", mock_quote("1"),
       "approval: network `mock:zav` is not in allowed_networks", ""},
      {"asset not listed", R"({"defaults":{"allowed_assets":["mock:zav/token:other"]}})", mock_quote("1"),
       "approval: asset `mock:zav/token:musd` is not in allowed_assets", ""},
      {"asset listed", R"({"defaults":{"allowed_assets":["mock:zav/token:musd"]}})", mock_quote("1"), "reserved",
       "1"},
      {"per-capability entry replaces the defaults", R"({"defaults":{"max_per_call":"1"},"per_capability":{"other":{}}})",
       mock_quote("5", 0, "other"), "reserved", "5"},
      {"real network listed", R"({"defaults":{"allowed_networks":["eip155:84532"]}})", sepolia_quote("7"),
       "reserved", ""},
      {"corrupt counter", R"({"counters":{")" + key + R"(":"abc"}})", mock_quote("1"),
       "denied: spend counter corrupt: amount `abc` is not an atomic-unit string: non-digit character", "abc"},
      {"counter overflow", R"({"counters":{")" + key + R"(":"340282366920938463463374607431768211455"}})",
       mock_quote("1"), "denied: per-day counter overflow", "340282366920938463463374607431768211455"},
      {"shared day total across capabilities",
       R"({"per_capability":{"other":{"max_per_day":"95"}},"counters":{")" + key + R"(":"90"}})",
       mock_quote("6", 0, "other"),
       "approval: spending 6 would take today's `musd` total on `mock:zav` to 96, over max_per_day 95", "90"},
      {"registry refusal", "{}", signed_quote(keypair(1), keypair(2), requirements_carry(
           R"({"scheme":"mock","network":"mock:zav","amount":"1","asset":"unknown","payTo":"p","maxTimeoutSeconds":60})")),
       "denied: asset `unknown` on `mock:zav` is not in registry", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    policy(c.policy);
    std::string got = check(engine(), c.quote);
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
    const std::string qkey = counter_key(kDay, c.quote.requirements.document().network, c.quote.requirements.document().asset);
    auto d = doc();
    if (c.counter_after.empty() && c.quote.requirements.document().network.starts_with("mock:")) {
      EXPECT_FALSE(d.counters.contains(qkey));
    } else if (!c.counter_after.empty()) {
      EXPECT_EQ(d.counters[qkey], c.counter_after);
    }
    EXPECT_EQ(d.approvals.contains(c.quote.quote_id), got.starts_with("approval"));
  }
  // An amount that is not atomic units fails before the file is looked at.
  policy("not json");
  auto bad = signed_quote(keypair(1), keypair(2), mock_requirements("1000"));
  bad.requirements = X402Carry<PaymentRequirements>();
  auto r = run(engine().check_and_reserve(bad, registry_, kToday));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SpendErrorKind::Malformed);
  EXPECT_EQ(r.error().to_string(), "spend state malformed: amount `` is not an atomic-unit string: empty");
  EXPECT_TRUE(check(engine(), mock_quote("1")).starts_with("error: payment store at " + path_.string() + " is corrupt: "));
}

TEST_F(SpendEngineTest, HoldersAndRelease) {
  auto e = engine();
  auto q = mock_quote("40");
  const std::string key = counter_key(kDay, "mock:zav", "musd");
  policy(R"({"counters":{")" + key + R"(":"5"}})");
  EXPECT_EQ(check(e, q), "reserved");
  EXPECT_EQ(check(e, q), "reserved");
  EXPECT_EQ(doc().reservations.at(q.quote_id).holders, 2u);
  EXPECT_EQ(doc().counters.at(key), "45");
  ASSERT_TRUE(run(e.release_reservation(q.quote_id, kToday)));
  EXPECT_EQ(doc().reservations.at(q.quote_id).holders, 1u);
  EXPECT_EQ(doc().counters.at(key), "45");
  ASSERT_TRUE(run(e.release_reservation(q.quote_id, kToday)));
  EXPECT_FALSE(doc().reservations.contains(q.quote_id));
  EXPECT_EQ(doc().counters.at(key), "5");
  const std::string before = read_file(path_);
  ASSERT_TRUE(fs::remove(path_));
  write_file(path_, before);
  ::chmod(path_.c_str(), 0644);
  ASSERT_TRUE(run(e.release_reservation(q.quote_id, kToday)));
  EXPECT_EQ(spend_file_mode(path_), 0644u);  // nothing changed: not saved

  // The last release of a reservation larger than its counter leaves "0";
  // one whose counter is missing or damaged leaves it be.
  policy(R"({"counters":{")" + key + R"(":"3","20453|mock:zav|musd":"x"},"reservations":{)"
         R"("a":{"day":20454,"network":"mock:zav","asset":"musd","amount":"10"},)"
         R"("b":{"day":20453,"network":"mock:zav","asset":"musd","amount":"10"},)"
         R"("c":{"day":20454,"network":"mock:other","asset":"musd","amount":"10","holders":4294967295}}})");
  for (std::string id : {"a", "b"}) ASSERT_TRUE(run(e.release_reservation(id, kToday)));
  auto d = doc();
  EXPECT_EQ(d.counters.at(key), "0");
  EXPECT_EQ(d.counters.at("20453|mock:zav|musd"), "x");
  EXPECT_EQ(d.reservations.size(), 1u);
  // A holder count at its ceiling stays there, the counter untouched.
  d.reservations[q.quote_id] = Reservation{kDay, "mock:zav", "musd", AtomicAmount(40), UINT32_MAX};
  ASSERT_TRUE(save_json_now(path_, d));
  EXPECT_EQ(check(e, q), "reserved");
  EXPECT_EQ(doc().reservations.at(q.quote_id).holders, UINT32_MAX);
  EXPECT_EQ(doc().counters.at(key), "0");
}

TEST_F(SpendEngineTest, Approvals) {
  auto prod = engine(SpendProfile::Production);
  auto q = mock_quote("500");
  auto second = mock_quote("500", 1);
  policy(R"({"defaults":{"max_per_call":"100","max_per_day":"100"}})");
  EXPECT_TRUE(check(prod, q).starts_with("approval: mock-network auto-allow"));
  const std::string saved = read_file(path_);
  ::chmod(path_.c_str(), 0644);
  EXPECT_TRUE(check(prod, q).starts_with("approval: mock-network auto-allow"));
  EXPECT_EQ(spend_file_mode(path_), 0644u);  // one record kept, nothing saved
  EXPECT_EQ(read_file(path_), saved);
  EXPECT_EQ(run(prod.pending()).value(), std::vector<std::string>{q.quote_id});

  EXPECT_FALSE(run(prod.approve("missing")).value());
  EXPECT_TRUE(run(prod.approve(q.quote_id)).value());
  EXPECT_FALSE(run(prod.approve(q.quote_id)).value());
  EXPECT_TRUE(run(prod.pending()).value().empty());

  // Approved: over both caps and still counted in the day total.
  EXPECT_EQ(check(prod, q), "reserved");
  EXPECT_EQ(doc().counters.at(counter_key(kDay, "mock:zav", "musd")), "500");
  auto found = run(prod.approved_quote(std::string(kCapability))).value();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, q.quote_id);
  EXPECT_EQ(std::string(found->second.begin(), found->second.end()), *canonical_bytes(q));
  EXPECT_FALSE(run(prod.approved_quote("other")).value());

  // The smaller quote id wins; an empty quote text and pending records are skipped.
  SpendPolicyFile d = doc();
  d.approvals["0"] = ApprovalRecord{ApprovalState::Approved, std::string(kCapability), ""};
  d.approvals["1"] = ApprovalRecord{ApprovalState::Pending, std::string(kCapability), "eA=="};
  d.approvals["2"] = ApprovalRecord{ApprovalState::Approved, std::string(kCapability), "eA=="};
  ASSERT_TRUE(save_json_now(path_, d));
  EXPECT_EQ(run(prod.approved_quote(std::string(kCapability))).value()->first, "2");
  d.approvals["2"].quote_b64 = "eA=";
  ASSERT_TRUE(save_json_now(path_, d));
  auto bad = run(prod.approved_quote(std::string(kCapability)));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, SpendErrorKind::Malformed);

  // An approved quote on a real network that is not listed is still refused.
  auto real = sepolia_quote("10000");
  d.approvals[real.quote_id] = ApprovalRecord{ApprovalState::Approved, std::string(kCapability), "eA=="};
  ASSERT_TRUE(save_json_now(path_, d));
  EXPECT_TRUE(check(prod, real).starts_with("denied: real network `eip155:84532`"));

  EXPECT_TRUE(run(prod.reject(q.quote_id)).value());
  EXPECT_FALSE(run(prod.reject(q.quote_id)).value());
  ASSERT_TRUE(run(prod.clear_approval(second.quote_id)));
  EXPECT_FALSE(doc().approvals.contains(q.quote_id));

  // reject and clear of an unknown id still write the file, creating it.
  fs::remove(path_);
  EXPECT_FALSE(run(prod.approve("x")).value());
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_FALSE(run(prod.reject("x")).value());
  EXPECT_EQ(read_file(path_), kEmptyPolicy);
}

TEST_F(SpendEngineTest, PruningAndSpentToday) {
  const std::string policy_text =
      R"({"counters":{"20451|mock:zav|musd":"1","20452|mock:zav|musd":"2","20460|mock:zav|musd":"3","junk|x":"4",)"
      R"("20454|mock:zav|musd":"abc"},"reservations":{)"
      R"("old":{"day":20451,"network":"n","asset":"a","amount":"1"},"kept":{"day":20452,"network":"n","asset":"a","amount":"1"}}})";
  policy(policy_text);
  auto spent = run(engine().spent_today("mock:zav", "musd", kToday));
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error().to_string(),
            "spend state malformed: amount `abc` is not an atomic-unit string: non-digit character");
  // A denial still saves what pruning removed.
  EXPECT_TRUE(check(engine(), mock_quote("1")).starts_with("denied: spend counter corrupt"));
  auto d = doc();
  EXPECT_EQ(d.counters.size(), 3u);
  EXPECT_FALSE(d.counters.contains("20451|mock:zav|musd"));
  EXPECT_FALSE(d.counters.contains("junk|x"));
  EXPECT_TRUE(d.counters.contains("20452|mock:zav|musd"));
  EXPECT_TRUE(d.counters.contains("20460|mock:zav|musd"));
  EXPECT_FALSE(d.reservations.contains("old"));
  EXPECT_TRUE(d.reservations.contains("kept"));

  // A release prunes reservations only.
  policy(policy_text);
  ASSERT_TRUE(run(engine().release_reservation("none", kToday)));
  d = doc();
  EXPECT_EQ(d.counters.size(), 5u);
  EXPECT_EQ(d.reservations.size(), 1u);

  EXPECT_EQ(run(engine().spent_today("mock:zav", "musd", kToday - kNanosPerDay)).value(), AtomicAmount(0));
  EXPECT_EQ(run(engine().spent_today("mock:zav", "musd", kToday - 2 * kNanosPerDay)).value(), AtomicAmount(2));
}

TEST_F(SpendEngineTest, CorruptFileStopsEveryOperation) {
  policy(R"({"approvals":{"q":{}}})");
  auto e = engine();
  const std::string want = "payment store at " + path_.string() + " is corrupt: missing field `state`";
  EXPECT_TRUE(check(e, mock_quote("1")).starts_with("error: " + want));
  auto r = run(e.release_reservation("q", kToday));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SpendErrorKind::Store);
  EXPECT_FALSE(run(e.pending()));
  EXPECT_FALSE(run(e.reject("q")));
  EXPECT_EQ(read_file(path_), R"({"approvals":{"q":{}}})");
}

// ---- processes racing on one cap ----

constexpr int kTasks = 8;
constexpr int kRounds = 6;
constexpr std::string_view kRacePolicy = R"({"defaults":{"max_per_day":"40"}})";

// One task's rounds: reserve a fresh quote, release every other one it got.
rt::Task<std::pair<int, int>> race_task(SpendPolicyEngine e, AssetRegistry registry, uint64_t salt) {
  int reserved = 0, released = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto q = mock_quote("1", salt + static_cast<uint64_t>(i));
    auto task = e.check_and_reserve(q, registry, kToday);
    auto d = co_await std::move(task);
    if (!d) co_return std::pair{-1, -1};
    if (!std::holds_alternative<SpendReserved>(*d)) continue;
    ++reserved;
    if (i % 2 == 0) {
      auto rel = e.release_reservation(q.quote_id, kToday);
      if (!(co_await std::move(rel))) co_return std::pair{-1, -1};
      ++released;
    }
  }
  co_return std::pair{reserved, released};
}

TEST(SpendChild, Run) {
  const char* role_env = std::getenv(kChildRoleVar);
  const char* dir_env = std::getenv(kChildDirVar);
  if (!role_env || !dir_env) GTEST_SKIP() << "only runs as a helper process";
  const fs::path dir = dir_env;
  auto rt = zav::testing::small_runtime("spend-child", 2);
  SpendPolicyEngine e(dir / "spend.json", SpendProfile::DevTest, false);
  auto registry = default_registry_v1(keypair(1).entity_id());
  std::vector<rt::TaskHandle<std::pair<int, int>>> tasks;
  const uint64_t base = static_cast<uint64_t>(::getpid()) * 1000;
  for (int t = 0; t < kTasks; ++t) tasks.push_back(rt::spawn(rt, race_task(e, registry, base + static_cast<uint64_t>(t) * 10)));
  int reserved = 0, released = 0;
  for (auto& t : tasks) {
    auto r = zav::testing::run_within(rt, base::Duration::from_secs(240), t.join());
    if (!r || r->first < 0) {
      std::ofstream(dir / ("out." + std::to_string(::getpid()))) << "failed";
      std::_Exit(1);
    }
    reserved += r->first;
    released += r->second;
  }
  std::ofstream(dir / ("out." + std::to_string(::getpid()))) << reserved << " " << released;
  std::_Exit(0);
}

TEST(SpendRace, ProcessesNeverPassTheDayCap) {
  zav::testing::TempDir dir;
  write_file(dir / "spend.json", kRacePolicy);
  std::vector<pid_t> kids;
  for (int i = 0; i < 4; ++i) kids.push_back(spawn_child("spend", dir.path(), "SpendChild.Run"));
  int reserved = 0, released = 0;
  for (pid_t k : kids) {
    ASSERT_EQ(wait_child(k), 0);
    std::ifstream in(dir / ("out." + std::to_string(k)));
    int a = -1, b = -1;
    in >> a >> b;
    ASSERT_GE(a, 0);
    reserved += a;
    released += b;
  }
  auto d = load_json_now<SpendPolicyFile>(dir / "spend.json");
  ASSERT_TRUE(d) << d.error().to_string();
  const std::string total = d->counters.at(counter_key(kDay, "mock:zav", "musd"));
  EXPECT_EQ(total, std::to_string(reserved - released));
  // Every task's first round finds room and later kept reservations fill
  // the cap exactly: no lost update lets one more through.
  EXPECT_EQ(total, "40");
  EXPECT_EQ(static_cast<int>(d->reservations.size()), reserved - released);
  EXPECT_EQ(spend_file_mode(dir / "spend.json"), 0600u);
}

}  // namespace
}  // namespace zav::payments
