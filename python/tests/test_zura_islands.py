"""Islands of ZavZura on real nodes on loopback: island records published,
matched by host and island criteria in each selection order, and held
through reservations, claims and releases between two nodes."""

import math
import time

import pytest

from zav import _zav
from zav._zav import ZavZura
from test_zura import PSK, SHUT, pair, wait_for

announce = _zav._testing.announce_tools
holder = _zav._testing.reservation_holder


def an_hour_from_now():
    return time.time_ns() // 1000 + 3600 * 10**6


@pytest.fixture
def solo():
    """A node without peers that has announced its capabilities, among them
    a tool (the source of the synthetic tag "tool:t1")."""
    m = ZavZura("127.0.0.1:0", PSK)
    announce(m, {"tags": ["gpu", "site.solo", "scope:region:eu"]}, [{"tool_id": "t1"}])
    yield m
    m.shutdown()


@pytest.fixture
def duo():
    """A connected, started pair; each has announced its capabilities."""
    host = ZavZura("127.0.0.1:0", PSK)
    other = ZavZura("127.0.0.2:0", PSK)
    pair(host, other)
    host.start()
    other.start()
    announce(host, {"tags": ["gpu", "site.host"]})
    announce(other, {"tags": ["gpu", "site.other"]})
    yield host, other
    host.shutdown()
    other.shutdown()


# ---- publishing and matching ----

ORDERS = [
    ({}, [7, 1, 3]),
    ({"selection": "least_loaded"}, [7, 1, 3]),
    ({"selection": "pack"}, [1, 3, 7]),
    ({"selection": "pack", "load_band_target": 0.2}, [1, 3, 7]),  # the target only matters to load_band
    ({"selection": "load_band"}, [7, 1, 3]),  # 0.5: distance 0.3 before 0.4
    ({"selection": "load_band", "load_band_target": 0.9}, [1, 3, 7]),
    ({"selection": "load_band", "load_band_target": math.nan}, [1, 3, 7]),  # every distance ties
    ({"selection": "lowest_id", "load_band_target": 0.2}, [1, 3, 7]),
    ({"prefer_capability": "model:abc"}, [3, 7, 1]),
    ({"prefer_capability": "model:abc", "selection": "pack"}, [3, 1, 7]),
    ({"prefer_capability": "model:none"}, [7, 1, 3]),
    ({"prefer_capability": "gpu:any"}, [7, 1, 3]),  # every island carries it
]


@pytest.mark.parametrize("kwargs,want", ORDERS, ids=[repr(k) for k, _ in ORDERS])
def test_published_islands_are_matched_on_both_nodes_in_each_order(duo, kwargs, want):
    host, other = duo
    assert host.publish_island_topology(7, [1], ["gpu:any"], 0.2, 100) == 1
    assert host.publish_island_topology(3, [1], ["gpu:any", "model:abc"], 0.9, 100) == 1
    assert host.publish_island_topology(id=1, units=[1], capabilities=("gpu:any",), load=0.9,
                                        p50_latency_us=100) == 1
    assert wait_for(lambda: len(other.match_islands(["site.host"])) == 3)
    assert host.match_islands(["site.host"], **kwargs) == want  # its own islands at once
    assert other.match_islands(["site.host"], **kwargs) == want
    assert other.match_islands(["site.other"]) == []  # the other node hosts none


def test_equal_loads_and_a_band_tie_go_by_id(solo):
    for island, load in [(12, 0.25), (11, 0.75), (10, 0.75), (9, 0.25)]:
        assert solo.publish_island_topology(island, [], [], load, 0) == 0  # no peers to send to
    assert solo.match_islands([]) == [9, 12, 10, 11]
    assert solo.match_islands([], selection="pack") == [10, 11, 9, 12]
    assert solo.match_islands([], selection="load_band", load_band_target=0.5) == [9, 10, 11, 12]


# Islands 20..22 of the solo node; each case picks some by its criteria.
CRITERIA = [
    ({}, [21, 20, 22]),
    ({"tags_any": []}, [21, 20, 22]),
    ({"tags_all": ["gpu", "site.solo"], "tags_any": ["nothing", "gpu"]}, [21, 20, 22]),
    ({"tags_any": ["nothing"]}, []),
    ({"tags_all": ["site.other"]}, []),
    # Groups are judged by the host's synthetic tags.
    ({"tag_groups_all": [["tool:x", "tool:t1"], ["tool:t1"]]}, [21, 20, 22]),
    ({"tags_all": [], "tag_groups_all": [["tool:t1"], []]}, [21, 20, 22]),
    ({"tag_groups_all": [["tool:t1"], ["tool:x"]]}, []),
    ({"tag_groups_all": [["site.solo"]]}, []),  # a literal tag only
    ({"tag_groups_all": []}, [21, 20, 22]),
    ({"region": "eu"}, [21, 20, 22]),
    ({"region": "us"}, []),
    ({"min_units": None}, [21, 20, 22]),  # an island with no units at all matches
    ({"min_units": 1}, [21, 22]),
    ({"min_units": 2}, [21]),  # 22 has its one unit twice
    ({"min_units": 4}, []),
    ({"max_load": 0.5}, [21, 20]),  # a load equal to the bound stays
    ({"max_load": 0.49}, [21]),
    ({"max_p50_latency_us": 200}, [21, 20]),
    ({"max_p50_latency_us": 199}, [20]),
    ({"require_all": ["model:x"]}, [21, 22]),  # no capabilities: dropped
    ({"require_all": ["model:x", "model:y"]}, [22]),
    ({"require_any": []}, [21, 20, 22]),
    ({"require_any": ["model:y", "model:z"]}, [22]),
    ({"require_any": ["model:z"]}, []),
]


@pytest.mark.parametrize("kwargs,want", CRITERIA, ids=[repr(k) for k, _ in CRITERIA])
def test_island_criteria(solo, kwargs, want):
    solo.publish_island_topology(20, [], [], 0.5, 100)
    solo.publish_island_topology(21, [3, 1, 3, 2], ["model:x"], 0.25, 200)  # stored as units 1, 2, 3
    solo.publish_island_topology(22, [1, 1], ["model:x", "model:y"], 0.75, 300)  # one unit
    args = dict(kwargs)
    tags_all = args.pop("tags_all", ["gpu"])
    assert solo.match_islands(tags_all, **args) == want


def test_units_are_published_sorted_without_repeats(solo):
    solo.publish_island_topology(30, [3, 1, 3, 2], [], 0.1, 0)
    assert solo.match_islands([], min_units=3) == [30]
    assert solo.match_islands([], min_units=4) == []


def test_a_node_that_never_announced_matches_none_of_its_own_islands():
    with ZavZura("127.0.0.1:0", PSK) as m:
        assert m.publish_island_topology(5, [1], [], 0.1, 10) == 0
        assert m.match_islands([]) == []
        announce(m, {})
        assert m.match_islands([]) == [5]


@pytest.mark.parametrize("load", [math.nan, math.inf, -math.inf, 1e39])
def test_a_load_that_is_not_finite_is_refused_before_anything_is_sent(solo, load):
    with pytest.raises(RuntimeError) as info:
        solo.publish_island_topology(40, [1], [], load, 10)
    assert str(info.value) == "gang: connection error: island: load must be finite"
    assert solo.match_islands([]) == []


def test_a_float_load_is_kept_at_32_bits(solo):
    solo.publish_island_topology(41, [], [], 0.1, 0)  # stored as 0.100000001...
    assert solo.match_islands([], max_load=0.1) == [41]  # the bound is narrowed the same way
    assert solo.match_islands([], max_load=0.09999999) == []
    solo.publish_island_topology(42, [], [], 3e38, 0)
    assert solo.match_islands([], max_load=1e39) == [41, 42]  # the bound narrows to infinity


# ---- argument conversion ----

def fault(kind, argument=None, text=None):
    return kind, argument, text


CONVERSION_FAULTS = [
    ("match_islands", ("gpu",), {}, fault(TypeError, "tags_all", "Can't convert 'str' to a list of str")),
    ("match_islands", (None,), {}, fault(TypeError, "tags_all")),
    ("match_islands", ([1],), {}, fault(TypeError, "tags_all")),
    ("match_islands", ([],), {"tags_any": None}, fault(TypeError, "tags_any")),
    ("match_islands", ([],), {"tag_groups_all": None}, fault(TypeError, "tag_groups_all")),
    ("match_islands", ([],), {"tag_groups_all": ["ab"]}, fault(TypeError, "tag_groups_all")),
    ("match_islands", ([],), {"require_all": None}, fault(TypeError, "require_all")),
    ("match_islands", ([],), {"require_any": "x"}, fault(TypeError, "require_any")),
    ("match_islands", ([],), {"region": 5}, fault(TypeError, "region")),
    ("match_islands", ([],), {"min_units": -1}, fault(OverflowError, "min_units")),
    ("match_islands", ([],), {"min_units": 1.5}, fault(TypeError, "min_units")),
    ("match_islands", ([],), {"max_load": "0.5"}, fault(TypeError, "max_load")),
    ("match_islands", ([],), {"max_p50_latency_us": 2**32}, fault(OverflowError, "max_p50_latency_us")),
    ("match_islands", ([],), {"selection": 1}, fault(TypeError, "selection")),
    ("match_islands", ([],), {"load_band_target": "x"}, fault(TypeError, "load_band_target")),
    ("match_islands", ([],), {"prefer_capability": b"x"}, fault(TypeError, "prefer_capability")),
    ("match_islands", ([],), {"selection": "LOAD_BAND"},
     fault(ValueError, None, 'unknown selection policy "LOAD_BAND"')),
    ("match_islands", ([],), {"selection": " pack"}, fault(ValueError, None, 'unknown selection policy " pack"')),
    ("match_islands", ([],), {"selection": 'a"\\\n'},
     fault(ValueError, None, 'unknown selection policy "a\\"\\\\\\n"')),
    ("publish_island_topology", (-1, [], [], 0.1, 0), {}, fault(OverflowError, "id")),
    ("publish_island_topology", (1, "123", [], 0.1, 0), {}, fault(TypeError, "units")),
    ("publish_island_topology", (1, [2**32], [], 0.1, 0), {}, fault(OverflowError, "units")),
    ("publish_island_topology", (1, [], "gpu", 0.1, 0), {}, fault(TypeError, "capabilities")),
    ("publish_island_topology", (1, [], [], "0.1", 0), {}, fault(TypeError, "load")),
    ("publish_island_topology", (1, [], [], None, 0), {}, fault(TypeError, "load")),
    ("publish_island_topology", (1, [], [], 0.1, 2**32), {}, fault(OverflowError, "p50_latency_us")),
    ("reserve_island", (-1, 0), {}, fault(OverflowError, "island")),
    ("reserve_island", (1, 2**64), {}, fault(OverflowError, "until_unix_us")),
    ("release_island", ("1",), {}, fault(TypeError, "island")),
    ("claim_island", ([], None), {}, fault(TypeError, "until_unix_us")),
    ("claim_island", ("gpu", None), {}, fault(TypeError, "tags_all")),  # the first argument first
    ("claim_island", ([], 0), {"require_any": None}, fault(TypeError, "require_any")),
    ("claim_island", ([], 0), {"selection": "Pack"}, fault(ValueError, None, 'unknown selection policy "Pack"')),
]


@pytest.mark.parametrize("method,args,kwargs,expected", CONVERSION_FAULTS,
                         ids=[f"{m}-{e[1] or e[2]}" for m, _, _, e in CONVERSION_FAULTS])
def test_conversion_faults(solo, method, args, kwargs, expected):
    kind, argument, text = expected
    with pytest.raises(Exception) as info:
        getattr(solo, method)(*args, **kwargs)
    assert type(info.value) is kind
    if argument is not None:
        assert info.value.__notes__ == [f"while processing '{argument}'"]
    if text is not None:
        assert str(info.value) == text


def test_a_load_is_anything_the_interpreter_takes_as_a_float(solo):
    class Half:
        def __float__(self):
            return 0.5

    for load in (1, True, Half()):
        solo.publish_island_topology(50, [], [], load, 0)
    assert solo.match_islands([], max_load=0.5, min_units=0) == [50]


def test_after_shutdown_every_island_method_refuses_after_converting_its_arguments():
    m = ZavZura("127.0.0.1:0", PSK)
    m.shutdown()
    calls = [
        lambda: m.publish_island_topology(1, [1], [], 0.5, 0),
        lambda: m.match_islands([]),
        lambda: m.match_islands([], selection="bogus"),  # the shut-down check comes first
        lambda: m.reserve_island(1, 0),
        lambda: m.release_island(1),
        lambda: m.claim_island([], 0),
        lambda: m.claim_island([], 0, selection="bogus"),
    ]
    for call in calls:
        with pytest.raises(RuntimeError, match=f"^{SHUT}$"):
            call()
    with pytest.raises(TypeError):
        m.match_islands(None)
    with pytest.raises(TypeError):
        m.publish_island_topology(1, [1], [], None, 0)


# ---- reservations ----

def test_reservations_between_two_nodes(duo):
    host, other = duo
    far = an_hour_from_now()
    assert host.release_island(60) == "lost"  # never reserved: nothing to give up
    assert host.reserve_island(60, far) == "won"
    assert holder(host, 60) == host.node_id
    assert wait_for(lambda: holder(other, 60) == host.node_id)
    assert other.reserve_island(60, far) == "lost"  # a running hold that has reached it
    assert other.release_island(60) == "lost"  # not the holder
    assert holder(other, 60) == host.node_id
    assert host.reserve_island(island=60, until_unix_us=far + 1) == "won"  # its own hold again
    assert host.release_island(60) == "won"
    assert host.release_island(60) == "lost"
    assert wait_for(lambda: holder(other, 60) is None)
    assert other.reserve_island(60, far) == "won"  # a released island is free
    assert wait_for(lambda: holder(host, 60) == other.node_id)
    assert host.reserve_island(60, far) == "lost"


@pytest.mark.parametrize("until", [0, "a second ago"])
def test_a_hold_whose_time_has_come_blocks_nobody(duo, until):
    host, other = duo
    until = 0 if until == 0 else time.time_ns() // 1000 - 10**6
    assert host.reserve_island(61, until) == "won"  # accepted although already over
    assert wait_for(lambda: holder(other, 61) == host.node_id)
    assert other.reserve_island(61, an_hour_from_now()) == "won"
    assert wait_for(lambda: holder(host, 61) == other.node_id)


def test_an_elapsed_hold_can_still_be_released_by_its_holder(solo):
    assert solo.reserve_island(62, 1) == "won"
    assert solo.release_island(62) == "won"
    assert holder(solo, 62) is None


def test_claiming_takes_the_best_island_that_is_not_held(duo):
    host, other = duo
    far = an_hour_from_now()
    host.publish_island_topology(70, [1], ["claim"], 0.1, 10)
    host.publish_island_topology(71, [1], ["claim"], 0.2, 10)
    host.publish_island_topology(72, [1], [], 0.0, 10)
    assert wait_for(lambda: other.match_islands(["site.host"], require_all=["claim"]) == [70, 71])
    assert host.reserve_island(70, far) == "won"
    assert wait_for(lambda: holder(other, 70) == host.node_id)

    assert other.claim_island(["site.host"], far, require_all=["claim"]) == 71
    assert holder(other, 71) == other.node_id
    assert wait_for(lambda: holder(host, 71) == other.node_id)
    assert host.claim_island(["site.host"], far, require_all=["claim"]) == 70  # its own hold, renewed
    assert host.claim_island(["site.host"], far, require_all=["nothing"]) is None
    assert host.claim_island(["site.nobody"], far) is None
    assert holder(host, 72) is None  # matching alone reserves nothing
    assert other.claim_island(tags_all=["site.host"], until_unix_us=far, selection="lowest_id",
                              require_any=["claim"]) == 71  # 70 is held by the host
