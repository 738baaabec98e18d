"""Capabilities and discovery of AsyncZavZura: an awaited announcement
between two loopback nodes, the synchronous queries over the node it shares
with its ZavZura, and the errors raised at the call."""

import asyncio

import pytest

from zav import _zav
from test_async_zura import eventually, linked, meshes, run  # noqa: F401 (fixtures)

T = _zav._testing


def test_an_awaited_announcement_reaches_the_connected_peer(linked):
    a, b = linked
    caps = {"tags": ["inference"], "models": [{"model_id": "llama-7b"}]}

    async def main():
        announcing = b.aio.announce_capabilities(caps)
        assert isinstance(announcing, asyncio.Future)
        # The set was taken at the call; later changes to the dict are not announced.
        caps["tags"].append("late")
        assert await announcing is None
        assert b.aio.find_nodes({"require_tags": ["inference"]}) == [b.aio.node_id]
        await eventually(lambda: b.aio.node_id in a.aio.find_nodes({"require_tags": ["inference"]}),
                         "the announcement to reach the peer")

    run(main())
    assert a.aio.find_nodes({"require_models": ["llama-7b"]}) == [b.aio.node_id]
    assert a.aio.find_nodes({"require_tags": ["late"]}) == []
    assert a.aio.find_best_node({"filter": {"require_tags": ["inference"]}}) == b.aio.node_id
    # The blocking twin reads the same node.
    assert a.sync.find_nodes({"require_tags": ["inference"]}) == [b.aio.node_id]


def test_an_announcement_never_awaited_still_happens(meshes):
    (n,) = meshes()

    async def main():
        n.aio.announce_capabilities({"tags": ["gpu"]})
        await eventually(lambda: n.aio.find_nodes({"require_tags": ["gpu"]}) == [n.aio.node_id],
                         "the node to index itself")

    run(main())


def memory_tags(gb):
    return T.capability_set_tags({"hardware": {"memory_gb": gb}})


# Injected through the source ZavZura, read through the AsyncZavZura.
PEERS = {
    0: memory_tags(16),
    3: memory_tags(64) + ["scope:tenant:acme"],
    5: ["scope:subnet-local"],
    9: memory_tags(32) + ["scope:region:eu"],
    2**64 - 1: ["gpu", "scope:tenant:other"],
}
ALL = sorted(PEERS)
WANTS_MEMORY = {"prefer_more_memory": 1.0}

QUERIES = [
    ("find_nodes", ({},), ALL),
    ("find_nodes", ({"require_tags": ["gpu"]},), [2**64 - 1]),
    ("find_nodes", ({"min_memory_gb": 32},), [3, 9]),
    ("find_nodes_scoped", ({}, {}), [0, 3, 9, 2**64 - 1]),  # no kind: any, the subnet-local peer hidden
    ("find_nodes_scoped", ({}, {"kind": "globalOnly"}), [0]),
    ("find_nodes_scoped", ({}, {"kind": "sameSubnet"}), []),
    ("find_nodes_scoped", ({}, {"kind": "tenants", "tenants": ["", "acme", "other"]}), [0, 3, 2**64 - 1]),
    ("find_nodes_scoped", ({"min_memory_gb": 32}, {"kind": "region", "region": "eu"}), [9]),
    ("find_best_node", ({},), 0),  # every match scores the same: the lowest id, and 0 is an id
    ("find_best_node", (WANTS_MEMORY,), 3),
    ("find_best_node", ({"filter": {"require_tags": ["none-has-it"]}},), None),
    ("find_best_node_scoped", (WANTS_MEMORY, {"kind": "global_only"}), 0),
    ("find_best_node_scoped", (WANTS_MEMORY, {"kind": "regions", "regions": ["eu"]}), 9),
    ("find_best_node_scoped", ({"filter": {"require_tags": ["gpu"]}}, {"kind": "tenant", "tenant": "acme"}), None),
]


@pytest.fixture
def injected(meshes):
    (n,) = meshes()
    for node_id, tags in PEERS.items():
        n.sync._test_inject_synthetic_peer_with_tags(node_id, tags)
    return n


@pytest.mark.parametrize("method, args, expected", QUERIES)
def test_queries_over_injected_peers(injected, method, args, expected):
    got = getattr(injected.aio, method)(*args)
    assert got == expected and type(got) is type(expected)
    assert getattr(injected.sync, method)(*args) == got


def test_discovered_nodes_counts_what_the_shared_node_holds(linked):
    a, b = linked
    # The handshake makes the peer known; two nodes learn of nobody else.
    run(eventually(lambda: a.aio.discovered_nodes() == b.aio.discovered_nodes() == 1, "the peers to be known"))
    got = a.aio.discovered_nodes()
    assert type(got) is int and got == a.sync.discovered_nodes() == 1


def unset(kind):
    return (f"scope filter {{'kind': '{kind}'}} requires a non-empty '{kind}'; "
            "refusing to widen the query to the whole mesh")


UNKNOWN_SUBNET = ('unknown scope filter kind "subnet"; expected one of: any, global_only, same_subnet, tenant, '
                  "tenants, region, regions")

# (method, args, exception, text or None, the argument named in the note or None)
REFUSED = [
    ("announce_capabilities", ([],), TypeError, None, "caps"),
    ("announce_capabilities", ({"hardware": []},), TypeError, 'field "hardware" must be a dict', None),
    ("find_nodes", ([],), TypeError, None, "filter"),
    ("find_nodes", ({"require_tags": "gpu"},), TypeError, None, None),
    ("find_nodes_scoped", ([], {}), TypeError, None, "filter"),
    ("find_nodes_scoped", ({}, []), TypeError, None, "scope"),
    ("find_nodes_scoped", ({}, {"kind": "subnet"}), ValueError, UNKNOWN_SUBNET, None),
    ("find_nodes_scoped", ({}, {"kind": "tenants", "tenants": ["", ""]}), ValueError, unset("tenants"), None),
    ("find_best_node", ([],), TypeError, None, "requirement"),
    ("find_best_node", ({"prefer_more_memory": "lots"},), TypeError,
     'capability requirement weight "prefer_more_memory" must be a number', None),
    ("find_best_node_scoped", ([], {}), TypeError, None, "requirement"),
    ("find_best_node_scoped", ({}, None), TypeError, None, "scope"),
    ("find_best_node_scoped", ({}, {"kind": "region"}), ValueError, unset("region"), None),
    # the requirement is converted before the scope
    ("find_best_node_scoped", ({"filter": []}, {"kind": "subnet"}), TypeError, 'field "filter" must be a dict',
     None),
    ("discovered_nodes", (1,), TypeError, None, None),
]


@pytest.mark.parametrize("method, args, exc, text, argument", REFUSED)
def test_refused_at_the_call_inside_a_running_loop(injected, method, args, exc, text, argument):
    async def main():
        with pytest.raises(Exception) as info:
            getattr(injected.aio, method)(*args)
        return info.value

    err = run(main())
    assert type(err) is exc
    if text is not None:
        assert str(err) == text
    if argument is not None:
        assert err.__notes__ == [f"while processing '{argument}'"]
    assert injected.aio.find_nodes({}) == ALL


def test_announcing_outside_a_running_loop_raises_at_the_call_and_announces_nothing(meshes):
    (n,) = meshes()
    with pytest.raises(RuntimeError):
        n.aio.announce_capabilities({"tags": ["gpu"]})
    assert n.aio.find_nodes({}) == []


SHUT = "ZuraNode has been shut down"


@pytest.mark.parametrize("stopped_by", ["AsyncZavZura", "ZavZura"])
def test_a_shut_down_node_keeps_its_index_and_announces_to_itself(meshes, stopped_by):
    """The async handle keeps its node, so it has no shut-down refusal of
    its own: its checks stay those of the arguments, where the blocking twin,
    once shut down itself, refuses first."""
    (n,) = meshes()
    n.sync._test_inject_synthetic_peer(0)

    async def main():
        if stopped_by == "AsyncZavZura":
            assert await n.aio.shutdown() is None
        else:
            n.sync.shutdown()
        assert await n.aio.announce_capabilities({"tags": ["gpu"]}) is None

    run(main())
    assert n.aio.find_nodes({}) == [0, n.aio.node_id]
    assert n.aio.find_nodes({"require_tags": ["gpu"]}) == [n.aio.node_id]
    assert n.aio.find_best_node({}) == 0
    assert n.aio.peer_count() == 0 and n.aio.discovered_nodes() == 0
    with pytest.raises(ValueError) as info:
        n.aio.find_nodes_scoped({}, {"kind": "tenant"})
    assert str(info.value) == unset("tenant")
    if stopped_by == "ZavZura":
        with pytest.raises(RuntimeError) as info:
            n.sync.find_nodes_scoped({}, {"kind": "tenant"})
        assert str(info.value) == SHUT
