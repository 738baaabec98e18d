"""Streams of AsyncZavZura and the AsyncZavStream handle: local stream
management, the awaitable sends and their three policies, between real
nodes on loopback."""

import asyncio

import pytest

from zav import _zav
from zav._zav import AsyncZavStream, BackpressureError, NotConnectedError
from test_async_zura import T, eventually, linked, meshes, poll_until, run, settle  # noqa: F401 (fixtures)


def exhausted(a, b, stream_id):
    """A stream whose window one packet has used up, to a peer shut down so
    that no credit comes back: every later send is refused."""
    peer = b.aio.node_id
    stream = a.aio.open_stream(peer, stream_id, window_bytes=300)
    b.sync.shutdown()

    async def fill():
        await stream.send([b"x" * 200])

    run(fill())
    return stream, peer


def expect_now(exc, call, *args, **kwargs):
    """`call` raises `exc` itself, inside a running loop, before any awaitable."""
    async def main():
        with pytest.raises(exc) as info:
            call(*args, **kwargs)
        return info.value

    return run(main())


async def refused(call, exc):
    with pytest.raises(exc) as info:
        await call()
    return str(info.value)


def test_the_handle_names_its_stream_and_is_made_only_by_open_stream(linked):
    a, b = linked
    stream = a.aio.open_stream(b.aio.node_id, 1)
    assert type(stream) is AsyncZavStream
    assert (stream.peer_node_id, stream.stream_id) == (b.aio.node_id, 1)
    assert repr(stream) == f"AsyncZavStream(peer_node_id={b.aio.node_id:#x}, stream_id=0x1)"
    assert repr(a.aio.open_stream(b.aio.node_id, 0)).endswith("stream_id=0x0)")
    with pytest.raises(TypeError):
        AsyncZavStream()


def test_sends_reach_the_peer_on_the_streams_shard_in_order(linked):
    a, b = linked
    stream = a.aio.open_stream(b.aio.node_id, 7, "reliable")

    async def main():
        assert await stream.send([b"a", bytearray(b"b"), [99]]) is None
        assert await stream.send_with_retry((b"d",)) is None
        assert await stream.send_blocking([b"e"]) is None
        assert await stream.send([]) is None
        return await poll_until(b.aio, 5)

    got = run(main())
    assert [e.raw for e in got] == ["a", "b", "c", "d", "e"]
    assert {e.shard_id for e in got} == {7 % 4}
    stats = a.aio.stream_stats(b.aio.node_id, 7)
    assert isinstance(stats, _zav.ZavStreamStats) and stats.tx_seq > 0 and stats.active


@pytest.mark.parametrize("events", ["abc", [b"ok", "no"], [b"ok", [256]], 5, [None]],
                         ids=["str", "str-item", "out-of-range", "int", "None-item"])
def test_events_that_are_not_payloads_are_refused_at_the_call(linked, events):
    a, b = linked
    stream = a.aio.open_stream(b.aio.node_id, 1)
    for call in (stream.send, stream.send_with_retry, stream.send_blocking):
        expect_now((TypeError, OverflowError), call, events)


@pytest.mark.parametrize("max_retries, exc", [(None, TypeError), (-1, OverflowError), (2**32, OverflowError)])
def test_the_retry_count_is_checked_at_the_call(linked, max_retries, exc):
    a, b = linked
    stream = a.aio.open_stream(b.aio.node_id, 1)
    expect_now(exc, stream.send_with_retry, [b"x"], max_retries=max_retries)


def test_a_full_window_refuses_every_attempt_and_retries_back_off(linked):
    a, b = linked
    stream, peer = exhausted(a, b, 3)

    def refusals():
        return a.aio.stream_stats(peer, 3).backpressure_events

    async def main():
        texts = [await refused(lambda: stream.send([b"x"]), BackpressureError)]
        assert refusals() == 1
        texts.append(await refused(lambda: stream.send_with_retry([b"x"], max_retries=0), BackpressureError))
        assert refusals() == 2
        texts.append(await refused(lambda: stream.send_with_retry([b"x"], 2), BackpressureError))
        assert refusals() == 5  # one attempt and two retries
        return texts

    assert run(main()) == ["stream would block (queue full)"] * 3
    assert a.aio.stream_stats(peer, 3).tx_seq == 1  # only the packet that used the window up


def test_an_event_no_window_or_packet_can_carry_is_refused_at_once(linked):
    a, b = linked
    tiny = a.aio.open_stream(b.aio.node_id, 3, window_bytes=1)
    wide = a.aio.open_stream(b.aio.node_id, 4)

    async def main():
        texts = []
        for send in (tiny.send, tiny.send_with_retry, tiny.send_blocking):
            texts.append(await refused(lambda: send([b"x"]), ValueError))
        for send in (wide.send, wide.send_with_retry, wide.send_blocking):
            texts.append(await refused(lambda: send([b"x" * 70000]), ValueError))
        return texts

    assert run(main()) == ["event of 1 bytes exceeds the 0-byte limit of the stream's 1-byte window"] * 3 + [
        "event of 70000 bytes exceeds the 8104-byte packet limit"] * 3
    for sid in (3, 4):
        stats = a.aio.stream_stats(b.aio.node_id, sid)
        assert (stats.tx_seq, stats.backpressure_events) == (0, 0)


def test_cancelling_a_blocking_send_stops_its_retries(linked):
    a, b = linked
    stream, peer = exhausted(a, b, 3)

    def refusals():
        return a.aio.stream_stats(peer, 3).backpressure_events

    async def main():
        sending = stream.send_blocking([b"x"])
        await eventually(lambda: refusals() >= 4, "a few refused attempts")
        sending.cancel()
        with pytest.raises(asyncio.CancelledError):
            await sending
        stopped_at = refusals()
        # The backoff is at most 200 ms by now: a live retry loop would show.
        await asyncio.sleep(0.6)
        return stopped_at

    stopped_at = run(main())
    assert refusals() - stopped_at <= 1  # an attempt already under way may still count
    assert a.aio.stream_stats(peer, 3).active


def test_a_closed_stream_is_gone_for_its_old_handles(linked):
    a, b = linked
    peer = b.aio.node_id
    old = a.aio.open_stream(peer, 9)

    async def main():
        a.aio.close_stream(peer, 9)
        assert a.aio.stream_stats(peer, 9) is None
        texts = [await refused(lambda: old.send([]), NotConnectedError),
                 await refused(lambda: old.send_with_retry([b"x"]), NotConnectedError)]
        new = a.aio.open_stream(peer, 9)
        texts.append(await refused(lambda: old.send([b"stale"]), NotConnectedError))
        await new.send([b"fresh"])
        return texts, await poll_until(b.aio, 1)

    texts, got = run(main())
    assert texts == ["stream not connected"] * 3
    assert [e.raw for e in got] == ["fresh"]


def test_open_stream_is_idempotent_and_the_first_window_holds(linked):
    a, b = linked
    peer = b.aio.node_id
    first = a.aio.open_stream(peer, 11, window_bytes=1000)
    again = a.aio.open_stream(peer, 11, "reliable", window_bytes=5000, fairness_weight=0)
    assert a.aio.stream_stats(peer, 11).tx_window == 1000
    # One stream: both handles send on it.
    settle(lambda: first.send([b"1"]))
    settle(lambda: again.send([b"2"]))
    assert sorted(e.raw for e in run(poll_until(b.aio, 2))) == ["1", "2"]
    # The blocking twin sees the same stream.
    assert a.sync.stream_stats(peer, 11).tx_window == 1000
    a.sync.close_stream(peer, 11)
    assert a.aio.stream_stats(peer, 11) is None


BAD_OPEN = [
    # (kwargs, exception, message)
    ({"reliability": "Reliable"}, ValueError,
     'unknown reliability mode "Reliable"; expected "fire_and_forget" or "reliable"'),
    ({"reliability": 'a"b'}, ValueError,
     'unknown reliability mode "a\\"b"; expected "fire_and_forget" or "reliable"'),
    ({"reliability": 1}, TypeError, None),
    ({"window_bytes": None}, TypeError, None),
    ({"window_bytes": 2**32}, OverflowError, None),
    ({"fairness_weight": 256}, OverflowError, None),
    ({"stream_id": -1}, OverflowError, None),
]


@pytest.mark.parametrize("kwargs, exc, message", BAD_OPEN)
def test_open_stream_refuses_bad_arguments(linked, kwargs, exc, message):
    a, b = linked
    args = {"peer_node_id": b.aio.node_id, "stream_id": 13, **kwargs}
    with pytest.raises(exc) as info:
        a.aio.open_stream(**args)
    if message is not None:
        assert str(info.value) == message
    assert a.aio.stream_stats(b.aio.node_id, 13) is None


def test_streams_to_a_stranger_are_refused_or_ignored(meshes):
    (n,) = meshes()
    stranger = 0xABC
    with pytest.raises(RuntimeError) as info:
        n.aio.open_stream(stranger, 1)
    assert str(info.value) == "open_stream: connection error: open_stream: no session for peer 0xabc"
    for _ in range(2):
        assert n.aio.close_stream(stranger, 1) is None
    assert n.aio.stream_stats(stranger, 1) is None
