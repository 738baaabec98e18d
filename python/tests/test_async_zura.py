"""The asyncio mesh class AsyncZavZura: construction from a ZavZura, its
lifecycle and peering, the inbound event surface, and how its awaitables
behave (errors at the call, cancellation, loops on other threads, a loop
closed early), between real nodes on loopback."""

import asyncio
import gc
import threading
import time
from collections import namedtuple

import pytest

from zav import _zav
from zav._zav import AsyncZavZura, ZavZura
from test_zura import ACCEPT_AFTER_START, PSK

T = _zav._testing
BOUND = 30  # seconds; every wait below is bounded so that a hang fails

Node = namedtuple("Node", "sync aio addr")


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, BOUND))


def settle(make):
    """Awaits what `make()` returns, calling it inside a running loop."""
    async def main():
        return await make()

    return run(main())


async def eventually(predicate, what, bound=BOUND):
    deadline = time.monotonic() + bound
    while not predicate():
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}")
        await asyncio.sleep(0.005)


async def poll_until(mesh, count, limit=100):
    got = []
    deadline = time.monotonic() + BOUND
    while len(got) < count and time.monotonic() < deadline:
        batch = await mesh.poll(limit)
        got += batch
        if not batch:
            await asyncio.sleep(0.01)
    return got


async def link(initiator, responder):
    """The responder accepts the initiator's handshake; both awaited.
    Returns what connect and accept resolved to."""
    accepting = responder.aio.accept(initiator.aio.node_id)
    connected = await initiator.aio.connect(responder.addr, responder.aio.public_key, responder.aio.node_id)
    return connected, await accepting


@pytest.fixture
def meshes():
    """meshes(n, **options): n fresh nodes, each a ZavZura and the
    AsyncZavZura built from it, on their own loopback addresses."""
    made = []

    def make(n=1, **options):
        out = []
        for _ in range(n):
            sync = ZavZura(f"127.0.0.{len(made) + 1}:0", PSK, **options)
            made.append(sync)
            out.append(Node(sync, AsyncZavZura(sync), sync.local_addr))
        return out

    yield make
    for m in made:
        m.shutdown()


@pytest.fixture
def linked(meshes):
    """Two started nodes, the first connected to the second."""
    a, b = meshes(2)
    run(link(a, b))
    a.aio.start()
    b.aio.start()
    return a, b


# ---- construction and identity ----

def test_shares_the_node_of_its_source(meshes):
    (n,) = meshes()
    for mesh in (AsyncZavZura(n.sync), AsyncZavZura(zura=n.sync)):
        assert (mesh.node_id, mesh.entity_id, mesh.public_key) == (n.sync.node_id, n.sync.entity_id,
                                                                   n.sync.public_key)
    assert isinstance(n.aio.node_id, int)
    assert isinstance(n.aio.entity_id, bytes) and len(n.aio.entity_id) == 32
    assert len(n.aio.public_key) == 64 and n.aio.public_key == n.aio.public_key.lower()
    assert n.aio.peer_count() == 0
    assert repr(n.aio) == f"AsyncZavZura(addr={n.addr}, peers=0, nodes={n.sync.discovered_nodes()})"
    assert not hasattr(n.aio, "local_addr")


@pytest.mark.parametrize("args, kwargs", [((42,), {}), ((None,), {}), ((), {}), ((), {"mesh": None})],
                         ids=["int", "None", "missing", "other-keyword"])
def test_is_built_only_from_a_zav_zura(args, kwargs):
    with pytest.raises(TypeError):
        AsyncZavZura(*args, **kwargs)


def test_is_not_built_from_a_shut_down_zav_zura():
    sync = ZavZura("127.0.0.1:0", PSK)
    sync.shutdown()
    with pytest.raises(RuntimeError) as info:
        AsyncZavZura(sync)
    assert str(info.value) == "ZavZura has been shut down"


def test_outlives_its_source_for_the_local_reads():
    sync = ZavZura("127.0.0.1:0", PSK)
    expected = (sync.node_id, sync.entity_id, sync.public_key, sync.local_addr)
    mesh = AsyncZavZura(sync)
    del sync
    gc.collect()
    assert (mesh.node_id, mesh.entity_id, mesh.public_key) == expected[:3]
    assert mesh.peer_count() == 0
    assert repr(mesh).startswith(f"AsyncZavZura(addr={expected[3]}, peers=0, nodes=")
    assert settle(mesh.shutdown) is None


# ---- peering and lifecycle ----

def test_connect_resolves_to_the_peer_id_and_accept_to_the_initiators_address(meshes):
    a, b = meshes(2)
    connected, accepted = run(link(a, b))
    assert connected == b.aio.node_id and type(connected) is int
    assert accepted == a.addr
    assert (a.aio.peer_count(), b.aio.peer_count()) == (1, 1)
    # The same sessions through the blocking twins.
    assert (a.sync.peer_count(), b.sync.peer_count()) == (1, 1)
    assert repr(b.aio).startswith(f"AsyncZavZura(addr={b.addr}, peers=1, nodes=")


def test_upper_case_hex_keys_are_accepted(meshes):
    a, b = meshes(2)

    async def main():
        accepting = b.aio.accept(a.aio.node_id)
        assert await a.aio.connect(b.addr, b.aio.public_key.upper(), b.aio.node_id) == b.aio.node_id
        await accepting

    run(main())


BAD_CONNECT = [
    # (peer_addr, peer_public_key, peer_node_id, exception, message)
    ("localhost:9000", "00" * 32, 1, ValueError, "invalid address: invalid socket address syntax"),
    ("127.0.0.1", "00" * 32, 1, ValueError, "invalid address: invalid socket address syntax"),
    ("127.0.0.1:9", "0" * 63, 1, ValueError, "invalid hex: Odd number of digits"),
    ("127.0.0.1:9", "z" + "0" * 63, 1, ValueError, "invalid hex: Invalid character 'z' at position 0"),
    ("127.0.0.1:9", "00" * 31, 1, ValueError, "public key must be 32 bytes"),
    ("127.0.0.1:9", "", 1, ValueError, "public key must be 32 bytes"),
    ("127.0.0.1:9", "00" * 32, -1, OverflowError, None),
    ("127.0.0.1:9", "00" * 32, 2**64, OverflowError, None),
    ("127.0.0.1:9", "00" * 32, 1.0, TypeError, None),
    (9000, "00" * 32, 1, TypeError, None),
    # the address is read before the key
    ("127.0.0.1", "zz", 1, ValueError, "invalid address: invalid socket address syntax"),
]


@pytest.mark.parametrize("addr, key, node_id, exc, message", BAD_CONNECT)
def test_connect_refuses_bad_arguments_at_the_call(meshes, addr, key, node_id, exc, message):
    (n,) = meshes()

    async def main():
        with pytest.raises(exc) as info:
            n.aio.connect(addr, key, node_id)
        return info.value

    err = run(main())
    assert type(err) is exc
    if message is not None:
        assert str(err) == message


@pytest.mark.parametrize("node_id, exc", [(-1, OverflowError), (2**64, OverflowError), ("1", TypeError)])
def test_accept_refuses_bad_node_ids_at_the_call(meshes, node_id, exc):
    (n,) = meshes()

    async def main():
        with pytest.raises(exc):
            n.aio.accept(node_id)
        assert T.node_lifecycle(n.aio) == (False, 0)

    run(main())


def test_without_a_running_loop_nothing_starts(meshes):
    a, b = meshes(2)
    with pytest.raises(RuntimeError, match="no running event loop"):
        b.aio.accept(a.aio.node_id)
    with pytest.raises(RuntimeError, match="no running event loop"):
        a.aio.connect(b.addr, b.aio.public_key, b.aio.node_id)
    time.sleep(0.05)
    assert T.node_lifecycle(b.aio) == (False, 0)
    # The handshake that never started left nothing behind: a real one works.
    run(link(a, b))


def test_a_responder_starts_once_its_accepts_are_done(meshes):
    a, b = meshes(2)

    async def main():
        accepting = b.aio.accept(a.aio.node_id)
        await eventually(lambda: T.node_lifecycle(b.aio)[1] == 1, "the accept to begin")
        assert b.aio.start() is None
        assert T.node_lifecycle(b.aio) == (False, 1)  # refused while the handshake is in flight
        await a.aio.connect(b.addr, b.aio.public_key, b.aio.node_id)
        assert await accepting == a.addr
        b.aio.start()
        assert T.node_lifecycle(b.aio) == (True, 0)
        with pytest.raises(RuntimeError) as info:
            await b.aio.accept(a.aio.node_id)
        assert str(info.value) == ACCEPT_AFTER_START
        # The node started runs: what the initiator pushes reaches it.
        a.aio.start()
        assert await a.aio.push_to(b.addr, '{"n": 1}') is True
        return await poll_until(b.aio, 1)

    assert [e.raw for e in run(main())] == ['{"n": 1}']


def test_a_cancelled_accept_lets_start_start_the_node(meshes):
    a, b = meshes(2)

    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(b.aio.accept(a.aio.node_id), 0.05)
        await eventually(lambda: T.node_lifecycle(b.aio)[1] == 0, "the accept to be dropped")
        b.aio.start()
        assert T.node_lifecycle(b.aio) == (True, 0)

    run(main())


def test_shutdown_is_idempotent_and_leaves_a_stopped_node(meshes):
    a, b = meshes(2)

    async def main():
        a.aio.start()
        assert await a.aio.shutdown() is None
        assert await asyncio.gather(a.aio.shutdown(), a.aio.shutdown()) == [None, None]
        # A node started and shut down does not start again.
        assert a.aio.start() is None
        with pytest.raises(RuntimeError) as info:
            await a.aio.accept(b.aio.node_id)
        assert str(info.value) == ACCEPT_AFTER_START
        # The blocking twin's slot is left filled; its own shutdown empties it.
        assert a.sync.node_id == a.aio.node_id
        b_id = b.sync.node_id
        b.sync.shutdown()
        assert await b.aio.shutdown() is None
        assert b.aio.node_id == b_id

    run(main())


def test_two_handles_start_the_node_once(meshes):
    (n,) = meshes()
    other = AsyncZavZura(n.sync)
    n.aio.start()
    other.start()
    n.sync.start()
    assert T.node_lifecycle(other) == (True, 0)


# ---- inbound events ----

def test_push_to_and_poll(linked):
    a, b = linked

    async def main():
        assert await b.aio.poll(0) == []
        sent = [await a.aio.push_to(b.addr, text) for text in ('{"n": 1}', "not json", "")]
        got = await poll_until(b.aio, 3)
        return sent, got

    sent, got = run(main())
    assert sent == [True, True, True]
    assert [e.raw for e in got] == ['{"n": 1}', "not json", ""]
    assert all(e.shard_id == 0 and isinstance(e.insertion_ts, int) and e.id for e in got)


def test_a_push_to_nobody_awaited_never_still_delivers(linked):
    a, b = linked

    async def main():
        a.aio.push_to(b.addr, '{"fire": "and forget"}')
        return await poll_until(b.aio, 1)

    assert [e.raw for e in run(main())] == ['{"fire": "and forget"}']


@pytest.mark.parametrize("addr, exc", [("127.0.0.1", ValueError), ("localhost:1", ValueError), (1, TypeError)])
def test_push_to_refuses_a_bad_address_at_the_call(meshes, addr, exc):
    (n,) = meshes()

    async def main():
        with pytest.raises(exc):
            n.aio.push_to(addr, "{}")
        with pytest.raises(TypeError):
            n.aio.push_to("127.0.0.1:1", b"{}")

    run(main())


def test_push_to_an_unknown_peer_fails_on_await(meshes):
    (n,) = meshes()

    async def main():
        fut = n.aio.push_to("127.0.0.1:9", "{}")
        with pytest.raises(RuntimeError) as info:
            await fut
        return info.value

    assert str(run(main())) == "send: connection error: unknown peer"


def test_poll_sweeps_every_shard_one_further_each_call(linked):
    a, b = linked
    sender = {sid: a.aio.open_stream(b.aio.node_id, sid) for sid in (1, 2, 3, 4)}

    async def main():
        # Streams 1..4 land on shards 1, 2, 3 and 0 of the default four.
        for sid, stream in sender.items():
            await stream.send([f"s{sid}".encode()])
        all_four = await poll_until(b.aio, 4)
        # A fresh handle starts its sweeps at shard 0, then at shard 1.
        await sender[1].send([b"on1"])
        await sender[4].send([b"on0"])
        await eventually(lambda: T.inbound_backlog(b.aio) == [1, 1, 0, 0], "one event on shards 0 and 1")
        fresh = AsyncZavZura(b.sync)
        return all_four, await fresh.poll(1), await fresh.poll(1)

    all_four, first, second = run(main())
    assert sorted(e.raw for e in all_four) == ["s1", "s2", "s3", "s4"]
    assert sorted(e.shard_id for e in all_four) == [0, 1, 2, 3]
    assert [e.raw for e in first + second] == ["on0", "on1"]


def test_a_payload_that_is_not_utf8_comes_back_empty(linked):
    a, b = linked

    async def main():
        await a.aio.open_stream(b.aio.node_id, 5).send([b"\xff\xfe"])
        return await poll_until(b.aio, 1)

    (event,) = run(main())
    assert event.raw == "" and event.shard_id == 1 and event.id


def test_two_nodes_exchange_events_streams_and_publications_entirely_from_asyncio():
    syncs = [ZavZura(f"127.0.0.{host}:0", PSK, permissive_channels=True) for host in (21, 22)]
    a, b = AsyncZavZura(syncs[0]), AsyncZavZura(syncs[1])
    a_addr, b_addr = (s.local_addr for s in syncs)

    async def main():
        accepting = b.accept(a.node_id)
        assert await a.connect(b_addr, b.public_key, b.node_id) == b.node_id
        assert await accepting == a_addr
        a.start()
        b.start()
        assert await asyncio.gather(a.push_to(b_addr, '"to b"'), b.push_to(a_addr, '"to a"')) == [True, True]
        await b.open_stream(a.node_id, 6, "reliable").send_with_retry([b"s1", b"s2"])
        await b.subscribe_channel(a.node_id, "mesh/news")
        report = await a.publish("mesh/news", b"p1", reliability="reliable")
        got_a, got_b = await poll_until(a, 3), await poll_until(b, 2)
        await b.unsubscribe_channel(a.node_id, "mesh/news")
        after = await a.publish("mesh/news", b"p2")
        await asyncio.gather(a.shutdown(), b.shutdown())
        return report, got_a, got_b, after

    try:
        report, got_a, got_b, after = run(main())
    finally:
        for s in syncs:
            s.shutdown()
    assert report == {"attempted": 1, "delivered": 1, "errors": []}
    assert sorted((e.shard_id, e.raw) for e in got_a) == [(0, '"to a"'), (2, "s1"), (2, "s2")]
    assert sorted(e.raw for e in got_b) == ['"to b"', "p1"]
    assert after == {"attempted": 0, "delivered": 0, "errors": []}


# ---- the awaitables themselves ----

def test_awaitables_of_two_loops_on_two_threads_each_complete_on_their_own(linked):
    a, b = linked
    results = {}

    def worker(name):
        async def main():
            sent = await a.aio.push_to(b.addr, f'"{name}"')
            return sent, asyncio.get_running_loop()

        results[name] = run(main())

    threads = [threading.Thread(target=worker, args=(n,)) for n in ("x", "y")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(BOUND)
    assert sorted(results) == ["x", "y"]
    assert results["x"][0] is True and results["y"][0] is True
    assert results["x"][1] is not results["y"][1]
    assert sorted(e.raw for e in run(poll_until(b.aio, 2))) == ['"x"', '"y"']


def test_a_loop_closed_before_the_outcome_arrives_is_harmless(meshes):
    a, b = meshes(2)

    async def leave_early():
        # The accept waits for a handshake nobody sends before this loop closes.
        b.aio.accept(a.aio.node_id)

    asyncio.run(leave_early())
    # The accept still reads the socket; the handshake completes it against
    # the closed loop, and the node goes on working.

    async def main():
        await a.aio.connect(b.addr, b.aio.public_key, b.aio.node_id)
        await eventually(lambda: T.node_lifecycle(b.aio)[1] == 0, "the orphaned accept to finish")
        a.aio.start()
        b.aio.start()
        await a.aio.push_to(b.addr, "after")
        return await poll_until(b.aio, 1)

    assert [e.raw for e in run(main())] == ["after"]
    assert b.aio.peer_count() == 1


# ---- a node whose source is gone ----

def test_a_started_node_whose_source_is_released_fails_its_network_calls_cleanly(meshes):
    (peer,) = meshes()
    sync = ZavZura("127.0.0.9:0", PSK)
    mesh = AsyncZavZura(sync)

    async def main():
        accepting = peer.aio.accept(mesh.node_id)
        await mesh.connect(peer.addr, peer.aio.public_key, peer.aio.node_id)
        await accepting
        peer.aio.start()
        mesh.start()
        return mesh.node_id

    run(main())
    del sync  # its runtime, which the node's socket runs on, goes with it
    gc.collect()

    # The loops run on the shared runtime; with their socket gone they idle.
    cpu = time.process_time()
    time.sleep(0.3)
    assert time.process_time() - cpu < 0.2

    async def after():
        assert mesh.peer_count() == 1 and repr(mesh).startswith("AsyncZavZura(addr=127.0.0.9:")
        errors = []
        for call in (lambda: mesh.push_to(peer.addr, "{}"),
                     lambda: mesh.connect(peer.addr, peer.aio.public_key, peer.aio.node_id)):
            with pytest.raises(RuntimeError) as info:
                await call()
            errors.append(str(info.value))
        assert await mesh.shutdown() is None
        return errors

    errors = run(after())
    assert errors[0].startswith("send: connection error: ") and errors[0].endswith(STOPPED)
    assert errors[1].startswith("connect: connection error: ") and errors[1].endswith(STOPPED)


def test_a_node_whose_source_was_never_kept_says_why_it_cannot_handshake():
    mesh = AsyncZavZura(ZavZura("127.0.0.1:0", PSK))  # the ZavZura goes at once
    gc.collect()

    async def main():
        with pytest.raises(RuntimeError) as info:
            await mesh.accept(1)
        return str(info.value)

    assert run(main()) == "accept: connection error: recv failed: " + STOPPED


STOPPED = "the socket's runtime has stopped"
