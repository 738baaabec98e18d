"""Aggregation and capacity ranking of ZavZura over a capability fold of
synthetic peers: the buckets, values, ranking and limits of the documented
examples, and the document errors in their order."""

import json

import pytest

from zav._zav import ZavZura
from test_zura import PSK

MAX = 2**64 - 1

# Memberships made from announcements are all class 0 and idle.
PEERS = {
    1: ["hardware.memory_gb=64", "software.model", "software.model.llama=7b", "software.model.llama:13b",
        "software.python=3.11.2", "scope:region:eu"],
    2: ["hardware.memory_gb=32", "hardware.gpu.vendor=amd", "software.python=3.12.0-rc.1", "scope:region:eu"],
    3: ["hardware.memory_gb=+42", "hardware.memory_gb=abc", "software.python=v3.12.0"],
    4: ["hardware.memory_gb=42 ", "hardware.memory_gb=0x2a", "hardware.memory_gb=-5"],
    255: [f"hardware.memory_gb={MAX}"],
}


@pytest.fixture(scope="module")
def fold():
    m = ZavZura("127.0.0.1:0", PSK)
    for node_id, tags in PEERS.items():
        m._test_inject_synthetic_peer_with_tags(node_id, tags)
    yield m
    m.shutdown()


@pytest.fixture
def mesh():
    m = ZavZura("127.0.0.1:0", PSK)
    yield m
    m.shutdown()


def doc(kind, **members):
    return json.dumps({"kind": kind, **members})


def rows(*pairs):
    return [{"bucket": b, "value": v} for b, v in pairs]


COUNT = doc("count")
MEMORY = "hardware.memory_gb"

AGGREGATES = [
    # (matcher, group_by, aggregation, expected rows)
    (None, doc("class"), COUNT, rows(("0x0", 5))),
    (None, doc("state"), COUNT, rows(("idle", 5))),
    (None, doc("region"), COUNT, rows(("(none)", 3), ("eu", 2))),
    (None, doc("publisher"), COUNT, rows(("0x1", 1), ("0x2", 1), ("0x3", 1), ("0x4", 1), ("0xff", 1))),
    # one membership, counted once per stem
    (None, doc("tag_stem", prefix="software.model"), COUNT, rows(("(present)", 1), ("llama", 1))),
    (None, doc("tag_value", axis="software", key="python"), COUNT,
     rows(("3.11.2", 1), ("3.12.0-rc.1", 1), ("v3.12.0", 1))),
    # a sum past 2**64 - 1 stays there; "+42" is 42, "42 ", "0x2a", "-5" and "abc" are not numbers
    (None, doc("class"), doc("sum_numeric_tag", axis_key=MEMORY), rows(("0x0", MAX))),
    (None, doc("region"), doc("sum_numeric_tag", axis_key=MEMORY), rows(("(none)", MAX), ("eu", 96))),
    (None, doc("publisher"), doc("min_numeric_tag", axis_key=MEMORY),
     rows(("0x1", 64), ("0x2", 32), ("0x3", 42), ("0x4", 0), ("0xff", MAX))),
    (None, doc("region"), doc("max_numeric_tag", axis_key=MEMORY), rows(("(none)", MAX), ("eu", 64))),
    # axis keys that do not split count nothing
    (None, doc("region"), doc("sum_numeric_tag", axis_key="hardware"), rows(("(none)", 0), ("eu", 0))),
    (None, doc("region"), doc("max_numeric_tag", axis_key="gpu.count"), rows(("(none)", 0), ("eu", 0))),
    (None, doc("region"), doc("distinct_publishers"), rows(("(none)", 3), ("eu", 2))),
    (None, doc("class"), doc("distinct_values", axis="hardware", key="memory_gb"), rows(("0x0", 8))),
    # matchers
    (doc("exact", value="hardware.gpu.vendor=amd"), doc("publisher"), COUNT, rows(("0x2", 1))),
    (doc("exact", value="hardware.gpu"), doc("publisher"), COUNT, []),
    (doc("prefix", value="hardware.memory_gb=4"), doc("publisher"), COUNT, rows(("0x4", 1))),
    (doc("axis", axis="devices"), doc("class"), COUNT, []),
    (doc("axis_key", axis="hardware", key="gpu.vendor"), doc("publisher"), COUNT, rows(("0x2", 1))),
    (doc("version_range", axis_key="software.python", min="3.11.0", max="3.12.0"), doc("publisher"), COUNT,
     rows(("0x1", 1), ("0x2", 1))),
    (doc("version_range", axis_key="software.python", min="3.12.0"), doc("publisher"), COUNT, []),
    (doc("version_range", axis_key="software.python", min="not a version", max=None), doc("publisher"), COUNT,
     rows(("0x1", 1), ("0x2", 1))),
    (doc("version_range", axis_key="python"), doc("publisher"), COUNT, []),
    # no tag of that axis and key: no bucket
    (None, doc("tag_value", axis="devices", key="camera"), COUNT, []),
]


@pytest.mark.parametrize("matcher,group_by,aggregation,expected", AGGREGATES)
def test_aggregates(fold, matcher, group_by, aggregation, expected):
    assert fold.capability_aggregate(matcher, group_by, aggregation) == expected


def test_an_empty_fold_has_no_buckets(mesh):
    assert mesh.capability_aggregate(None, doc("class"), COUNT) == []
    assert mesh.capability_capacity_ranking(json.dumps({"group_by": {"kind": "class"}, "limit": 0})) == []
    assert mesh.capability_capacity_ranking(json.dumps({"group_by": {"kind": "class"}, "limit": 3})) == []


def test_buckets_come_back_in_byte_order(mesh):
    for node_id, label in enumerate(["b", "a", "ab", "B"], start=1):
        mesh._test_inject_synthetic_peer_with_tags(node_id, [f"software.label={label}"])
    got = mesh.capability_aggregate(None, doc("tag_value", axis="software", key="label"), COUNT)
    assert [r["bucket"] for r in got] == ["B", "a", "ab", "b"]


def query(**members):
    return json.dumps(members)


def capacity(bucket, n, summed=None):
    return {"bucket": bucket, "idle": n, "busy": 0, "reserved": 0, "available": n, "summed_capacity": summed}


REGION = {"kind": "region"}

RANKINGS = [
    # (query, rtt_map, expected rows)
    (query(group_by=REGION, limit=0), None, [capacity("(none)", 3), capacity("eu", 2)]),
    (query(group_by=REGION, limit=1), None, [capacity("(none)", 3)]),
    (query(group_by=REGION, limit=0, sum_axis_key=MEMORY), None,
     [capacity("(none)", 3, MAX), capacity("eu", 2, 96)]),
    (query(group_by=REGION, limit=0, sum_axis_key="memory_gb"), None, [capacity("(none)", 3), capacity("eu", 2)]),
    (query(group_by=REGION, limit=0, sum_axis_key=None, matcher=None, max_rtt_ms=None), {7: 1},
     [capacity("(none)", 3), capacity("eu", 2)]),
    # the RTT bound: at most 50 ms counts, unknown publishers do not
    (query(group_by=REGION, limit=0, max_rtt_ms=50), {1: 50, 2: 51, 3: 0}, [capacity("(none)", 1),
                                                                          capacity("eu", 1)]),
    (query(group_by=REGION, limit=0, max_rtt_ms=50), None, []),
    (query(group_by=REGION, limit=0, max_rtt_ms=50), {}, []),
    (query(group_by={"kind": "publisher"}, limit=0, matcher={"kind": "prefix", "value": "hardware.gpu"},
           sum_axis_key=MEMORY), None, [capacity("0x2", 1, 32)]),
    # members not listed are ignored
    (query(group_by=REGION, limit=0, note="x"), None, [capacity("(none)", 3), capacity("eu", 2)]),
]


@pytest.mark.parametrize("q,rtt_map,expected", RANKINGS)
def test_capacity_rankings(fold, q, rtt_map, expected):
    assert fold.capability_capacity_ranking(q, rtt_map) == expected


def test_rows_rank_by_availability_then_label(mesh):
    zones = ["b"] * 3 + ["a"] * 3 + ["c"] * 5 + ["d", "e"]
    for node_id, zone in enumerate(zones, start=1):
        mesh._test_inject_synthetic_peer_with_tags(node_id, [f"software.zone={zone}"])
    by_zone = {"kind": "tag_value", "axis": "software", "key": "zone"}
    ranked = mesh.capability_capacity_ranking(query(group_by=by_zone, limit=0))
    assert [(r["bucket"], r["available"]) for r in ranked] == [("c", 5), ("a", 3), ("b", 3), ("d", 1), ("e", 1)]
    top = mesh.capability_capacity_ranking(query(group_by=by_zone, limit=2), rtt_map=None)
    assert [r["bucket"] for r in top] == ["c", "a"]
    assert list(top[0]) == ["bucket", "idle", "busy", "reserved", "available", "summed_capacity"]


def test_a_signed_value_adds_its_number_and_a_negative_one_adds_nothing(mesh):
    mesh._test_inject_synthetic_peer_with_tags(7, ["hardware.memory_gb=10", "hardware.memory_gb=+5"])
    mesh._test_inject_synthetic_peer_with_tags(8, ["hardware.memory_gb=-5"])
    mesh._test_inject_synthetic_peer_with_tags(9, ["software.x"])  # no such tag: adds 0
    got = mesh.capability_capacity_ranking(query(group_by={"kind": "class"}, limit=0, sum_axis_key=MEMORY))
    assert got == [capacity("0x0", 3, 15)]


def test_the_rtt_map_is_read_from_a_snapshot(fold):
    """Converting a key runs its __index__, which here empties the dict: the
    pairs already taken still count."""
    rtt = {}

    class Emptying:
        def __index__(self):
            rtt.clear()
            return 1

        def __hash__(self):
            return 1

    rtt[Emptying()] = 10
    rtt[2] = 10
    got = fold.capability_capacity_ranking(query(group_by=REGION, limit=0, max_rtt_ms=10), rtt)
    assert got == [capacity("eu", 2)]


REGEX = {"kind": "regex", "pattern": "a.*"}


def starts(text):
    return ("startswith", text)


AGGREGATE_FAULTS = [
    # (matcher, group_by, aggregation, exception, text or ("startswith", prefix))
    ("null", doc("class"), COUNT, ValueError, starts("matcher JSON: ")),  # JSON null is not None
    ("{}", doc("class"), COUNT, ValueError, starts("matcher JSON: missing field `kind`")),
    (doc("glob", value="x"), "x", "x", ValueError, starts("matcher JSON: unknown variant `glob`")),
    (doc("exact"), doc("class"), COUNT, ValueError, starts("matcher JSON: missing field `value`")),
    (None, doc("class") + "x", COUNT, ValueError, starts("group_by JSON: ")),
    (None, doc("tag_value", axis="firmware", key="x"), COUNT, ValueError, starts("group_by JSON: unknown variant")),
    (None, doc("class"), doc("sum"), ValueError, starts("aggregation JSON: unknown variant `sum`")),
    (None, doc("class"), COUNT + " x", ValueError, starts("aggregation JSON: ")),
    (None, doc("class"), doc("sum_numeric_tag"), ValueError, starts("aggregation JSON: missing field `axis_key`")),
    (json.dumps(REGEX), doc("class"), COUNT, ValueError, starts('TagMatcher::Regex { pattern: "a.*" } requires')),
]


@pytest.mark.parametrize("matcher,group_by,aggregation,exc,text", AGGREGATE_FAULTS)
def test_aggregate_faults(fold, matcher, group_by, aggregation, exc, text):
    with pytest.raises(exc) as info:
        fold.capability_aggregate(matcher, group_by, aggregation)
    assert str(info.value).startswith(text[1])


def test_the_regex_refusal_names_the_kinds_available(fold):
    with pytest.raises(ValueError) as info:
        fold.capability_aggregate(json.dumps(REGEX), doc("class"), COUNT)
    assert str(info.value).endswith("or use a different matcher (Exact / Prefix / Axis / AxisKey / VersionRange).")


RANKING_FAULTS = [
    # (query, rtt_map, exception, message prefix or None)
    ("nope", {-1: 10}, ValueError, "CapacityQuery JSON: "),  # the query is read before the map
    (query(group_by=REGION), None, ValueError, "CapacityQuery JSON: missing field `limit`"),
    (query(limit=0), None, ValueError, "CapacityQuery JSON: missing field `group_by`"),
    ('{"group_by": {"kind": "class"}, "limit": 0, "limit": 1}', None, ValueError,
     "CapacityQuery JSON: duplicate field `limit`"),
    (query(group_by=REGION, limit=-1), None, ValueError, "CapacityQuery JSON: "),
    (query(group_by=REGION, limit=1.5), None, ValueError, "CapacityQuery JSON: "),
    (query(group_by=REGION, limit=0, max_rtt_ms=2**32), None, ValueError, "CapacityQuery JSON: "),
    (query(group_by={"kind": "nope"}, limit=0), None, ValueError, "CapacityQuery JSON: "),
    (query(group_by=REGION, limit=0, matcher={"kind": "exact"}), None, ValueError, "CapacityQuery JSON: "),
    (query(group_by=REGION, limit=0) + "x", None, ValueError, "CapacityQuery JSON: "),
    (query(group_by=REGION, limit=0, matcher=REGEX), None, ValueError, "TagMatcher::Regex { pattern: "),
    (query(group_by=REGION, limit=0), {-1: 10}, OverflowError, None),
    (query(group_by=REGION, limit=0), {2**64: 10}, OverflowError, None),
    (query(group_by=REGION, limit=0), {1: "10"}, TypeError, None),
    (query(group_by=REGION, limit=0), {1: 2**32}, OverflowError, None),
    (query(group_by=REGION, limit=0), {"1": 10}, TypeError, None),
    (query(group_by=REGION, limit=0), [(1, 10)], TypeError, None),
]


@pytest.mark.parametrize("q,rtt_map,exc,prefix", RANKING_FAULTS)
def test_ranking_faults(fold, q, rtt_map, exc, prefix):
    with pytest.raises(exc) as info:
        fold.capability_capacity_ranking(q, rtt_map)
    assert type(info.value) is exc
    if prefix is not None:
        assert str(info.value).startswith(prefix), str(info.value)
