// The Redis pieces that need no server: URL rules, the RESP reader and
// writer, the stored-event record, failure classification, the XRANGE reply
// reader and the consumer-side dedup set.
#include <gtest/gtest.h>

#include <random>

#include "base/json_reader.h"
#include "bus/redis/connection_info.h"
#include "bus/redis/redis_adapter.h"
#include "bus/redis/resp.h"
#include "bus/redis/stored_format.h"
#include "bus/redis/stream_dedup.h"

namespace zav::bus {
namespace {

using redis::RespValue;

TEST(RedisUrl, Accepted) {
  struct Row {
    const char* url;
    std::variant<redis::TcpAddress, redis::UnixAddress> address;
    int64_t db;
    std::optional<std::string> user, pass;
    int protocol;
  };
  const Row rows[] = {
      {"redis://host", redis::TcpAddress{"host", 6379}, 0, {}, {}, 2},
      {"redis://host:6380/2", redis::TcpAddress{"host", 6380}, 2, {}, {}, 2},
      {"redis://host:6380/2/", redis::TcpAddress{"host", 6380}, 2, {}, {}, 2},
      {"redis://host/-1", redis::TcpAddress{"host", 6379}, -1, {}, {}, 2},
      {"valkey://127.0.0.1:7000", redis::TcpAddress{"127.0.0.1", 7000}, 0, {}, {}, 2},
      {"redis://[::1]:7000/+3", redis::TcpAddress{"::1", 7000}, 3, {}, {}, 2},
      {"redis://u%40x:p%3Aw@h", redis::TcpAddress{"h", 6379}, 0, "u@x", "p:w", 2},
      {"redis://:secret@h?protocol=resp3", redis::TcpAddress{"h", 6379}, 0, {}, "secret", 3},
      {"REDIS://h?protocol=2", redis::TcpAddress{"h", 6379}, 0, {}, {}, 2},
      {"unix:///tmp/redis.sock?db=3&user=u&pass=p", redis::UnixAddress{"/tmp/redis.sock"}, 3, "u", "p", 2},
      {"redis+unix:///tmp/a%20b.sock?protocol=3", redis::UnixAddress{"/tmp/a b.sock"}, 0, {}, {}, 3},
      {"valkey+unix://localhost/tmp/s", redis::UnixAddress{"/tmp/s"}, 0, {}, {}, 2},
      {"unix:/tmp/s?db=1&db=2", redis::UnixAddress{"/tmp/s"}, 2, {}, {}, 2},
  };
  for (const auto& row : rows) {
    auto r = redis::parse_redis_url(row.url);
    ASSERT_TRUE(r) << row.url << ": " << r.error().message;
    EXPECT_EQ(r->address, row.address) << row.url;
    EXPECT_EQ(r->db, row.db) << row.url;
    EXPECT_EQ(r->username, row.user) << row.url;
    EXPECT_EQ(r->password, row.pass) << row.url;
    EXPECT_EQ(r->protocol, row.protocol) << row.url;
  }
}

TEST(RedisUrl, Refused) {
  const std::pair<const char*, std::string> rows[] = {
      {"http://example.com", "Redis URL did not parse"},
      {"not a url", "Redis URL did not parse"},
      {"redis://h:99999", "Redis URL did not parse"},
      {"redis:localhost", "Missing hostname"},
      {"redis://", "Missing hostname"},
      {"redis://0.0.0.0", "Cannot connect to a wildcard address (0.0.0.0 or ::)"},
      {"redis://[::]:1", "Cannot connect to a wildcard address (0.0.0.0 or ::)"},
      {"rediss://0.0.0.0", "Cannot connect to a wildcard address (0.0.0.0 or ::)"},
      {"rediss://h", std::string(redis::kTlsUnavailable)},
      {"valkeys://h", std::string(redis::kTlsUnavailable)},
      {"redis://h/x", "Invalid database number"},
      {"redis://h/+", "Invalid database number"},
      {"redis://h/9223372036854775808", "Invalid database number"},
      {"redis://%ff@h", "Username is not valid UTF-8 string"},
      {"redis://u:%ff@h", "Password is not valid UTF-8 string"},
      {"unix:relative", "Missing path"},
      {"unix://otherhost/tmp/s", "Missing path"},
      {"unix:///tmp/s?db=x", "Invalid database number"},
      {"redis://h?protocol=4", "Invalid protocol version"},
      {"unix:///tmp/s?protocol=RESP3", "Invalid protocol version"},
  };
  for (const auto& [url, text] : rows) {
    auto r = redis::parse_redis_url(url);
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().message.starts_with(text)) << url << ": " << r.error().message;
  }
  // The refusal never repeats the URL or its password.
  auto r = RedisAdapter::create(RedisAdapterConfig::from_url("redis://user:hunter2@0.0.0.0"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AdapterErrorKind::Connection);
  EXPECT_EQ(r.error().to_string().find("hunter2"), std::string::npos);
}

std::vector<RespValue> read_all(std::string_view bytes, size_t chunk) {
  redis::RespReader r;
  std::vector<RespValue> out;
  for (size_t i = 0; i < bytes.size(); i += chunk) {
    r.feed(bytes.substr(i, chunk));
    for (;;) {
      auto v = r.next();
      EXPECT_TRUE(v) << v.error().message;
      if (!v || !*v) break;
      out.push_back(std::move(**v));
    }
  }
  return out;
}

TEST(Resp, ReadsRepliesInAnyPieces) {
  const std::string stream =
      "+OK\r\n-ERR bad thing\r\n:42\r\n$5\r\nhe\r\no\r\n$-1\r\n*-1\r\n*2\r\n*0\r\n$0\r\n\r\n"
      "_\r\n#t\r\n,1.5\r\n(123\r\n=7\r\ntxt:abc\r\n!4\r\nOOPS\r\n%1\r\n+k\r\n:1\r\n~1\r\n:2\r\n"
      ">2\r\n+message\r\n+x\r\n|1\r\n+meta\r\n+m\r\n+after-attribute\r\n";
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{7}, stream.size()}) {
    auto v = read_all(stream, chunk);
    ASSERT_EQ(v.size(), 17u) << chunk;
    EXPECT_EQ(v[0].type, RespValue::Type::SimpleString);
    EXPECT_EQ(v[1].error_code(), "ERR");
    EXPECT_EQ(v[1].error_message(), "bad thing");
    EXPECT_EQ(v[2].integer, 42);
    EXPECT_EQ(v[3].str, "he\r\no");
    EXPECT_EQ(v[4].type, RespValue::Type::Nil);
    EXPECT_EQ(v[5].type, RespValue::Type::Nil);
    ASSERT_EQ(v[6].elements.size(), 2u);
    EXPECT_EQ(v[6].elements[1].str, "");
    EXPECT_EQ(v[7].type, RespValue::Type::Nil);
    EXPECT_EQ(v[8].integer, 1);
    EXPECT_EQ(v[9].str, "1.5");
    EXPECT_EQ(v[10].str, "123");
    EXPECT_EQ(v[11].str, "txt:abc");
    EXPECT_TRUE(v[12].is_error());
    EXPECT_EQ(v[13].elements.size(), 2u);
    EXPECT_EQ(v[14].type, RespValue::Type::Set);
    EXPECT_EQ(v[15].type, RespValue::Type::Push);
    EXPECT_EQ(v[16].str, "after-attribute") << "attributes are skipped";
  }
}

TEST(Resp, FaultsAreStickyAndBounded) {
  for (const char* bad : {"?x\r\n", "$-2\r\n", ":12a\r\n", "$3\r\nabcd\r\n", "#x\r\n", "*-5\r\n", "\r\n"}) {
    redis::RespReader r;
    r.feed(bad);
    auto v = r.next();
    ASSERT_FALSE(v) << bad;
    EXPECT_TRUE(v.error().message.starts_with("protocol error: "));
    EXPECT_FALSE(r.next()) << "sticky";
  }
  // Nesting: exactly kMaxDepth aggregates inside one another are read, one
  // more is refused.
  auto nested = [](size_t depth) {
    std::string t;
    for (size_t i = 0; i < depth; ++i) t += "*1\r\n";
    return t + ":1\r\n";
  };
  redis::RespReader at_limit;
  at_limit.feed(nested(redis::RespReader::kMaxDepth));
  auto ok = at_limit.next();
  ASSERT_TRUE(ok && *ok) << "a reply nested exactly to the limit";
  const RespValue* v = &**ok;
  for (size_t i = 0; i < redis::RespReader::kMaxDepth; ++i) {
    ASSERT_EQ(v->type, RespValue::Type::Array);
    ASSERT_EQ(v->elements.size(), 1u);
    v = &v->elements[0];
  }
  EXPECT_EQ(v->integer, 1);
  redis::RespReader deep;
  deep.feed(nested(redis::RespReader::kMaxDepth + 1));
  auto refused = deep.next();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "protocol error: nesting too deep");
  redis::RespReader huge;
  huge.feed("$999999999999\r\n");
  EXPECT_FALSE(huge.next());
  redis::RespReader line;
  line.feed(std::string(redis::RespReader::kMaxLineLength + 10, '+'));
  EXPECT_FALSE(line.next());
}

TEST(Resp, HostileStreamsNeverBreakTheReader) {
  std::mt19937_64 rng(99);
  SCOPED_TRACE("seed 99");
  const std::string base = "*2\r\n$5\r\n1-0\r\n\r\n*4\r\n$1\r\nd\r\n$3\r\n{}x\r\n+dedup_id\r\n:7\r\n%1\r\n#f\r\n_\r\n";
  for (int i = 0; i < 30000; ++i) {
    std::string s = base;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < edits; ++k) {
      size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0: s[at] = "*$:+-%~>|_#,!=(\r\n0123456789"[rng() % 27]; break;
        case 1: s.erase(at, 1); break;
        default: s.insert(at, 1, static_cast<char>(rng() % 256)); break;
      }
    }
    redis::RespReader r;
    size_t pos = 0;
    for (int step = 0; step < 64 && pos < s.size(); ++step) {
      size_t n = 1 + rng() % 8;
      r.feed(std::string_view(s).substr(pos, n));
      pos += n;
      auto v = r.next();
      if (!v) break;
    }
  }
}

TEST(Resp, CommandsAreArraysOfBulkStrings) {
  std::string out;
  redis::append_command(out, {"XADD", "k y", "", std::string_view("a\0b\r\n", 5)});
  EXPECT_EQ(out, std::string("*4\r\n$4\r\nXADD\r\n$3\r\nk y\r\n$0\r\n\r\n$5\r\na\0b\r\n\r\n", 40));
}

base::Bytes bytes(std::string_view s) { return base::Bytes::copy_from(s); }

TEST(StoredFormat, WriterSplicesJsonAndFallsBackForAnythingElse) {
  InternalEvent e{bytes(R"({"k":1})"), 42, 3};
  EXPECT_EQ(redis::serialize_event(e).value(), R"({"r":{"k":1},"t":42,"s":3})");
  InternalEvent spaced{bytes(R"({ "b" : 1 })"), 1, 0};
  EXPECT_EQ(redis::serialize_event(spaced).value(), R"({"r":{ "b" : 1 },"t":1,"s":0})");
  const std::string odd[] = {"not json", " {}", "{} ", "1,\"t\":5", "{\"a\":1}x", std::string("\xff", 1), "",
                             std::string(127, '[') + std::string(127, ']'), std::string(400, '9'), "1e400",
                             "\"\\ud800\"", "[1,]", "{\"a\"}", "01", "-", "1.", "tru"};
  for (const auto& raw : odd) {
    InternalEvent ev{bytes(raw), 7, 9};
    auto rec = redis::serialize_event(ev).value();
    EXPECT_TRUE(rec.starts_with("{\"b\":\"")) << raw << " -> " << rec;
    auto back = redis::read_stored_record(bytes(rec));
    ASSERT_TRUE(back) << raw;
    EXPECT_EQ(back->raw.as_string_view(), raw) << "comes back byte for byte";
    EXPECT_EQ(back->insertion_ts, 7u);
    EXPECT_EQ(back->shard_id, 9);
  }
  const std::string spliced[] = {std::string(126, '[') + std::string(126, ']'), std::string(301, '9'), "1e5",
                                 "\"\\u00e9\"", "-0", "[ 1 , {\"a\" : [ ] } ]", "{\"a\":1,\"a\":2}",
                                 "\"\xc3\xa9\\n\""};
  for (const auto& raw : spliced) {
    auto rec = redis::serialize_event(InternalEvent{bytes(raw), 1, 1}).value();
    EXPECT_EQ(rec, "{\"r\":" + raw + ",\"t\":1,\"s\":1}") << raw;
  }
}

TEST(StoredFormat, LenientReader) {
  struct Row {
    const char* record;
    const char* raw;  // null: unreadable
    uint64_t t;
    uint16_t s;
  };
  const Row rows[] = {
      {R"({"r":{"k":1},"t":42,"s":3})", R"({"k":1})", 42, 3},
      {R"({"s":4,"r":[1,2],"x":true})", "[1,2]", 0, 4},
      {R"( { "r" : "a b" , "t" : 18446744073709551615 } )", R"("a b")", UINT64_MAX, 0},
      {R"([{"a":1},5])", R"({"a":1})", 5, 0},
      {R"([null,1,65535])", "null", 1, 65535},
      {R"({"b":"aGk=","t":1})", "hi", 1, 0},
      {R"({"r":1,"b":"aGk="})", "1", 0, 0},
      {R"({"x":1,"x":2,"r":0})", "0", 0, 0},
      {R"({"r":1,"r":2})", nullptr, 0, 0},
      {R"({"t":1,"s":2})", nullptr, 0, 0},
      {R"({"r":1,"s":65536})", nullptr, 0, 0},
      {R"({"r":1,"t":-1})", nullptr, 0, 0},
      {R"({"r":1,"t":1.0})", nullptr, 0, 0},
      {R"({"r":1,"t":1,"t":2})", nullptr, 0, 0},
      {R"([])", nullptr, 0, 0},
      {R"([1,2,3,4])", nullptr, 0, 0},
      {R"({"r":1} x)", nullptr, 0, 0},
      {R"({"b":"!!"})", nullptr, 0, 0},
      {"not json", nullptr, 0, 0},
  };
  for (const auto& row : rows) {
    auto r = redis::read_stored_record(bytes(row.record));
    if (!row.raw) {
      EXPECT_FALSE(r) << row.record;
      continue;
    }
    ASSERT_TRUE(r) << row.record << ": " << r.error().to_string();
    EXPECT_EQ(r->raw.as_string_view(), row.raw) << row.record;
    EXPECT_EQ(r->insertion_ts, row.t) << row.record;
    EXPECT_EQ(r->shard_id, row.s) << row.record;
  }
  std::string deep = R"({"r":)" + std::string(200000, '[') + "}";
  EXPECT_FALSE(redis::read_stored_record(bytes(deep)));
  auto e = redis::deserialize_event("1-0", "ab:0:1:0", bytes("[]"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, AdapterErrorKind::Serialization);
}

// Random well-formed JSON: the writer's quick test and the reader must agree.
std::string random_json(std::mt19937_64& rng, int depth) {
  switch (rng() % (depth > 6 ? 4 : 6)) {
    case 0: return std::to_string(static_cast<int64_t>(rng()) >> (rng() % 64));
    case 1: {
      const char* parts[] = {"a", "\\n", "\\u0041", "\xc3\xa9", "\\\"", " ", "/", "\\/", "\xf0\x9f\x98\x80"};
      std::string s = "\"";
      for (int k = static_cast<int>(rng() % 5); k > 0; --k) s += parts[rng() % std::size(parts)];
      return s + "\"";
    }
    case 2: {
      const char* nums[] = {"0", "-0", "1.5", "-2.25e3", "1E-7", "123456789012345678901234567890", "0.0"};
      return nums[rng() % std::size(nums)];
    }
    case 3: {
      const char* lits[] = {"true", "false", "null"};
      return lits[rng() % 3];
    }
    case 4: {
      std::string s = "[";
      for (int k = static_cast<int>(rng() % 4); k > 0; --k) s += random_json(rng, depth + 1) + (k > 1 ? (rng() % 2 ? "," : " , ") : "");
      return s + "]";
    }
    default: {
      std::string s = "{";
      for (int k = static_cast<int>(rng() % 4); k > 0; --k)
        s += "\"k" + std::to_string(rng() % 3) + "\":" + random_json(rng, depth + 1) + (k > 1 ? "," : "");
      return s + "}";
    }
  }
}

TEST(StoredFormat, WellFormedPayloadsAreSplicedVerbatim) {
  std::mt19937_64 rng(77);
  SCOPED_TRACE("seed 77");
  for (int i = 0; i < 20000; ++i) {
    std::string raw = random_json(rng, 0);
    ASSERT_TRUE(base::json::parse(raw)) << raw;
    auto rec = redis::serialize_event(InternalEvent{bytes(raw), 3, 4}).value();
    ASSERT_EQ(rec, "{\"r\":" + raw + ",\"t\":3,\"s\":4}") << raw;
    ASSERT_EQ(redis::read_stored_record(bytes(rec)).value().raw.as_string_view(), raw);
  }
}

TEST(StoredFormat, RandomPayloadsRoundTripAndHostileRecordsAreSafe) {
  std::mt19937_64 rng(1234);
  SCOPED_TRACE("seed 1234");
  const std::string pieces[] = {"{", "}", "[", "]", "\"", ":", ",", "1", "-0", "1e5", "true", "null", " ",
                                "\\", "\\u00e9", "\xc3\xa9", "\xff", "\"r\"", "\"t\""};
  for (int i = 0; i < 20000; ++i) {
    std::string raw;
    int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) raw += pieces[rng() % std::size(pieces)];
    InternalEvent ev{bytes(raw), rng(), static_cast<uint16_t>(rng())};
    auto rec = redis::serialize_event(ev).value();
    auto back = redis::read_stored_record(bytes(rec));
    ASSERT_TRUE(back) << raw;
    ASSERT_EQ(back->raw.as_string_view(), raw);
    ASSERT_EQ(back->insertion_ts, ev.insertion_ts);
    ASSERT_EQ(back->shard_id, ev.shard_id);
    // Mutated records: any answer, never a crash.
    std::string bad = rec;
    bad[rng() % bad.size()] = static_cast<char>(rng() % 256);
    (void)redis::read_stored_record(bytes(bad));
  }
}

RespValue bulk(std::string s) { return RespValue{RespValue::Type::BulkString, std::move(s), 0, {}}; }
RespValue simple(std::string s) { return RespValue{RespValue::Type::SimpleString, std::move(s), 0, {}}; }
RespValue err(std::string s) { return RespValue{RespValue::Type::Error, std::move(s), 0, {}}; }
RespValue arr(std::vector<RespValue> v) { return RespValue{RespValue::Type::Array, {}, 0, std::move(v)}; }
RespValue nil() { return RespValue{}; }

TEST(RedisClassify, WriteFailures) {
  struct Row {
    RespValue reply;
    AdapterErrorKind kind;
  };
  const Row single[] = {{err("LOADING Redis is loading"), AdapterErrorKind::Transient},
                        {err("READONLY You can't write"), AdapterErrorKind::Transient},
                        {err("MOVED 1 h:1"), AdapterErrorKind::Transient},
                        {err("ERR something"), AdapterErrorKind::Fatal},
                        {err("ERR BUSY running a script"), AdapterErrorKind::Transient},
                        {err("NOPERM this user has no permissions"), AdapterErrorKind::Fatal},
                        {err("EXECABORT Transaction discarded"), AdapterErrorKind::Fatal},
                        {err("WHATEVER NOREPLICAS Not enough good replicas"), AdapterErrorKind::Transient}};
  for (const auto& r : single) EXPECT_EQ(redis::classify_single_error(r.reply).kind, r.kind) << r.reply.str;

  EXPECT_TRUE(redis::classify_exec_reply(arr({bulk("1-0"), bulk("1-1")})));
  auto wrongtype = redis::classify_exec_reply(arr({bulk("1-0"), err("WRONGTYPE Operation against a key")}));
  ASSERT_FALSE(wrongtype);
  EXPECT_EQ(wrongtype.error().kind, AdapterErrorKind::Fatal);
  EXPECT_EQ(wrongtype.error().text, "WRONGTYPE Operation against a key");
  EXPECT_EQ(redis::classify_exec_reply(arr({err("ERR BUSY x")})).error().kind, AdapterErrorKind::Fatal)
      << "inside EXEC only the code counts";
  EXPECT_EQ(redis::classify_exec_reply(arr({err("TRYAGAIN x")})).error().kind, AdapterErrorKind::Transient);
  EXPECT_EQ(redis::classify_exec_reply(nil()).error().kind, AdapterErrorKind::Transient)
      << "a transaction that did not run is not a success";
  EXPECT_EQ(redis::classify_exec_reply(simple("OK")).error().kind, AdapterErrorKind::Fatal);
  EXPECT_EQ(redis::classify_client_error(redis::RedisError::io("reset")).kind, AdapterErrorKind::Transient);
  EXPECT_EQ(redis::classify_client_error({redis::RedisErrorKind::Protocol, "bad", {}}).kind, AdapterErrorKind::Fatal);
}

TEST(RedisClassify, ADiscardedTransactionFailsAsItsRefusedCommand) {
  const RespValue queued = simple("QUEUED");
  auto loading = redis::classify_transaction(
      {simple("OK"), queued, err("LOADING Redis is loading the dataset in memory"), err("EXECABORT Transaction discarded")});
  ASSERT_FALSE(loading);
  EXPECT_EQ(loading.error().kind, AdapterErrorKind::Transient) << "a restarting server is waited for";
  auto syntax = redis::classify_transaction({simple("OK"), err("ERR wrong number of arguments"), err("EXECABORT x")});
  EXPECT_EQ(syntax.error().kind, AdapterErrorKind::Fatal);
  EXPECT_EQ(redis::classify_transaction({simple("OK"), queued, err("EXECABORT x")}).error().kind,
            AdapterErrorKind::Fatal);
  EXPECT_EQ(redis::classify_transaction({err("LOADING x"), err("LOADING x"), err("ERR EXEC without MULTI")}).error().kind,
            AdapterErrorKind::Transient);
  EXPECT_TRUE(redis::classify_transaction({simple("OK"), queued, arr({bulk("1-0")})}));
}

TEST(RedisFindBatch, PlacesTheBatchAmongTheNewestEntries) {
  auto entry = [](std::string id, std::string dedup) {
    return arr({bulk(std::move(id)), arr({bulk("d"), bulk("{}"), bulk("dedup_id"), bulk(std::move(dedup))})});
  };
  struct Case {
    RespValue reply;
    std::optional<bool> found;
    std::optional<std::string> last;
  };
  std::vector<Case> cases;
  cases.push_back({arr({entry("9-0", "ab:3:7:1"), entry("8-0", "ab:3:7:0")}), true, "9-0"});
  cases.push_back({arr({entry("9-0", "other:3:7:0"), entry("8-0", "ab:3:5:1")}), false, "8-0"});
  cases.push_back({arr({entry("9-0", "ab:4:7:0"), entry("8-0", "ab:3:70:0")}), std::nullopt, "8-0"});
  cases.push_back({arr({entry("9-0", "ab:3:7x:0"), entry("8-0", "abc:3:7:0")}), std::nullopt, "8-0"});
  cases.push_back({arr({}), std::nullopt, std::nullopt});
  cases.push_back({nil(), false, std::nullopt});
  for (size_t i = 0; i < cases.size(); ++i) {
    std::optional<std::string> last;
    EXPECT_EQ(redis::find_batch_in(cases[i].reply, 0xab, 3, 7, last), cases[i].found) << i;
    EXPECT_EQ(last, cases[i].last) << i;
  }
}

RespValue entry(std::string id, std::vector<RespValue> fields) { return arr({bulk(std::move(id)), arr(std::move(fields))}); }

TEST(RedisXrange, ReadsEntriesAndMovesPastUnreadableOnes) {
  RespValue reply = arr({
      entry("1-0", {bulk("d"), bulk(R"({"r":{"a":1},"t":5,"s":0})"), bulk("dedup_id"), bulk("ab:0:10:0")}),
      entry("2-0", {bulk("x"), bulk("y")}),                                            // no record
      entry("3-0", {bulk("d"), bulk(R"({"t":1,"s":2})")}),                              // no "r"
      entry("4-0", {simple("d"), bulk(R"({"r":2})"), simple("dedup_id"), simple("s")}),  // simple strings
      entry("5-0", {bulk("d"), bulk("not json")}),
  });
  auto r = redis::read_xrange_reply(reply, 5);
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0].id, "1-0");
  EXPECT_EQ(r.events[0].dedup_id, "ab:0:10:0");
  EXPECT_EQ(r.events[0].raw.as_string_view(), R"({"a":1})");
  EXPECT_EQ(r.events[0].insertion_ts, 5u);
  EXPECT_EQ(r.events[1].dedup_id, "s");
  EXPECT_EQ(r.next_id, "5-0") << "an unreadable last entry still moves the cursor";
  EXPECT_FALSE(r.has_more);

  auto two = redis::read_xrange_reply(reply, 2);
  EXPECT_EQ(two.events.size(), 1u);
  EXPECT_EQ(two.next_id, "2-0");
  EXPECT_TRUE(two.has_more);

  auto zero = redis::read_xrange_reply(reply, 0);
  EXPECT_TRUE(zero.events.empty());
  EXPECT_FALSE(zero.next_id);
  EXPECT_TRUE(zero.has_more);

  EXPECT_FALSE(redis::read_xrange_reply(simple("OK"), 3).has_more);
  auto junk = redis::read_xrange_reply(arr({bulk("x"), arr({}), entry("9-0", {bulk("d")})}), 10);
  EXPECT_TRUE(junk.events.empty());
  EXPECT_EQ(junk.next_id, "9-0");
  auto no_dedup = redis::read_xrange_reply(arr({entry("1-1", {bulk("d"), bulk(R"({"r":1})")})}), 1);
  ASSERT_EQ(no_dedup.events.size(), 1u);
  EXPECT_FALSE(no_dedup.events[0].dedup_id);
}

TEST(Dedup, FirstInFirstOut) {
  auto one = RedisStreamDedup::with_capacity(1);
  std::vector<bool> got;
  for (auto id : {"a", "a", "b", "a"}) got.push_back(one.is_duplicate(id));
  EXPECT_EQ(got, (std::vector<bool>{false, true, false, false}));
  auto three = RedisStreamDedup::with_capacity(3);
  got.clear();
  for (auto id : {"a", "b", "c", "a", "d", "a"}) got.push_back(three.is_duplicate(id));
  EXPECT_EQ(got, (std::vector<bool>{false, false, false, true, false, false}));
  EXPECT_EQ(three.len(), 3u);
  EXPECT_TRUE(three.is_duplicate("a"));
  EXPECT_EQ(three.len(), 3u);
  EXPECT_FALSE(three.is_duplicate(""));
  EXPECT_TRUE(three.is_duplicate(""));
  three.clear();
  EXPECT_TRUE(three.is_empty());
  EXPECT_EQ(three.capacity(), 3u);
  EXPECT_FALSE(three.is_duplicate("a"));
  EXPECT_EQ(RedisStreamDedup::with_capacity(0).capacity(), 1u);
  EXPECT_EQ(RedisStreamDedup::with_capacity(20'000'000).capacity(), 16'777'216u);
}

TEST(Dedup, MatchesAPlainModel) {
  std::mt19937_64 rng(5);
  SCOPED_TRACE("seed 5");
  auto d = RedisStreamDedup::with_capacity(50);
  std::deque<std::string> model;
  for (int i = 0; i < 20000; ++i) {
    std::string id = std::to_string(rng() % 120);
    bool want = std::find(model.begin(), model.end(), id) != model.end();
    if (!want) {
      if (model.size() == 50) model.pop_front();
      model.push_back(id);
    }
    ASSERT_EQ(d.is_duplicate(id), want) << i;
    ASSERT_LE(d.len(), 50u);
  }
}

}  // namespace
}  // namespace zav::bus
