"""The aggregator clients against the stand-in aggregator: two started
meshes on loopback in this process, the stand-in serving on the second.

Every case that needs an answer of the service scripts it at the stand-in,
which writes the bytes itself; the blocking and awaitable forms share the
tables."""

import asyncio
import re
import threading

import pytest

import aggregator_standin as wire
from aggregator_standin import FOLD, REGISTRY, StandinAggregator
from test_rpc import WAIT, started_nodes
from test_ulbrin import settled_in_context
from zav._zav import (
    AsyncFoldQueryClient,
    AsyncRegistryClient,
    AsyncZavZura,
    DuplicateGroupName,
    FoldQueryClient,
    FoldQueryClientError,
    RegistryClient,
    RegistryClientError,
    SpawnNotSupported,
    SpawnRejected,
    UnknownFoldKind,
    UnknownTemplate,
    ZavZura,
    ZuraRpc,
)
from test_zura import PSK


class Mesh:
    def __init__(self):
        self.meshes = started_nodes(2)
        self.a, self.b = self.meshes
        self.target = self.b.node_id
        self.standin = StandinAggregator(ZuraRpc(self.b))

    def shutdown(self):
        self.standin.close()
        for m in self.meshes:
            m.shutdown()


@pytest.fixture(scope="module")
def mesh():
    m = Mesh()
    yield m
    m.shutdown()


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, WAIT))


# Each verb in its blocking and its awaitable form, as (client, call) given
# the mesh: the call returns the result or raises.
def _registry(form):
    def make(mesh):
        c = RegistryClient(mesh.a)
        return c if form == "sync" else AsyncRegistryClient(c)

    return make


def _fold(form):
    def make(mesh):
        c = FoldQueryClient(mesh.a)
        return c if form == "sync" else AsyncFoldQueryClient(c)

    return make


def call(form, fn):
    if form == "sync":
        return fn()

    async def go():
        return await fn()

    return run(go())


FORMS = ["sync", "async"]

# (service, verb, scripted reply) -> (class, kind, server_detail)
ERRORS = [
    (REGISTRY, "spawn", wire.registry_error("DecodeFailed", "bad"), RegistryClientError, "codec",
     "server-decode: bad"),
    (REGISTRY, "spawn", wire.registry_error("UnknownTemplate", "no tpl"), UnknownTemplate, "unknown-template",
     "no tpl"),
    (REGISTRY, "spawn", wire.registry_error("DuplicateGroupName", "g taken"), DuplicateGroupName,
     "duplicate-group-name", "g taken"),
    (REGISTRY, "spawn", wire.registry_error("SpawnRejected", "quota"), SpawnRejected, "spawn-rejected", "quota"),
    (REGISTRY, "spawn", wire.registry_error("SpawnNotSupported"), SpawnNotSupported, "spawn-not-supported",
     "daemon is read-only"),
    (REGISTRY, "unregister", wire.registry_error("UnknownGroup", "no g"), RegistryClientError, "unknown-group",
     "no g"),
    (REGISTRY, "list", wire.registry_error("ScaleRejected", "nope"), RegistryClientError, "scale-rejected", "nope"),
    (REGISTRY, "list", wire.registry_error("ScaleNotSupported"), RegistryClientError, "scale-not-supported",
     "daemon doesn't accept dynamic scale"),
    (REGISTRY, "list", wire.registry_error("Unauthorized"), RegistryClientError, "unauthorized",
     "caller is not an operator of the target daemon's registry"),
    (REGISTRY, "spawn", wire.unregistered(True), RegistryClientError, "codec",
     "unexpected response for Spawn: Unregistered { existed: true }"),
    (REGISTRY, "unregister", wire.groups([]), RegistryClientError, "codec",
     "unexpected response for Unregister: Groups([])"),
    (FOLD, "query_latest", wire.unknown_kind(10), UnknownFoldKind, "unknown-kind", "0x000a"),
    (FOLD, "query_summarize_now", wire.unknown_kind(65535), UnknownFoldKind, "unknown-kind", "0xffff"),
    (FOLD, "query_latest", wire.unknown_kind(0), UnknownFoldKind, "unknown-kind", "0x0000"),
    (FOLD, "query_latest", wire.fold_server_decode("bad"), FoldQueryClientError, "codec", "server-decode: bad"),
]


def verb_call(client, verb, target):
    return {
        "list": lambda: client.list(target),
        "spawn": lambda: client.spawn(target, "tpl", "g", 1),
        "unregister": lambda: client.unregister(target, "g"),
        "query_latest": lambda: client.query_latest(target, 7),
        "query_summarize_now": lambda: client.query_summarize_now(target, 7),
    }[verb]


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("service, verb, reply, cls, kind, detail", ERRORS)
def test_scripted_refusals_map_to_their_exception(mesh, form, service, verb, reply, cls, kind, detail):
    client = (_registry if service == REGISTRY else _fold)(form)(mesh)
    mesh.standin.script(service, reply)
    with pytest.raises(cls) as info:
        call(form, verb_call(client, verb, mesh.target))
    e = info.value
    assert type(e) is cls
    assert (e.kind, e.server_detail, str(e), e.args) == (kind, detail, f"agg:{kind}: {detail}",
                                                         (f"agg:{kind}: {detail}",))


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("service, verb", [(REGISTRY, "list"), (FOLD, "query_latest")])
def test_undecodable_replies_and_unknown_targets(mesh, form, service, verb):
    base = RegistryClientError if service == REGISTRY else FoldQueryClientError
    client = (_registry if service == REGISTRY else _fold)(form)(mesh)
    mesh.standin.script(service, b"\x09")
    with pytest.raises(base) as info:
        call(form, verb_call(client, verb, mesh.target))
    assert type(info.value) is base and info.value.kind == "codec"
    assert info.value.server_detail and not info.value.server_detail.startswith("server-decode: ")
    with pytest.raises(base) as info:
        call(form, verb_call(client, verb, 0x3039))
    e = info.value
    assert type(e) is base and e.kind == "transport" and e.server_detail.startswith("no route to target 0x3039")
    assert str(e) == "agg:transport: " + e.server_detail


def test_the_two_families_are_unrelated():
    for sub in (UnknownTemplate, DuplicateGroupName, SpawnRejected, SpawnNotSupported):
        assert issubclass(sub, RegistryClientError) and not issubclass(sub, FoldQueryClientError)
    assert issubclass(UnknownFoldKind, FoldQueryClientError) and not issubclass(UnknownFoldKind, RegistryClientError)
    for cls in (RegistryClientError, FoldQueryClientError):
        assert cls.__bases__ == (Exception,) and cls.__module__ == "_zav"
    assert UnknownFoldKind.__qualname__ == "UnknownFoldKind"
    mine = RegistryClientError("x")
    assert not hasattr(mine, "kind") and not hasattr(mine, "server_detail")


@pytest.mark.parametrize("form", FORMS)
def test_results_keep_their_shape_and_key_order(mesh, form):
    fp = bytes([0, 1, 2, 10, 11, 0xAB, 0xCD, 0xFF])
    g = wire.group("g1", fp, 5, [1, 2], [wire.replica(3, True, None, 77), wire.replica(2**64 - 1, False, "sick")])
    mesh.standin.script(REGISTRY, wire.groups([g, wire.group("empty", bytes(8))]), wire.spawned(g),
                        wire.unregistered(True))
    reg = _registry(form)(mesh)
    groups = call(form, lambda: reg.list(mesh.target))
    assert [list(d) for d in groups] == [["name", "group_seed_fingerprint_hex", "replicas"]] * 2
    assert groups[0] == {
        "name": "g1",
        "group_seed_fingerprint_hex": "0001020a0babcdff",
        "replicas": [
            {"generation": 3, "healthy": True, "diagnostic": None, "placement_node_id": 77},
            {"generation": 2**64 - 1, "healthy": False, "diagnostic": "sick", "placement_node_id": None},
        ],
    }
    assert list(groups[0]["replicas"][0]) == ["generation", "healthy", "diagnostic", "placement_node_id"]
    assert groups[1]["replicas"] == []
    assert call(form, lambda: reg.spawn(mesh.target, "", "", 0)) == groups[0]
    assert wire.registry_request(mesh.standin.requests[REGISTRY][-1]) == ("spawn", "", "", 0)
    assert call(form, lambda: reg.unregister(mesh.target, "g1")) is True
    assert call(form, lambda: reg.unregister(mesh.target, "missing")) is False  # the default answer

    mesh.standin.script(FOLD, wire.summaries([(0, 7, 9, []), (0x01020000, 7, 2**64 - 1, [("a", 1), ("b", 2**64 - 1)])]))
    fold = _fold(form)(mesh)
    got = call(form, lambda: fold.query_latest(mesh.target, 7))
    assert [list(d) for d in got] == [["fold_kind", "source_subnet", "generation", "buckets"]] * 2
    assert got == [
        {"fold_kind": 7, "source_subnet": "global", "generation": 9, "buckets": []},
        {"fold_kind": 7, "source_subnet": "1.2", "generation": 2**64 - 1,
         "buckets": [{"name": "a", "count": 1}, {"name": "b", "count": 2**64 - 1}]},
    ]
    assert list(got[1]["buckets"][0]) == ["name", "count"]


def generation(result):
    return result[0]["generation"]


@pytest.mark.parametrize("form", FORMS)
def test_the_latest_cache(mesh, form):
    """Generations are the stand-in's request numbers: an answer from the
    cache repeats the generation of the call that filled it."""
    sync = FoldQueryClient(mesh.a)
    c = sync if form == "sync" else AsyncFoldQueryClient(sync)
    t, calls = mesh.target, lambda: mesh.standin.count(FOLD)
    q = lambda kind=7, target=t: call(form, lambda: c.query_latest(target, kind))  # noqa: E731
    before = calls()
    first = generation(q())
    assert generation(q()) == first and calls() == before + 1  # a hit within the ttl
    assert generation(q(8)) != first and calls() == before + 2  # another kind is another key
    now = call(form, lambda: c.query_summarize_now(t, 7))
    assert generation(now) > first and calls() == before + 3
    assert generation(q()) == first  # summarize-now neither reads nor stores

    assert c.with_ttl(0) is c
    assert generation(q()) > first and generation(q()) > first and calls() == before + 5
    c.with_ttl(5000)
    assert generation(q()) == first  # the warm entry survived the ttl changes

    mesh.standin.script(FOLD, wire.unknown_kind(7))
    c.with_ttl(1)
    threading.Event().wait(0.01)  # let the entry age past a 1 ms ttl
    with pytest.raises(UnknownFoldKind):
        q()
    c.with_ttl(5000)
    assert generation(q()) == first  # a failure keeps the stale entry

    kind8 = generation(q(8))
    c.invalidate_target(0x3039)
    assert generation(q()) == first
    assert c.invalidate_target(t) is None
    assert generation(q()) > first and generation(q(8)) > kind8  # every kind of the target went

    # The sibling shares the cache: what one stored the other serves, and an
    # invalidation through either empties both.
    other = AsyncFoldQueryClient(sync) if form == "sync" else sync
    n = calls()
    mine = generation(q())
    if form == "sync":
        assert generation(call("async", lambda: other.query_latest(t, 7))) == mine
    else:
        assert generation(other.query_latest(t, 7)) == mine
    assert calls() == n
    assert other.invalidate_cache() is None
    assert generation(q()) > mine


def test_clients_from_one_mesh_keep_separate_caches(mesh):
    a, b = FoldQueryClient(mesh.a), FoldQueryClient(mesh.a)
    own = AsyncFoldQueryClient.from_zura(mesh.a)
    ga = generation(a.query_latest(mesh.target, 3))
    assert generation(b.query_latest(mesh.target, 3)) != ga
    b.invalidate_cache()
    assert generation(a.query_latest(mesh.target, 3)) == ga
    assert generation(call("async", lambda: own.query_latest(mesh.target, 3))) != ga
    assert repr(a) != repr(b) and repr(own).startswith("AsyncFoldQueryClient(inner=0x")


def test_siblings_share_settings_and_print_one_address(mesh):
    c = RegistryClient(mesh.a)
    a = AsyncRegistryClient(c)
    assert repr(c).removeprefix("RegistryClient") == repr(a).removeprefix("AsyncRegistryClient")
    assert repr(c).startswith("RegistryClient(inner=0x")
    f = FoldQueryClient(mesh.a)
    assert repr(f).removeprefix("FoldQueryClient") == repr(AsyncFoldQueryClient(f)).removeprefix(
        "AsyncFoldQueryClient")
    assert repr(AsyncRegistryClient.from_zura(mesh.a)) != repr(AsyncRegistryClient.from_zura(mesh.a))
    assert c.with_deadline(250) is c and a.with_deadline(0) is a


class Gate:
    """A scripted reply that holds its handler until released."""

    def __init__(self, reply):
        self.entered, self.release, self.reply = threading.Event(), threading.Event(), reply

    def __call__(self, body):
        self.entered.set()
        self.release.wait(WAIT)
        return self.reply


@pytest.mark.parametrize("form", FORMS)
def test_deadlines_bound_calls_and_the_largest_means_never(mesh, form):
    reg = _registry(form)(mesh)
    gate = Gate(wire.groups([]))
    mesh.standin.script(REGISTRY, gate)
    reg.with_deadline(300)  # shared with the sibling, so also for the async form
    try:
        with pytest.raises(RegistryClientError) as info:
            call(form, lambda: reg.list(mesh.target))
        assert info.value.kind == "transport"
        assert re.fullmatch(r"timeout after \d+ms", info.value.server_detail)
    finally:
        gate.release.set()
    fold = _fold(form)(mesh)
    assert fold.with_deadline(2**64 - 1) is fold and reg.with_deadline(2**64 - 1) is reg
    assert fold.with_ttl(2**64 - 1) is fold
    assert call(form, lambda: fold.query_latest(mesh.target, 7))[0]["fold_kind"] == 7
    assert call(form, lambda: reg.list(mesh.target)) == []


BAD_ARGUMENTS = [
    (lambda c, t: c.list(-1), OverflowError, "target_node_id"),
    (lambda c, t: c.list(2**64), OverflowError, "target_node_id"),
    (lambda c, t: c.list("0a1b"), TypeError, "target_node_id"),
    (lambda c, t: c.spawn(t, "tpl", "g", 256), OverflowError, "replica_count"),
    (lambda c, t: c.spawn(t, "tpl", "g", -1), OverflowError, "replica_count"),
    (lambda c, t: c.spawn(t, 1, "g", 1), TypeError, "template_name"),
    (lambda c, t: c.unregister(t, None), TypeError, "group_name"),
    (lambda c, t: c.with_deadline(-1), OverflowError, "millis"),
]
FOLD_BAD_ARGUMENTS = [
    (lambda c, t: c.query_latest(t, 65536), OverflowError, "kind"),
    (lambda c, t: c.query_latest(t, 70000), OverflowError, "kind"),
    (lambda c, t: c.query_summarize_now(-1, 1), OverflowError, "target_node_id"),
    (lambda c, t: c.query_latest(t, "1"), TypeError, "kind"),
    (lambda c, t: c.with_ttl(-1), OverflowError, "millis"),
    (lambda c, t: c.invalidate_target(2**64), OverflowError, "target_node_id"),
]


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("case", range(len(BAD_ARGUMENTS) + len(FOLD_BAD_ARGUMENTS)))
def test_bad_arguments_are_refused_before_anything_is_sent(mesh, form, case):
    """Outside any event loop too: the conversion comes before the loop."""
    registry = case < len(BAD_ARGUMENTS)
    fn, error, name = BAD_ARGUMENTS[case] if registry else FOLD_BAD_ARGUMENTS[case - len(BAD_ARGUMENTS)]
    client = (_registry if registry else _fold)(form)(mesh)
    before = (mesh.standin.count(REGISTRY), mesh.standin.count(FOLD))
    with pytest.raises(error) as info:
        fn(client, mesh.target)
    assert f"while processing '{name}'" in getattr(info.value, "__notes__", [])
    assert (mesh.standin.count(REGISTRY), mesh.standin.count(FOLD)) == before


def test_construction_needs_a_live_blocking_mesh():
    m = ZavZura("127.0.0.1:0", PSK)
    rc, fc = RegistryClient(m), FoldQueryClient(m)
    m.shutdown()
    for make in (RegistryClient, FoldQueryClient, AsyncRegistryClient.from_zura, AsyncFoldQueryClient.from_zura):
        with pytest.raises(RuntimeError, match="^ZuraNode has been shut down$"):
            make(m)
        with pytest.raises(TypeError) as info:
            make(42)
        assert "while processing 'zura'" in info.value.__notes__
    with pytest.raises(TypeError):
        AsyncRegistryClient("x")
    with pytest.raises(TypeError):
        AsyncFoldQueryClient(rc)
    # Clients built before the shutdown stay usable objects.
    assert AsyncFoldQueryClient(fc).with_ttl(1) is not None
    am = AsyncZavZura(ZavZura("127.0.0.1:0", PSK))
    with pytest.raises(TypeError):
        RegistryClient(am)


# Every awaitable verb of the two clients: (service it calls, verb).
ASYNC_VERBS = [
    (REGISTRY, lambda c, t: c.list(t)),
    (REGISTRY, lambda c, t: c.spawn(t, "tpl", "g", 1)),
    (REGISTRY, lambda c, t: c.unregister(t, "g")),
    (FOLD, lambda c, t: c.query_latest(t, 7)),
    (FOLD, lambda c, t: c.query_summarize_now(t, 7)),
]


def async_client(mesh, service):
    return AsyncRegistryClient.from_zura(mesh.a) if service == REGISTRY else AsyncFoldQueryClient.from_zura(mesh.a)


@pytest.mark.parametrize("service, verb", ASYNC_VERBS)
def test_awaitable_contract(mesh, service, verb):
    client = async_client(mesh, service)
    # Outside a running loop: RuntimeError, and nothing reaches the service.
    before = mesh.standin.count(service)
    with pytest.raises(RuntimeError):
        verb(client, mesh.target)
    assert mesh.standin.count(service) == before

    # A cancel while the service holds the call leaves a cancelled future.
    gate = Gate(None)
    mesh.standin.script(service, gate)

    async def cancelled():
        fut = verb(client, mesh.target)
        await asyncio.get_running_loop().run_in_executor(None, gate.entered.wait, WAIT)
        fut.cancel()
        with pytest.raises(asyncio.CancelledError):
            await fut
        return fut

    try:
        fut = run(cancelled())
    finally:
        gate.release.set()
    assert fut.cancelled()

    # The outcome is settled in the caller's context.
    async def in_context():
        return await settled_in_context(lambda: verb(client, mesh.target))

    run(in_context())


def test_a_cancelled_query_stores_nothing_and_an_unawaited_one_does(mesh):
    sync = FoldQueryClient(mesh.a)
    c = AsyncFoldQueryClient(sync)
    gate = Gate(wire.summaries([(0, 5, 1, [])]))
    mesh.standin.script(FOLD, gate)

    async def cancel_it():
        fut = c.query_latest(mesh.target, 5)
        await asyncio.get_running_loop().run_in_executor(None, gate.entered.wait, WAIT)
        fut.cancel()

    try:
        run(cancel_it())
    finally:
        gate.release.set()
    n = mesh.standin.count(FOLD)
    sync.query_latest(mesh.target, 5)
    assert mesh.standin.count(FOLD) == n + 1  # nothing was cached for the cancelled call

    mesh.standin.script(FOLD, wire.summaries([(0, 6, 42, [])]))

    async def fire_and_forget():
        fut = c.query_latest(mesh.target, 6)  # never awaited: only watched
        for _ in range(WAIT * 100):
            if fut.done():
                return
            await asyncio.sleep(0.01)

    run(fire_and_forget())
    n = mesh.standin.count(FOLD)
    assert generation(sync.query_latest(mesh.target, 6)) == 42
    assert mesh.standin.count(FOLD) == n
