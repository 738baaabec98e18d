"""Capability announcement and discovery of ZavZura: the local queries over
synthetic peers (scopes, best-node choice, ids at the edges) and a real
announcement between two loopback nodes."""

import pytest

from zav import _zav
from zav._zav import ZavZura
from test_zura import PSK, mesh, pair, wait_for  # noqa: F401 (mesh is a fixture)


def test_an_empty_fold_finds_nothing(mesh):
    assert mesh.find_nodes({}) == []
    assert mesh.find_best_node({}) is None
    assert mesh.find_nodes_scoped({}, {"kind": "any"}) == []
    assert mesh.find_best_node_scoped({}, {}) is None


def test_announcing_without_peers_indexes_the_node_itself(mesh):
    assert mesh.announce_capabilities({"tags": ["gpu"], "hardware": {"memory_gb": 64}}) is None
    assert mesh.find_nodes({"require_tags": ["gpu"]}) == [mesh.node_id]
    assert mesh.find_nodes({"min_memory_gb": 32}) == [mesh.node_id]
    assert mesh.find_nodes({"min_memory_gb": 128}) == []
    # without a subnet policy the node's own subnet holds only itself
    mesh._test_inject_synthetic_peer(3)
    assert mesh.find_nodes_scoped({}, {"kind": "same_subnet"}) == [mesh.node_id]


def test_injected_peers_are_listed_ascending_and_the_lowest_id_wins_a_tie(mesh):
    mesh._test_inject_synthetic_peer(7)
    mesh._test_inject_synthetic_peer(3)
    mesh._test_inject_synthetic_peer(7)  # once each
    assert mesh.find_nodes({}) == [3, 7]
    assert mesh.find_best_node({}) == 3
    mesh._test_inject_synthetic_peer(0)
    assert mesh.find_best_node({}) == 0  # a node id, not "nothing"
    mesh._test_inject_synthetic_peer(2**64 - 1)
    assert mesh.find_nodes({}) == [0, 3, 7, 2**64 - 1]


def test_a_failed_conversion_injects_nothing(mesh):
    with pytest.raises(TypeError):
        mesh._test_inject_synthetic_peer_with_tags(1, ["gpu", 7])
    assert mesh.find_nodes({}) == []
    mesh._test_inject_synthetic_peer_with_tags(4, ("", "x", "x"))  # the empty text is skipped
    assert mesh.find_nodes({"require_tags": ["x"]}) == [4]


SCOPED_PEERS = {
    1: [],
    2: ["scope:tenant:acme"],
    3: ["scope:tenant:other"],
    4: ["scope:region:eu"],
    5: ["scope:subnet-local"],
    6: ["scope:tenant:acme", "scope:region:eu"],
}


@pytest.fixture
def scoped(mesh):
    for node_id, tags in SCOPED_PEERS.items():
        mesh._test_inject_synthetic_peer_with_tags(node_id, tags)
    return mesh


@pytest.mark.parametrize("scope,expected", [
    ({}, [1, 2, 3, 4, 6]),
    ({"kind": "any"}, [1, 2, 3, 4, 6]),
    ({"kind": "global_only"}, [1]),
    ({"kind": "globalOnly"}, [1]),
    ({"kind": "tenant", "tenant": "acme"}, [1, 2, 6]),
    ({"kind": "tenant", "tenant": "other"}, [1, 3]),
    ({"kind": "tenant", "tenant": "ACME"}, [1]),  # names compare byte for byte
    ({"kind": "tenants", "tenants": ["other", "", "acme"]}, [1, 2, 3, 6]),
    ({"kind": "region", "region": "eu"}, [1, 4, 6]),
    ({"kind": "region", "region": "us"}, [1]),
    ({"kind": "regions", "regions": ("us", "eu")}, [1, 4, 6]),
    ({"kind": "same_subnet"}, []),  # not announced itself, and no subnet policy
])
def test_scopes_over_injected_peers(scoped, scope, expected):
    assert scoped.find_nodes_scoped({}, scope) == expected
    # the scope takes candidates away before any scoring
    assert scoped.find_best_node_scoped({}, scope) == (expected[0] if expected else None)


def test_a_subnet_local_peer_is_hidden_from_every_scope_but_not_from_find_nodes(scoped):
    assert scoped.find_nodes({}) == [1, 2, 3, 4, 5, 6]
    assert 5 not in scoped.find_nodes_scoped({}, {"kind": "any"})


def test_the_filter_and_the_scope_both_apply(scoped):
    scoped._test_inject_synthetic_peer_with_tags(8, ["scope:tenant:acme", "gpu"])
    assert scoped.find_nodes_scoped({"require_tags": ["gpu"]}, {"kind": "tenant", "tenant": "acme"}) == [8]
    assert scoped.find_nodes_scoped({"require_tags": ["gpu"]}, {"kind": "tenant", "tenant": "other"}) == []


def memory_tags(gb):
    return _zav._testing.capability_set_tags({"hardware": {"memory_gb": gb}})


def test_the_best_node_is_the_highest_score_inside_the_scope(mesh):
    mesh._test_inject_synthetic_peer_with_tags(1, memory_tags(16))
    mesh._test_inject_synthetic_peer_with_tags(2, memory_tags(64) + ["scope:tenant:acme"])
    mesh._test_inject_synthetic_peer_with_tags(3, memory_tags(32))
    wants_memory = {"prefer_more_memory": 1.0}
    assert mesh.find_best_node(wants_memory) == 2
    assert mesh.find_best_node({}) == 1  # no preference: every match scores the same
    assert mesh.find_best_node_scoped(wants_memory, {"kind": "global_only"}) == 3
    assert mesh.find_best_node({"filter": {"min_memory_gb": 128}, "prefer_more_memory": 1.0}) is None


def test_an_announcement_reaches_a_connected_peer():
    with ZavZura("127.0.0.1:0", PSK) as a, ZavZura("127.0.0.2:0", PSK) as b:
        pair(a, b)
        a.start()
        b.start()
        b.announce_capabilities({"tags": ["inference"], "models": [{"model_id": "llama-7b"}]})
        assert wait_for(lambda: b.node_id in a.find_nodes({"require_tags": ["inference"]}))
        assert a.find_nodes({"require_models": ["llama-7b"]}) == [b.node_id]
        assert a.find_best_node({"filter": {"require_tags": ["inference"]}}) == b.node_id
        assert a.find_nodes({"require_tags": ["nothing-like-it"]}) == []
