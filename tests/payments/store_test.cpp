// The locked JSON file store and the engine state file over real files:
// missing and empty documents, owner-only saves, the lock's side file,
// cross-process increments, the state file's byte form and its reader.
#include <sys/stat.h>

#include <fstream>

#include "engine_fixture.h"
#include "payments/engine/engine_state.h"
#include "payments/engine/state_encoder.h"
#include "payments/store/json_store.h"
#include "payments/store/lock_guard.h"

namespace zav::payments {
namespace {

namespace fs = std::filesystem;
using namespace testing;

uint32_t mode_of(const fs::path& p) {
  struct ::stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class StoreTest : public ::testing::Test {
 protected:
  zav::testing::TempDir dir_;
  std::shared_ptr<rt::Runtime> rt_ = zav::testing::small_runtime("store", 2);
  fs::path doc_ = dir_ / "engine.json";

  template <class T>
  T run(rt::Task<T> t) {
    return zav::testing::run_within(rt_, base::Duration::from_secs(60), std::move(t));
  }
  static rt::Task<base::Result<int, StoreError>> bump(fs::path p) {
    auto task = mutate_json<Counter>(p, [](Counter& c) { return static_cast<int>(++c.n); });
    co_return co_await std::move(task);
  }
};

TEST_F(StoreTest, MissingEmptyAndTrailing) {
  auto missing = load_json_now<EngineState>(doc_);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, EngineState{});
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n", "EOF while parsing a value at line 2 column 0"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[]", "invalid type: sequence, expected struct EngineState at line 1 column 0"},
      {R"({"quotes":{"q":{"idempotency_key":"k"}}})", "missing field `payload_hash` at line 1 column 38"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(doc_, c.text);
    auto r = load_json_now<EngineState>(doc_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StoreErrorKind::Corrupt);
    EXPECT_EQ(r.error().to_string(), "payment store at " + doc_.string() + " is corrupt: " + c.message);
    // A change over a corrupt document runs nothing and rewrites nothing.
    bool ran = false;
    auto task = mutate_json<EngineState>(doc_, [&ran](EngineState&) { return ran = true; });
    auto m = run(std::move(task));
    EXPECT_FALSE(m);
    EXPECT_FALSE(ran);
    EXPECT_EQ(read_file(doc_), c.text);
  }
}

TEST_F(StoreTest, SavesOwnerOnlyAndLocksThroughASideFile) {
  write_file(doc_, "{}");
  ::chmod(doc_.c_str(), 0644);
  const mode_t old = ::umask(022);
  ASSERT_TRUE(run(bump(doc_)));
  ::umask(old);
  EXPECT_EQ(mode_of(doc_), 0600u);
  EXPECT_EQ(read_file(doc_), R"({"n":1})");
  EXPECT_EQ(mode_of(dir_ / "engine.json.lock"), 0644u) << "side files are 0666 narrowed by the umask";
  // Only the document and its lock file remain: no temporary is left.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"engine.json", "engine.json.lock"}));

  // A document in a folder that does not exist yet.
  fs::path deep = dir_ / "a" / "b" / "c.json";
  ASSERT_TRUE(run(bump(deep)));
  EXPECT_EQ(read_file(deep), R"({"n":1})");

  // "engine" and "engine.json" in one folder do not share a temporary.
  fs::path bare = dir_ / "engine";
  ASSERT_TRUE(run(bump(bare)));
  EXPECT_EQ(read_file(bare), R"({"n":1})");
  EXPECT_EQ(read_file(doc_), R"({"n":1})");

  // While a guard is held another change waits; dropping it lets it in.
  auto held = LockGuard::try_acquire_now(doc_);
  ASSERT_TRUE(held && *held);
  auto waiting = rt::spawn(rt_, bump(doc_));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(waiting.is_finished());
  EXPECT_EQ(read_file(doc_), R"({"n":1})");
  held->reset();
  auto done = zav::testing::run_within(rt_, base::Duration::from_secs(30), waiting.join());
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(**done, 2);
  EXPECT_TRUE(fs::exists(dir_ / "engine.json.lock")) << "the lock file stays";
}

TEST_F(StoreTest, IfChangedLeavesTheFileAlone) {
  ASSERT_TRUE(run(bump(doc_)));
  struct ::stat before {};
  ::stat(doc_.c_str(), &before);
  auto task = mutate_json_if_changed<Counter>(doc_, [](Counter& c) { return std::pair<uint64_t, bool>(c.n, false); });
  auto r = run(std::move(task));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
  struct ::stat after {};
  ::stat(doc_.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino) << "not rewritten";
}

TEST_F(StoreTest, CachedDocumentSeesEveryOtherWriter) {
  auto cache = std::make_shared<DocumentCache<Counter>>();
  auto bump_cached = [&] {
    auto task = mutate_json<Counter>(doc_, [](Counter& c) { return ++c.n; }, cache);
    return run(std::move(task));
  };
  EXPECT_EQ(*bump_cached(), 1u);
  EXPECT_EQ(*bump_cached(), 2u);
  write_file(doc_, R"({"n":41})");  // another writer
  EXPECT_EQ(*bump_cached(), 42u);
  write_file(doc_, "{");
  EXPECT_FALSE(bump_cached());
  fs::remove(doc_);
  EXPECT_EQ(*bump_cached(), 1u) << "a removed file is the empty document again";
}

TEST_F(StoreTest, ProcessesIncrementExactly) {
  std::vector<pid_t> kids{spawn_child("increment", dir_.path()), spawn_child("increment", dir_.path())};
  std::vector<rt::TaskHandle<base::Result<int, StoreError>>> local;
  for (int i = 0; i < 200; ++i) local.push_back(rt::spawn(rt_, bump(dir_ / "counter.json")));
  for (auto& t : local) {
    auto r = zav::testing::run_within(rt_, base::Duration::from_secs(120), t.join());
    ASSERT_TRUE(r && *r);
  }
  for (pid_t k : kids) EXPECT_EQ(wait_child(k), 0);
  auto c = load_json_now<Counter>(dir_ / "counter.json");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->n, 2200u);
}

// ---- the engine state file ----

QuoteRecord bare_record() {
  QuoteRecord r;
  r.idempotency_key = "k";
  r.payload_hash = "h";
  r.capability = "p/echo";
  r.caller_hex = "02";
  r.requirements_b64 = "cg==";
  r.payload_b64 = "cA==";
  r.in_flight = true;
  return r;
}

TEST(EngineStateFile, ByteForm) {
  EngineState s;
  s.consumed["h"] = "q1";
  s.consumed_transactions["mock:zav|T"] = "q1";
  s.quotes["q1"] = bare_record();
  const std::string golden =
      R"({"consumed":{"h":"q1"},"consumed_transactions":{"mock:zav|T":"q1"},"quotes":{"q1":{)"
      R"("idempotency_key":"k","payload_hash":"h","capability":"p/echo","caller_hex":"02",)"
      R"("requirements_b64":"cg==","payload_b64":"cA==","expires_at_ns":null,"in_flight":true,)"
      R"("in_flight_since_ns":null,"frozen":null,"served":false,"redeemed":false,"chain":[],)"
      R"("billing":null,"billing_published":false}}})";
  EXPECT_EQ(base::json::encode(s), golden);
  EXPECT_EQ(base::json::encode(EngineState{}), R"({"consumed":{},"consumed_transactions":{},"quotes":{}})");
  // The settle marker is written only while set, after the fifteen.
  s.quotes["q1"].settle_sent_at_ns = 18446744073709551615ULL;
  s.quotes["q1"].expires_at_ns = 5;
  const std::string marked = base::json::encode(s);
  EXPECT_NE(marked.find(R"("expires_at_ns":5,)"), std::string::npos);
  EXPECT_NE(marked.find(R"("billing_published":false,"settle_sent_at_ns":18446744073709551615}}})"), std::string::npos);
  // Read back and written again: the same bytes.
  auto back = base::json::decode<EngineState>(marked);
  ASSERT_TRUE(back);
  EXPECT_EQ(base::json::encode(*back), marked);
}

TEST(EngineStateFile, IncrementalEncoderWritesTheSameBytes) {
  StateEncoder enc;
  EngineState s;
  for (int i = 0; i < 5; ++i) {
    s.quotes["q" + std::to_string(i)] = bare_record();
    s.consumed["h" + std::to_string(i)] = "q" + std::to_string(i);
  }
  EXPECT_EQ(enc.encode(s), base::json::encode(s));
  EXPECT_EQ(enc.encode(s), base::json::encode(s)) << "from the memo";
  s.quotes["q2"].frozen = "amount_mismatch";
  s.quotes.erase("q3");
  s.quotes["q9\"x"] = bare_record();
  s.consumed_transactions["t"] = "q1";
  EXPECT_EQ(enc.encode(s), base::json::encode(s));
  s.quotes["q3"] = bare_record();
  EXPECT_EQ(enc.encode(s), base::json::encode(s)) << "a record removed and added again";
  EXPECT_EQ(enc.encode(EngineState{}), base::json::encode(EngineState{}));
}

TEST(EngineStateFile, Reader) {
  // Defaulted members absent, unknown members dropped, the later of two
  // records under one id kept.
  const std::string text =
      R"({"extra":1,"quotes":{"q":{"idempotency_key":"old","payload_hash":"h","capability":"c","caller_hex":"x",)"
      R"("requirements_b64":"r","payload_b64":"p","in_flight":false,"served":true},)"
      R"("q":{"idempotency_key":"k","payload_hash":"h","capability":"c","caller_hex":"x","requirements_b64":"r",)"
      R"("payload_b64":"p","expires_at_ns":null,"in_flight":false,"served":true,"other":[1]}}})";
  auto s = base::json::decode<EngineState>(text);
  ASSERT_TRUE(s) << s.error().to_string();
  const QuoteRecord& r = s->quotes.at("q");
  EXPECT_EQ(r.idempotency_key, "k");
  EXPECT_FALSE(r.redeemed || r.billing_published || r.billing || r.expires_at_ns);
  EXPECT_TRUE(r.chain.empty());
  EXPECT_EQ(base::json::encode(*s).find("other"), std::string::npos);

  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> errors = {
      {R"({"quotes":{"q":{"idempotency_key":"k","payload_hash":"h","capability":"c","caller_hex":"x",)"
       R"("requirements_b64":"r","payload_b64":"p","in_flight":false}}})",
       "missing field `served`"},
      {R"({"quotes":{},"quotes":{}})", "duplicate field `quotes`"},
      {R"({"quotes":{"q":[]}})", "invalid type: sequence, expected struct QuoteRecord"},
  };
  for (const Case& c : errors) {
    auto e = base::json::decode<EngineState>(c.text);
    ASSERT_FALSE(e) << c.text;
    EXPECT_EQ(e.error().description.substr(0, c.error.size()), c.error) << e.error().to_string();
  }
}

TEST(EngineStateFile, NestingLimit) {
  // 127 levels are read; 128 are refused, the document counting as one.
  auto nested = [](int levels) {
    // document, "quotes", record, "chain" array, event ... as far as it goes:
    // the depth is reached inside an unknown member's value.
    std::string inner;
    for (int i = 0; i < levels - 1; ++i) inner += "[";
    for (int i = 0; i < levels - 1; ++i) inner += "]";
    return R"({"x":)" + inner + "}";
  };
  EXPECT_TRUE(base::json::decode<EngineState>(nested(127)));
  auto deep = base::json::decode<EngineState>(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().description, "recursion limit exceeded");
}

}  // namespace
}  // namespace zav::payments
