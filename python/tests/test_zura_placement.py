"""Python placement filters: the process-wide registry through ZavZura, and
the filter's answer for one candidate (the dict it builds, the veto lines on
standard error) on the calling thread, on a thread of its own and on a
runtime thread."""

import pytest

from zav import _zav
from zav._zav import ZavZura
from test_zura import PSK

NOT_CALLABLE = "predicate must be callable as predicate(candidate: dict) -> bool"
score = _zav._testing.placement_score


@pytest.fixture
def mesh():
    m = ZavZura("127.0.0.1:0", PSK)
    yield m
    m.shutdown()


@pytest.fixture
def ids():
    """Filter ids to remove from the process-wide registry afterwards."""
    taken = []
    yield taken.append
    with ZavZura("127.0.0.1:0", PSK) as m:
        for i in taken:
            m.unregister_placement_filter(i)


def test_an_id_is_registered_once_and_removed_once(mesh, ids):
    ids("f1")
    first, second = (lambda c: True), (lambda c: False)
    assert mesh.register_placement_filter("f1", first) is True
    assert mesh.register_placement_filter("f1", second) is False
    assert mesh.has_placement_filter("f1") is True
    assert mesh.unregister_placement_filter("f1") is True
    assert mesh.has_placement_filter("f1") is False
    assert mesh.unregister_placement_filter("f1") is False


def test_a_callable_that_is_not_is_refused_and_nothing_is_stored(mesh):
    with pytest.raises(TypeError) as info:
        mesh.register_placement_filter("f2", 42)
    assert str(info.value) == NOT_CALLABLE
    assert mesh.has_placement_filter("f2") is False


def test_the_registry_belongs_to_the_process_not_to_a_mesh(ids):
    ids("shared")
    with ZavZura("127.0.0.1:0", PSK) as a, ZavZura("127.0.0.1:0", PSK) as b:
        assert a.register_placement_filter("shared", len)
        assert b.has_placement_filter("shared")
        a.shutdown()
        with pytest.raises(RuntimeError, match="^ZuraNode has been shut down$"):
            a.register_placement_filter("other", len)
        # the entry outlives the mesh that registered it; lookup and removal
        # need no node
        assert a.has_placement_filter("shared")
        assert a.unregister_placement_filter("shared") is True
        assert not b.has_placement_filter("shared")


@pytest.fixture
def candidate(mesh):
    mesh._test_inject_synthetic_peer_with_tags(42, ["hardware.gpu.vendor=amd", "scope:tenant:acme", "opaque thing"])
    return mesh


def test_the_predicate_sees_the_candidate_as_the_fold_knows_it(candidate, capfd):
    seen = []

    def predicate(c):
        seen.append(c)
        return True

    assert score(candidate, "f1", predicate, 42, "here") is True
    (c,) = seen
    assert list(c) == ["node_id", "tags", "metadata"]
    assert c["node_id"] == 42 and c["metadata"] == {}
    assert sorted(c["tags"]) == ["hardware.gpu.vendor=amd", "opaque thing", "scope:tenant:acme"]
    assert capfd.readouterr().err == ""


def test_the_candidate_carries_the_metadata_in_key_order(mesh):
    # Announced tool schemas are the capability set's metadata.
    mesh.announce_capabilities({"tools": [
        {"tool_id": "zeta", "name": "Z", "input_schema": '{"type": "string"}'},
        {"tool_id": "alpha", "name": "A", "input_schema": '{"type": "object"}'},
    ]})
    seen = []
    assert score(mesh, "f1", lambda c: seen.append(c) or True, mesh.node_id, "here") is True
    assert list(seen[0]["metadata"].items()) == [("tool::alpha::input_schema", '{"type": "object"}'),
                                                 ("tool::zeta::input_schema", '{"type": "string"}')]
    assert "software.tool.0.name=Z" in seen[0]["tags"] or "software.tool.1.name=Z" in seen[0]["tags"]


def test_an_unknown_candidate_is_vetoed_without_asking(candidate, capfd):
    asked = []
    assert score(candidate, "f1", lambda c: asked.append(c) or True, 43, "here") is False
    assert asked == []
    assert capfd.readouterr().err == ""


def boom(c):
    raise ValueError("boom")


@pytest.mark.parametrize("predicate,line", [
    (lambda c: False, None),
    (boom, "PyPlacementFilter[f1]: predicate raised for candidate 0x2a: ValueError: boom; vetoing"),
    (lambda c: 1, "PyPlacementFilter[f1]: predicate returned non-bool for candidate 0x2a: "
                  "TypeError: 'int' object is not an instance of 'bool'; vetoing"),
    (lambda c: None, "PyPlacementFilter[f1]: predicate returned non-bool for candidate 0x2a: "
                     "TypeError: 'None' is not an instance of 'bool'; vetoing"),
    (lambda c: "yes", "PyPlacementFilter[f1]: predicate returned non-bool for candidate 0x2a: "
                      "TypeError: 'str' object is not an instance of 'bool'; vetoing"),
    (lambda: True, "PyPlacementFilter[f1]: predicate raised for candidate 0x2a: TypeError: "),
])
def test_vetoes_and_their_lines(candidate, capfd, predicate, line):
    assert score(candidate, "f1", predicate, 42, "here") is False
    err = capfd.readouterr().err
    if line is None:
        assert err == ""
    else:
        assert err.startswith(line) and err.endswith("\n") and err.count("\n") == 1, err


def test_a_numpy_boolean_is_a_bool(candidate):
    np = pytest.importorskip("numpy")
    assert score(candidate, "f1", lambda c: np.bool_(True), 42, "here") is True
    assert score(candidate, "f1", lambda c: np.bool_(False), 42, "here") is False


def test_a_thread_without_the_lock_takes_it_to_ask(candidate):
    # The thread also drops the filter, and with it the predicate, off-lock.
    calls = []
    assert score(candidate, "f1", lambda c: calls.append(c["node_id"]) or True, 42, "thread") is True
    assert score(candidate, "f1", boom, 42, "thread") is False
    assert calls == [42]


def test_a_runtime_thread_does_not_wait_for_the_lock(candidate, capfd):
    asked = []
    assert score(candidate, "f1", lambda c: asked.append(c) or True, 42, "worker") is False
    assert asked == []
    assert capfd.readouterr().err == ("PyPlacementFilter[f1]: scored on a runtime thread, which must not wait for "
                                      "the interpreter lock; vetoing 0x2a\n")
