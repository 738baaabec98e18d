"""The query engine binding: random queries against the plain reference
(tests/ulbrin/query_oracle.py), the sentinel byte vectors, the text forms,
the error vocabulary, the reader, the runners and their cache."""

import asyncio
import contextvars
import importlib.util
import json
import pathlib
import random
import struct

import pytest

from zav import _zav
from zav._zav import (
    AsyncZuraQueryRunner,
    CachePolicy,
    ExecuteOptions,
    InMemoryChainReader,
    LineageEntry,
    Predicate,
    QueryBuilder,
    ResultRow,
    UlbrinError,
    ZuraQuery,
    ZuraQueryRunner,
)

_spec = importlib.util.spec_from_file_location(
    "query_oracle", pathlib.Path(__file__).resolve().parents[2] / "tests" / "ulbrin" / "query_oracle.py")
oracle = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(oracle)

U64 = 2**64 - 1
WAIT = 30


def rows_of(result):
    return [[r.origin, r.seq, r.payload] for r in result]


# ---- random queries against the reference ----

ORIGINS = [1, 2, 255, 2**63 + 5]
FIELDS = ["v", "s", "b", "n.x", "missing", "origin", "seq"]


def random_payload(rng):
    if rng.random() < 0.1:
        return b"raw\xff" + bytes([rng.randrange(256)])
    doc = {}
    if rng.random() < 0.8:
        doc["v"] = rng.choice([rng.randrange(-5, 20), rng.randrange(-10, 40) / 2, True, False, None, "7"])
    if rng.random() < 0.7:
        doc["s"] = rng.choice(["alpha", "alps", "beta", "", "al"])
    if rng.random() < 0.5:
        doc["b"] = rng.random() < 0.5
    if rng.random() < 0.5:
        doc["n"] = {"x": rng.randrange(0, 4)}
    return json.dumps(doc, separators=(",", ":")).encode()


def random_chains(rng):
    chains = {}
    for origin in ORIGINS:
        for seq in rng.sample(range(0, 40), rng.randrange(0, 15)):
            chains.setdefault(origin, {})[seq] = random_payload(rng)
    return chains


class Pred:
    """A predicate built twice: as a Predicate and as the reference's wire."""

    def __init__(self, rng, depth=0):
        kinds = ["exists", "equals", "string_prefix", "numeric_at_least"]
        if depth < 3:
            kinds += ["and", "or", "not"]
        self.kind = rng.choice(kinds)
        if self.kind in ("and", "or"):
            self.children = [Pred(rng, depth + 1) for _ in range(rng.randrange(0, 3))]
        elif self.kind == "not":
            self.children = [Pred(rng, depth + 1)]
        else:
            self.field = rng.choice(FIELDS)
            self.arg = {
                "exists": None,
                "equals": rng.choice(["alpha", "true", "3", "0000000000000001", "1"]),
                "string_prefix": rng.choice(["al", "", "b", "00000000000000ff"]),
                "numeric_at_least": rng.choice([0.0, 2.5, 7.0, -1.0]),
            }[self.kind]

    def build(self):
        if self.kind == "and":
            return Predicate.and_([c.build() for c in self.children])
        if self.kind == "or":
            return Predicate.or_([c.build() for c in self.children])
        if self.kind == "not":
            return Predicate.not_(self.children[0].build())
        if self.kind == "exists":
            return Predicate.exists(self.field)
        return getattr(Predicate, self.kind)(self.field, self.arg)

    def wire(self, nodes):
        if self.kind in ("and", "or"):
            node = {"kind": self.kind, "children": [c.wire(nodes) for c in self.children]}
        elif self.kind == "not":
            node = {"kind": "not", "child": self.children[0].wire(nodes)}
        else:
            node = {"kind": self.kind, "key": {"axis": "brimholt", "key": self.field}}
            name = {"equals": "value", "string_prefix": "prefix", "numeric_at_least": "threshold"}.get(self.kind)
            if name:
                node[name] = self.arg
        nodes.append(node)
        return len(nodes) - 1


def source(rng, chains):
    origin = rng.choice(ORIGINS)
    held = chains.get(origin, {})
    pick = rng.random()
    if pick < 0.6:
        start = rng.randrange(0, 40)
        end = rng.randrange(start + 1, 42)
        rows = [[origin, s, held[s]] for s in sorted(held) if start <= s < end]
        return ZuraQuery.between(origin, start, end), rows
    if pick < 0.8:
        seq = rng.choice(sorted(held) or [0]) if rng.random() < 0.7 else 41
        return ZuraQuery.at(origin, seq), [[origin, seq, held[seq]]] if seq in held else []
    if pick < 0.9:
        return ZuraQuery.latest(origin), [[origin, max(held), held[max(held)]]] if held else []
    entries = [(rng.choice(ORIGINS), d, rng.choice([None, 3, U64])) for d in range(rng.randrange(0, 4))]
    q = ZuraQuery.lineage_emit(origin, [LineageEntry(o, d, t) for o, d, t in entries], rng.choice(["back", "forward"]))
    return q, [[o, t or 0, b""] for o, _, t in entries]


def hexed(rows):
    return [[o, s, p.hex()] for o, s, p in rows]


def filtered(rng, chains):
    q, rows = source(rng, chains)
    if rng.random() < 0.5:
        p = Pred(rng)
        nodes = []
        root = p.wire(nodes)
        q = ZuraQuery.filter(q, p.build())
        rows = oracle.run({"op": "filter", "rows": hexed(rows), "predicate": {"nodes": nodes, "root_idx": root}})
    return q, rows


GROUPS = [(None, None), (["origin"], "origin"), (["seq"], "seq"), (["origin", "seq"], "origin_seq")]
AGGREGATES = ["count", "sum", "avg", "min", "max", "percentile", "distinct_count"]
JOIN_KINDS = {"inner": "inner", "left_outer": "left", "right_outer": "right", "full_outer": "full"}
JOIN_KEYS = {"origin": "origin", "seq": "seq", "origin,seq": "origin_seq", "s": "field:s", "n.x": "field:n.x"}


def random_case(rng, chains):
    """(query, expected rows, whether order is unspecified)."""
    q, rows = filtered(rng, chains)
    shape = rng.random()
    if shape < 0.45:
        op = rng.choice(AGGREGATES)
        group_by, group = rng.choice(GROUPS)
        field = rng.choice(FIELDS)
        case = {"op": {"distinct_count": "distinct"}.get(op, op), "rows": hexed(rows), "group": group, "path": field}
        if op == "count":
            query = ZuraQuery.count(q, group_by)
        elif op == "percentile":
            case["p"] = rng.choice([0.0, 0.25, 0.5, 0.9, 1.0])
            query = ZuraQuery.percentile(q, field, case["p"], group_by)
        else:
            query = getattr(ZuraQuery, op)(q, field, group_by)
        return query, oracle.run(case), False
    if shape < 0.6:
        size = rng.choice([1, 3, 7, 2**64 - 1])
        return ZuraQuery.window(q, size), oracle.run({"op": "window", "rows": hexed(rows), "size": size}), False
    if shape < 0.9:
        rq, rrows = filtered(rng, chains)
        kind, key = rng.choice(list(JOIN_KINDS)), rng.choice(list(JOIN_KEYS))
        strategy = rng.choice([None, "hash_broadcast", "sort_merge"])
        case = {"op": "join", "left": hexed(rows), "right": hexed(rrows), "kind": JOIN_KINDS[kind],
                "key": JOIN_KEYS[key], "strategy": strategy or "hash_broadcast"}
        return ZuraQuery.join(q, rq, kind, key, strategy), oracle.run(case), True
    return q, rows, False


@pytest.mark.parametrize("seed", range(8))
def test_random_queries_match_the_reference(seed):
    rng = random.Random(seed)
    chains = random_chains(rng)
    reader = InMemoryChainReader()
    for origin, entries in chains.items():
        for seq, payload in entries.items():
            reader.append(origin, seq, payload)
    runner = ZuraQueryRunner(reader)
    for i in range(60):
        query, expected, unordered = random_case(rng, chains)
        got = rows_of(runner.execute(query))
        expected = [[o, s, bytes(p)] for o, s, p in expected]
        if unordered:
            got, expected = sorted(got), sorted(expected)
        assert got == expected, (seed, i, repr(query))
        for row in runner.execute(query):
            if row.origin == 0 and row.payload and not row.payload.startswith(b"{"):
                assert any(d is not None for d in (row.decode_aggregate(), row.decode_window(),
                                                    row.decode_joined())), (seed, i)


# ---- sentinel payloads ----

def payload_row(payload):
    reader = InMemoryChainReader()
    reader.append(1, 0, payload)
    return ZuraQueryRunner(reader).execute(ZuraQuery.at(1, 0))[0]


def test_aggregate_payload_vectors():
    a = payload_row(bytes.fromhex("000003")).decode_aggregate()
    assert (a.kind, a.group, a.value, a.count, repr(a)) == (
        "count", None, 3.0, 3, 'AggregateResult(kind="count", group=None, value=3)')
    a = payload_row(bytes.fromhex("01002a0201") + struct.pack("<d", 2.5)).decode_aggregate()
    g = a.group
    assert (a.kind, a.value, a.count, g.kind, g.origin, g.seq, repr(g)) == (
        "avg", 2.5, None, "origin", 42, None, "GroupKey(origin=0x2a)")
    a = payload_row(bytes.fromhex("010207090400")).decode_aggregate()
    assert (a.kind, a.value, repr(a.group)) == ("max", None, "GroupKey(origin=0x7, seq=9)")
    assert repr(a) == 'AggregateResult(kind="max", group=GroupKey(origin=0x7, seq=9), value=None)'
    a = payload_row(bytes.fromhex("0101050503")).decode_aggregate()
    assert (a.kind, a.count, a.value, a.group.kind, a.group.seq, a.group.origin) == (
        "distinct_count", 3, 3.0, "seq", 5, None)
    assert payload_row(bytes.fromhex("0001") + struct.pack("<d", float("nan"))).decode_aggregate().__repr__() == \
        'AggregateResult(kind="sum", group=None, value=NaN)'


def test_window_and_joined_payload_vectors():
    w = payload_row(bytes.fromhex("000a0101030268") + b"i").decode_window()
    assert (w.start, w.end, repr(w)) == (0, 10, "WindowBoundary(start=0, end=10, rows=<1 rows>)")
    assert rows_of(w.rows) == [[1, 3, b"hi"]]
    assert w.rows is not w.rows
    w.rows.clear()
    assert len(w.rows) == 1
    j = payload_row(bytes.fromhex("0101020000")).decode_joined()
    assert rows_of([j.left]) == [[1, 2, b""]] and j.right is None
    assert repr(j) == "JoinedRow(left=ResultRow(origin=0x0000000000000001, seq=2, payload=<0 bytes>), right=None)"
    # A forged row count costs nothing before the payload runs out.
    assert payload_row(bytes.fromhex("0001ffffffffffffffffff01")).decode_window() is None


@pytest.mark.parametrize("payload", [b"", b'{"a":1}', b"\x02", bytes.fromhex("010300" "00"),
                                     bytes.fromhex("0007"), bytes.fromhex("01"), bytes.fromhex("0003")])
def test_payloads_of_another_shape_decode_to_none(payload):
    row = payload_row(payload)
    assert row.decode_aggregate() is None
    if payload[:1] not in (b"\x00", b"\x01") or payload in (bytes.fromhex("01"),):
        assert row.decode_joined() is None


def test_bytes_after_a_complete_record_are_ignored():
    assert payload_row(bytes.fromhex("000003ffff")).decode_aggregate().count == 3
    assert payload_row(bytes.fromhex("0000ee")).decode_joined().left is None


# ---- text forms ----

Q = ZuraQuery.between(1, 0, 10)
REPRS = [
    (ZuraQuery.at(7, 3), "ZuraQuery.at(origin=0x0000000000000007, seq=3)"),
    (ZuraQuery.between(255, 4, 5), "ZuraQuery.between(origin=0x00000000000000ff, start=4, end=5)"),
    (ZuraQuery.latest(U64), "ZuraQuery.latest(origin=0xffffffffffffffff)"),
    (ZuraQuery.lineage_emit(7, [], "back"), "ZuraQuery.lineage_emit(origin=0x7, direction=Back, entries=<0 entries>)"),
    (ZuraQuery.lineage_emit(0, [LineageEntry(1, 0)], "forward"),
     "ZuraQuery.lineage_emit(origin=0x0, direction=Forward, entries=<1 entries>)"),
    (ZuraQuery.filter(Q, Predicate.exists("x")), "ZuraQuery.filter(...)"),
    (ZuraQuery.count(Q, ["origin"]), "ZuraQuery.count(...)"),
    (ZuraQuery.sum(Q, "lat"), 'ZuraQuery.sum(field="lat")'),
    (ZuraQuery.avg(Q, 'a"b\\c\t'), 'ZuraQuery.avg(field="a\\"b\\\\c\\t")'),
    (ZuraQuery.min(Q, ""), 'ZuraQuery.min(field="")'),
    (ZuraQuery.max(Q, "é"), 'ZuraQuery.max(field="é")'),
    (ZuraQuery.percentile(Q, "lat", 0.5), 'ZuraQuery.percentile(field="lat", p=0.5)'),
    (ZuraQuery.percentile(Q, "lat", 1.0), 'ZuraQuery.percentile(field="lat", p=1)'),
    (ZuraQuery.distinct_count(Q, "s"), 'ZuraQuery.distinct_count(field="s")'),
    (ZuraQuery.window(Q, 1), "ZuraQuery.window(size=1)"),
    (ZuraQuery.join(Q, Q, "full_outer", "seq"), "ZuraQuery.join(kind=FullOuter)"),
    (ZuraQuery.builder(), "QueryBuilder(empty)"),
    (ZuraQuery.builder().latest(5), "QueryBuilder(state=ZuraQuery.latest(origin=0x0000000000000005))"),
    (ZuraQuery.builder().latest(5).count(), "QueryBuilder(state=ZuraQuery.count(...))"),
    (Predicate.equals("severity", "high"),
     'Predicate(Equals { key: TagKey { axis: Brimholt, key: "severity" }, value: "high" })'),
    (Predicate.and_([]), "Predicate(And([]))"),
    (Predicate.or_([]), "Predicate(Or([]))"),
    (Predicate.exists("a.b"), 'Predicate(Exists { key: TagKey { axis: Brimholt, key: "a.b" } })'),
    (Predicate.numeric_at_least("x", 3), 'Predicate(NumericAtLeast { key: TagKey { axis: Brimholt, key: "x" }, '
                                         'threshold: 3.0 })'),
    (Predicate.numeric_at_most("x", 1e16), 'Predicate(NumericAtMost { key: TagKey { axis: Brimholt, key: "x" }, '
                                           'threshold: 1e16 })'),
    (Predicate.not_(Predicate.numeric_in_range("x", 1.5e-5, 2)),
     'Predicate(Not(NumericInRange { key: TagKey { axis: Brimholt, key: "x" }, min: 1.5e-5, max: 2.0 }))'),
    (Predicate.and_([Predicate.string_prefix("s", "a\n"), Predicate.string_matches("s", "b")]),
     'Predicate(And([StringPrefix { key: TagKey { axis: Brimholt, key: "s" }, prefix: "a\\n" }, '
     'StringMatches { key: TagKey { axis: Brimholt, key: "s" }, pattern: "b" }]))'),
    (Predicate.semver_at_least("v", "x.y"),
     'Predicate(SemverAtLeast { key: TagKey { axis: Brimholt, key: "v" }, version: "x.y" })'),
    (LineageEntry(7, 0), "LineageEntry(origin=0x7, depth=0)"),
    (LineageEntry(7, 1, tip_seq=17), "LineageEntry(origin=0x7, depth=1, tip_seq=17)"),
    (ExecuteOptions(), "ExecuteOptions(bypass_cache=false, cache_policy=CachePolicy.time_bound(5.000))"),
    (ExecuteOptions(True, CachePolicy.permanent()), "ExecuteOptions(bypass_cache=true, "
                                                    "cache_policy=CachePolicy.permanent())"),
    (CachePolicy.time_bound(1.5), "CachePolicy.time_bound(1.500)"),
    (CachePolicy.time_bound(0), "CachePolicy.time_bound(0.000)"),
    (CachePolicy.time_bound(-0.0), "CachePolicy.time_bound(0.000)"),
    (CachePolicy.time_bound(), "CachePolicy.time_bound(5.000)"),
    (CachePolicy.time_bound(-1), "CachePolicy.time_bound(5.000)"),
    (CachePolicy.time_bound(float("nan")), "CachePolicy.time_bound(5.000)"),
    (CachePolicy.time_bound(float("inf")), "CachePolicy.time_bound(5.000)"),
    (InMemoryChainReader(), "InMemoryChainReader(chains=0)"),
]


@pytest.mark.parametrize("value, text", REPRS)
def test_text_forms(value, text):
    assert repr(value) == text


# ---- the error vocabulary ----

ENGINE_ERRORS = [
    ("historical_range_unavailable",
     "no holder for chain 0x1f seq range SeqNum(5)..SeqNum(9) (available: [SeqNum(0)..SeqNum(4), "
     "SeqNum(7)..SeqNum(12)])"),
    ("lineage_max_depth_exceeded", "lineage walk for 0x2a exceeded max_depth=8"),
    ("lineage_cycle_detected", "lineage cycle detected starting at 0x2a; cycle length=3"),
    ("join_memory_exceeded", "join memory exceeded threshold=1024 bytes for broadcast-hash"),
    ("query_budget_exceeded", "query budget exceeded (MaxRows): used=11 limit=10"),
    ("partial_result", "partial result: peer left (0 rows)"),
    ("planner_error", "planner error: no plan"),
    ("executor_error", "executor error on node 0xab: read failed"),
    ("no_capable_holder", "no node holds chain 0x7 matching the requirement: gpu"),
    ("ambiguous_discovery", "discovered predicate is ambiguous (2 origins match): tag:x"),
    ("query_cancelled", "query cancelled"),
    ("unknown", "caller is not authorized to read one of the chains in this query"),
]


@pytest.mark.parametrize("position", range(12))
def test_engine_errors_carry_their_kind(position):
    e = _zav._testing.ulbrin_error(position)
    assert type(e) is UlbrinError and isinstance(e, Exception)
    assert (e.kind, str(e), e.args) == (ENGINE_ERRORS[position][0], ENGINE_ERRORS[position][1],
                                        (ENGINE_ERRORS[position][1],))


B = ZuraQuery.builder()
NO_SOURCE = ": builder has no source \u2014 call .at(...), .between(...), or .latest(...) first"
GROUP_SHAPE = "not supported; use [], ['origin'], ['seq'], or ['origin', 'seq']"
# (call, error type, message or None for a conversion error naming the argument)
BUILD_ERRORS = [
    (lambda: ZuraQuery.between(1, 5, 5), UlbrinError, "between: start (5) must be < end (5)"),
    (lambda: B.between(1, 6, 5), UlbrinError, "between: start (6) must be < end (5)"),
    (lambda: ZuraQuery.window(Q, 0), UlbrinError, "window: size must be >= 1"),
    (lambda: ZuraQuery.percentile(Q, "x", 1.5), UlbrinError, "percentile: p must be in [0.0, 1.0], got 1.5"),
    (lambda: ZuraQuery.percentile(Q, "x", 2.0), UlbrinError, "percentile: p must be in [0.0, 1.0], got 2"),
    (lambda: ZuraQuery.percentile(Q, "x", float("nan")), UlbrinError, "percentile: p must be in [0.0, 1.0], got NaN"),
    (lambda: ZuraQuery.percentile(Q, "x", 1.5, ["bad"]), UlbrinError, "percentile: p must be in [0.0, 1.0], got 1.5"),
    (lambda: ZuraQuery.count(Q, ["Origin"]), UlbrinError,
     "group_by field 'Origin' is not a row-intrinsic key; only 'origin' / 'seq' supported"),
    (lambda: ZuraQuery.count(Q, ["seq", "origin"]), UlbrinError, f'group_by shape ["seq", "origin"] {GROUP_SHAPE}'),
    (lambda: ZuraQuery.sum(Q, "v", ("origin", "origin")), UlbrinError,
     f'group_by shape ["origin", "origin"] {GROUP_SHAPE}'),
    (lambda: ZuraQuery.join(Q, Q, "INNER", "seq"), UlbrinError,
     "join kind 'INNER' not recognised; expected one of: inner, left_outer, right_outer, full_outer"),
    (lambda: ZuraQuery.join(Q, Q, "inner", "seq", strategy="broadcast"), UlbrinError,
     "join strategy 'broadcast' not recognised; expected one of: hash_broadcast, sort_merge"),
    (lambda: ZuraQuery.join(Q, Q, "bad", "seq", strategy="bad"), UlbrinError,
     "join kind 'bad' not recognised; expected one of: inner, left_outer, right_outer, full_outer"),
    (lambda: ZuraQuery.join(Q, Q, "inner", "seq", watermark_secs=2.0**64), UlbrinError,
     "join: watermark_secs out of range: 18446744073709552000"),
    (lambda: ZuraQuery.lineage_emit(7, [], "Back"), UlbrinError,
     "lineage direction 'Back' not recognised; expected 'back' or 'forward'"),
    (lambda: Predicate.numeric_in_range("x", 2, 1), UlbrinError,
     "numeric_in_range: requires finite min <= max (got min=2, max=1)"),
    (lambda: Predicate.numeric_in_range("x", 0, float("inf")), UlbrinError,
     "numeric_in_range: requires finite min <= max (got min=0, max=inf)"),
    (lambda: Predicate.numeric_in_range("x", float("nan"), 1), UlbrinError,
     "numeric_in_range: requires finite min <= max (got min=NaN, max=1)"),
    (lambda: B.build(), UlbrinError, "build" + NO_SOURCE),
    (lambda: B.count(), UlbrinError, "count" + NO_SOURCE),
    (lambda: B.window(0), UlbrinError, "window" + NO_SOURCE),
    (lambda: B.percentile("x", 2.0), UlbrinError, "percentile" + NO_SOURCE),
    (lambda: B.join(Q, "bad", "seq"), UlbrinError, "join" + NO_SOURCE),
    (lambda: B.at(1, 2).window(0), UlbrinError, "window: size must be >= 1"),
    (lambda: B.filter(42), TypeError, "predicate"),
    (lambda: B.at(1, 2).count(group_by="origin"), TypeError, "group_by"),
    (lambda: B.at(1, 2).join(B.at(1, 2), "inner", "seq"), TypeError, "right"),
    (lambda: ZuraQuery.at(-1, 0), OverflowError, "origin"),
    (lambda: ZuraQuery.at(2**64, 0), OverflowError, "origin"),
    (lambda: ZuraQuery.count(Q, "origin"), TypeError, "group_by"),
    (lambda: ZuraQuery.count(Q, ["origin", 1]), TypeError, "group_by"),
    (lambda: ZuraQuery.join(Q, Q, "inner", "seq", watermark_secs=None), TypeError, "watermark_secs"),
    (lambda: ZuraQuery.lineage_emit(7, "abc", "back"), TypeError, "entries"),
    (lambda: ZuraQuery.lineage_emit(7, [LineageEntry(1, 0), 3], "back"), TypeError, "entries"),
    (lambda: LineageEntry(-1, 0), OverflowError, "origin"),
    (lambda: LineageEntry(1, 2**32), OverflowError, "depth"),
    (lambda: Predicate.and_(Predicate.exists("x")), TypeError, "predicates"),
    (lambda: Predicate.and_("ab"), TypeError, "predicates"),
    (lambda: Predicate.and_([Predicate.exists("x"), "x"]), TypeError, "predicates"),
    (lambda: Predicate.equals("x", 1), TypeError, "value"),
    (lambda: Predicate.numeric_at_least("x", "1"), TypeError, "threshold"),
    (lambda: CachePolicy.time_bound(2.0**64), OverflowError, "seconds"),
    (lambda: CachePolicy.time_bound("5"), TypeError, "seconds"),
    (lambda: ExecuteOptions(bypass_cache=1), TypeError, "bypass_cache"),
    (lambda: ExecuteOptions(cache_policy=5), TypeError, "cache_policy"),
    (lambda: InMemoryChainReader().append(1, 2, "text"), TypeError, "payload"),
    (lambda: InMemoryChainReader().append(1, 2, [1, 256]), OverflowError, "payload"),
    (lambda: InMemoryChainReader().append(1, -2, b""), OverflowError, "seq"),
    (lambda: ZuraQueryRunner(42), TypeError, "reader"),
    (lambda: ZuraQueryRunner(InMemoryChainReader(), enable_cache=1), TypeError, "enable_cache"),
    (lambda: ZuraQueryRunner(InMemoryChainReader()).execute(B), TypeError, "query"),
    (lambda: ZuraQueryRunner(InMemoryChainReader()).execute(Q, {}), TypeError, "options"),
    (lambda: AsyncZuraQueryRunner.from_sync(AsyncZuraQueryRunner(InMemoryChainReader())), TypeError, "runner"),
]


@pytest.mark.parametrize("fn, error, text", BUILD_ERRORS)
def test_build_and_argument_errors(fn, error, text):
    with pytest.raises(error) as info:
        fn()
    e = info.value
    assert type(e) is error
    if error is UlbrinError:
        assert (str(e), e.args, getattr(e, "kind", None)) == (text, (text,), None)
    else:
        assert f"while processing '{text}'" in getattr(e, "__notes__", [])


@pytest.mark.parametrize("cls", [ZuraQuery, Predicate, QueryBuilder, CachePolicy, ResultRow])
def test_value_classes_have_no_constructor(cls):
    with pytest.raises(TypeError):
        cls()


def test_deep_nesting_is_refused_not_overflowed():
    p = Predicate.exists("x")
    depth = 1
    with pytest.raises(UlbrinError, match="^predicate nesting exceeds 128 levels$"):
        for depth in range(2, 10_001):
            p = Predicate.not_(p)
    assert depth == 129  # p, 128 levels deep, stays usable
    with pytest.raises(UlbrinError, match="^predicate nesting exceeds 128 levels$"):
        Predicate.and_([p])
    reader = InMemoryChainReader()
    reader.append(1, 0, b"{}")
    q = ZuraQuery.at(1, 0)
    with pytest.raises(UlbrinError, match="^query nesting exceeds 128 levels$"):
        for _ in range(10_000):
            q = ZuraQuery.filter(q, p)
    # The deepest query that may be built still runs: 127 filters over a read,
    # each keeping the row (an odd number of Nots over a missing field).
    assert rows_of(ZuraQueryRunner(reader).execute(q)) == [[1, 0, b"{}"]]
    with pytest.raises(UlbrinError, match="^query nesting exceeds 128 levels$"):
        ZuraQuery.join(q, ZuraQuery.at(1, 0), "inner", "seq")
    b = ZuraQuery.builder().at(1, 0)
    with pytest.raises(UlbrinError, match="^query nesting exceeds 128 levels$"):
        for _ in range(200):
            b = b.count()


# ---- factories, builder and reader behaviour ----

def test_factories_copy_their_inputs_and_builders_branch():
    reader = InMemoryChainReader()
    for s in range(10):
        reader.append(1, s, json.dumps({"amount": s}).encode())
    run = ZuraQueryRunner(reader).execute
    b = ZuraQuery.builder().between(1, 0, 10)
    counted, summed, plain = b.count().build(), b.sum("amount").build(), b.build()
    assert run(counted)[0].decode_aggregate().count == 10
    assert run(summed)[0].decode_aggregate().value == 45
    assert len(run(plain)) == 10 and b.build() is not b.build()
    chained = ZuraQuery.builder().between(1, 0, 10).filter(Predicate.numeric_at_least("amount", 5)).count().build()
    nested = ZuraQuery.count(ZuraQuery.filter(ZuraQuery.between(1, 0, 10), Predicate.numeric_at_least("amount", 5)))
    assert rows_of(run(chained)) == rows_of(run(nested))
    assert rows_of(run(ZuraQuery.builder().latest(5).latest(1).build())) == [[1, 9, b'{"amount": 9}']]
    q = ZuraQuery.between(1, 0, 4)
    assert len(run(ZuraQuery.join(q, q, "inner", "seq"))) == 4 and len(run(q)) == 4
    assert run(ZuraQuery.count(q, None))[0].payload == run(ZuraQuery.count(q, []))[0].payload
    assert run(ZuraQuery.count(q, ("origin",)))[0].decode_aggregate().group.kind == "origin"
    # Rows that are not JSON still filter on origin and seq.
    reader.append(255, 3, b"\xff")
    hit = ZuraQuery.filter(ZuraQuery.latest(255), Predicate.equals("origin", "00000000000000ff"))
    assert len(run(hit)) == 1
    assert run(ZuraQuery.filter(ZuraQuery.latest(255), Predicate.equals("origin", "ff"))) == []
    assert run(ZuraQuery.filter(ZuraQuery.latest(255), Predicate.or_([]))) == []
    assert len(run(ZuraQuery.filter(ZuraQuery.latest(255), Predicate.and_([])))) == 1


def test_the_reader():
    r = InMemoryChainReader()
    assert r.latest_seq(0) is None
    r.append(7, 5, b"a")
    r.append(7, 2, bytearray(b"b"))
    assert r.latest_seq(7) == 5
    run = ZuraQueryRunner(r).execute
    assert rows_of(run(ZuraQuery.between(7, 0, 10))) == [[7, 2, b"b"], [7, 5, b"a"]]
    r.append(7, 5, [104, 105])
    assert repr(r) == "InMemoryChainReader(chains=1)"
    assert rows_of(run(ZuraQuery.at(7, 5))) == [[7, 5, b"hi"]]
    buf = bytearray(b"xy")
    r.append(8, U64, buf)
    buf[0] = 0
    assert repr(r) == "InMemoryChainReader(chains=2)"
    assert rows_of(run(ZuraQuery.at(8, U64))) == [[8, U64, b"xy"]]
    assert rows_of(run(ZuraQuery.latest(8))) == [[8, U64, b"xy"]]
    assert run(ZuraQuery.between(8, 0, U64)) == []
    r.append(9, 0, b"")
    row = run(ZuraQuery.at(9, 0))[0]
    assert row.payload == b"" and repr(row) == "ResultRow(origin=0x0000000000000009, seq=0, payload=<0 bytes>)"
    row = run(ZuraQuery.at(8, U64))[0]
    assert row.payload == row.payload and row.payload is not row.payload
    assert run(ZuraQuery.at(10, 0)) == []


# ---- the cache ----

async def awaiting(fn, *args):
    return await fn(*args)

def counting(reader, origin):
    return ZuraQuery.count(ZuraQuery.between(origin, 0, 100))


def count_of(rows):
    return rows[0].decode_aggregate().count


def test_cached_results_follow_the_callers_policy():
    reader = InMemoryChainReader()
    reader.append(1, 0, b"{}")
    runner = ZuraQueryRunner(reader, enable_cache=True)
    run = runner.execute
    q = counting(reader, 1)
    assert count_of(run(q)) == 1
    reader.append(1, 1, b"{}")
    assert count_of(run(q)) == 1  # within the 5 s ttl: the stored answer
    assert count_of(run(q, ExecuteOptions(bypass_cache=True))) == 2
    assert count_of(run(counting(reader, 1))) == 1  # a separately built, equal query shares the entry
    assert count_of(run(q)) == 1

    # A permanent entry outlives any age; a zero ttl stores what nobody gets.
    q2 = ZuraQuery.count(ZuraQuery.between(1, 0, 99))
    assert count_of(run(q2, ExecuteOptions(cache_policy=CachePolicy.permanent()))) == 2
    reader.append(1, 2, b"{}")
    assert count_of(run(q2)) == 2
    q3 = ZuraQuery.count(ZuraQuery.between(1, 0, 98))
    assert count_of(run(q3, ExecuteOptions(cache_policy=CachePolicy.time_bound(0)))) == 3
    reader.append(1, 3, b"{}")
    assert count_of(run(q3, ExecuteOptions(cache_policy=CachePolicy.permanent()))) == 4

    # Siblings share one cache, either way round.
    q4 = ZuraQuery.count(ZuraQuery.between(1, 0, 97))
    shared = AsyncZuraQueryRunner.from_sync(runner)
    awaited = lambda query: asyncio.run(awaiting(shared.execute, query))  # noqa: E731
    assert count_of(awaited(q4)) == 4
    reader.append(1, 4, b"{}")
    assert count_of(run(q4)) == 4
    assert count_of(awaited(q)) == 1

    # Without a cache the options change nothing.
    plain = ZuraQueryRunner(reader)
    assert count_of(plain.execute(q, ExecuteOptions(cache_policy=CachePolicy.permanent()))) == 5
    assert plain.execute(ZuraQuery.between(2, 0, 5)) == []


# ---- the awaitable runner ----

async def settled_in_context(start):
    """Awaits the future `start()` makes, checking that its outcome is set
    in the context of the call, not in one changed after it."""
    var = contextvars.ContextVar("var", default="unset")
    seen = []

    class Recording(asyncio.Future):
        def set_result(self, result):
            seen.append(var.get())
            super().set_result(result)

    loop = asyncio.get_running_loop()
    loop.create_future = lambda: Recording(loop=loop)
    var.set("caller")
    try:
        fut = start()
    finally:
        del loop.create_future
    var.set("changed later")
    result = await fut
    assert seen == ["caller"]
    return result

def test_the_awaitable_runner_contract():
    reader = InMemoryChainReader()
    reader.append(3, 1, b"x")
    runner = AsyncZuraQueryRunner(reader)
    q = ZuraQuery.at(3, 1)
    with pytest.raises(RuntimeError):
        runner.execute(q)
    with pytest.raises(TypeError):  # conversion before the loop lookup
        runner.execute(42)

    async def main():
        got = rows_of(await settled_in_context(lambda: runner.execute(q)))
        cancelled = runner.execute(q)
        cancelled.cancel()
        with pytest.raises(asyncio.CancelledError):
            await cancelled
        await asyncio.sleep(0.05)  # a late outcome must not touch the cancelled future
        return got, cancelled

    got, cancelled = asyncio.run(asyncio.wait_for(main(), WAIT))
    assert got == [[3, 1, b"x"]] and cancelled.cancelled()
