"""Streams of ZavZura between real nodes on loopback: opening, counters,
closing, the three sends and how backpressure reaches Python."""

import re
import threading
import time

import pytest

from zav import _zav
from zav._zav import ZavStream, ZavStreamStats
from test_zura import SHUT, peers, started_pair, wait_for  # noqa: F401  (peers is a fixture)

STATS = ["tx_seq", "rx_seq", "inbound_pending", "last_activity_ns", "active", "backpressure_events",
         "tx_credit_remaining", "tx_window", "credit_grants_received", "credit_grants_sent"]
BLOCKED = "stream would block (queue full)"
NOT_CONNECTED = "stream not connected"


def exactly(text):
    return "^" + re.escape(text) + "$"


@pytest.fixture(scope="module")
def linked():
    """A connected pair shared by the tests that only open their own streams."""
    with started_pair() as (a, b, _):
        yield a, b


def packet_cost(*events):
    """Credit a packet takes: its framed events and the packet overhead."""
    return 84 + sum(len(e) + 4 for e in events)


def poll_shard_until(mesh, shard, count, timeout=10.0):
    got, deadline = [], time.monotonic() + timeout
    while len(got) < count and time.monotonic() < deadline:
        batch = mesh.poll_shard(shard, 100)
        got += batch
        if not batch:
            time.sleep(0.01)
    return got


def test_a_stream_opens_with_the_defaults_and_shows_its_counters(linked):
    a, b = linked
    before = time.time_ns()
    s = a.open_stream(b.node_id, 7)
    assert type(s) is ZavStream and (s.peer_node_id, s.stream_id) == (b.node_id, 7)
    assert repr(s) == f"ZavStream(peer_node_id=0x{b.node_id:x}, stream_id=0x7)"
    assert repr(a.open_stream(b.node_id, 0)).endswith(", stream_id=0x0)")

    st = a.stream_stats(b.node_id, 7)
    assert type(st) is ZavStreamStats
    assert [n for n in vars(ZavStreamStats) if not n.startswith("_")] == STATS
    assert {n: getattr(st, n) for n in STATS if n != "last_activity_ns"} == {
        "tx_seq": 0, "rx_seq": 0, "inbound_pending": 0, "active": True, "backpressure_events": 0,
        "tx_credit_remaining": 65536, "tx_window": 65536, "credit_grants_received": 0, "credit_grants_sent": 0}
    # wall-clock nanoseconds, through a cache at most a millisecond old
    assert before - 10**9 <= st.last_activity_ns <= time.time_ns() + 10**9

    assert a.stream_stats(b.node_id, 8) is None  # never opened
    assert a.stream_stats(b.node_id + 1, 7) is None  # no such peer
    assert b.stream_stats(a.node_id, 7) is None  # opening sends nothing
    for cls in (ZavStream, ZavStreamStats):
        with pytest.raises(TypeError):
            cls()


def test_events_arrive_in_order_on_the_streams_shard(linked):
    a, b = linked
    s = a.open_stream(b.node_id, 6, "reliable", fairness_weight=0)  # shard 6 % 4; weight 0 counts as 1
    assert a.send_on_stream(s, [b"one", bytearray(b"two"), list(b"three")]) is None
    assert a.send_with_retry(s, [b"four"]) is None
    assert a.send_blocking(stream=s, events=(b"five",)) is None
    assert a.send_on_stream(s, []) is None  # nothing to send is not an error
    got = poll_shard_until(b, 2, 5)
    assert [e.raw for e in got] == ["one", "two", "three", "four", "five"]
    assert {e.shard_id for e in got} == {2}
    assert a.stream_stats(b.node_id, 6).tx_seq == 3  # one packet per call, none for the empty one
    # the peer's side came into being with the first packet
    assert wait_for(lambda: b.stream_stats(a.node_id, 6) and b.stream_stats(a.node_id, 6).rx_seq == 2)


def test_an_unbounded_stream_never_waits_for_credit(linked):
    a, b = linked
    s = a.open_stream(b.node_id, 13, window_bytes=0)
    st = a.stream_stats(b.node_id, 13)
    assert (st.tx_window, st.tx_credit_remaining) == (0, 0)
    events = [bytes([i]) * 4000 for i in range(40)]  # 160 kB, well past a default window
    a.send_on_stream(s, events)
    st = a.stream_stats(b.node_id, 13)
    # two 4000-byte events fill a packet's 8108 bytes of framed events
    assert (st.tx_seq, st.backpressure_events) == (20, 0)
    assert len(poll_shard_until(b, 1, 40)) == 40


def test_the_first_open_wins_and_a_reopened_stream_needs_a_new_handle(linked):
    a, b = linked
    first = a.open_stream(b.node_id, 9, window_bytes=1000)
    second = a.open_stream(b.node_id, 9, "reliable", window_bytes=5000)
    assert a.stream_stats(b.node_id, 9).tx_window == 1000
    a.send_on_stream(first, [b"x"])
    a.send_on_stream(second, [b"y"])  # the same stream: same epoch

    for _ in range(2):
        assert a.close_stream(b.node_id, 9) is None
    assert a.close_stream(b.node_id, 12345) is None and a.close_stream(b.node_id + 1, 9) is None
    assert a.stream_stats(b.node_id, 9) is None
    with pytest.raises(_zav.NotConnectedError, match=exactly(NOT_CONNECTED)):
        a.send_on_stream(first, [])

    fresh = a.open_stream(b.node_id, 9)
    for send in (lambda h: a.send_on_stream(h, [b"z"]), lambda h: a.send_with_retry(h, [b"z"]),
                 lambda h: a.send_blocking(h, [b"z"])):
        for stale in (first, second):
            with pytest.raises(_zav.NotConnectedError, match=exactly(NOT_CONNECTED)):
                send(stale)
    assert a.stream_stats(b.node_id, 9).backpressure_events == 0  # not connected is never retried
    a.send_on_stream(fresh, [b"z"])
    assert a.stream_stats(b.node_id, 9).tx_seq == 1


EVENT_FAULTS = [
    # (events, max_retries, exception type)
    ("abc", 8, TypeError),
    (b"abc", 8, TypeError),  # its items are ints, not byte strings
    (["abc"], 8, TypeError),
    ([b"ok", 1], 8, TypeError),
    ([[0, 256]], 8, OverflowError),
    ([[-1]], 8, OverflowError),
    (None, 8, TypeError),
    ([], -1, OverflowError),
    ([], 2**32, OverflowError),
    ([], None, TypeError),
    ([], 1.0, TypeError),
]


@pytest.mark.parametrize("events,retries,exc", EVENT_FAULTS)
def test_send_arguments_are_refused_before_anything_is_sent(linked, events, retries, exc):
    a, b = linked
    s = a.open_stream(b.node_id, 21)
    with pytest.raises(exc) as info:
        a.send_with_retry(s, events, retries)
    assert type(info.value) is exc
    if retries == 8:
        for send in (a.send_on_stream, a.send_blocking):
            with pytest.raises(exc):
                send(s, events)
    assert a.stream_stats(b.node_id, 21).tx_seq == 0


def test_backpressure_when_the_peer_grants_no_credit(peers):
    a, b, _ = peers
    peer = b.node_id
    s = a.open_stream(peer, 11, window_bytes=300)
    b.shutdown()  # a still holds the session, but credit never comes back
    big = b"x" * 200
    a.send_on_stream(s, [big])
    st = a.stream_stats(peer, 11)
    assert (st.tx_seq, st.tx_credit_remaining) == (1, 300 - packet_cost(big))

    with pytest.raises(_zav.BackpressureError, match=exactly(BLOCKED)):
        a.send_on_stream(s, [b"y"])
    assert a.stream_stats(peer, 11).backpressure_events == 1
    with pytest.raises(_zav.BackpressureError, match=exactly(BLOCKED)):
        a.send_with_retry(s, [b"y"], max_retries=0)  # one attempt
    assert a.stream_stats(peer, 11).backpressure_events == 2
    with pytest.raises(_zav.BackpressureError, match=exactly(BLOCKED)):
        a.send_with_retry(s, [b"y"])  # nine attempts
    st = a.stream_stats(peer, 11)
    assert (st.backpressure_events, st.tx_seq, st.tx_credit_remaining) == (11, 1, 300 - packet_cost(big))


def test_a_send_backing_off_keeps_its_borrow_but_not_the_interpreter_lock(peers):
    a, b, _ = peers
    s = a.open_stream(b.node_id, 5, window_bytes=300)
    peer = b.node_id
    b.shutdown()  # credit never comes back
    a.send_on_stream(s, [b"x" * 200])  # what is left is less than the next packet costs
    outcome = {}

    def send():
        try:
            a.send_with_retry(s, [b"x" * 20], max_retries=12)
        except Exception as e:  # checked below
            outcome["error"] = e

    t = threading.Thread(target=send)
    t.start()
    try:
        # This thread runs Python while the other backs off.
        assert wait_for(lambda: a.stream_stats(peer, 5).backpressure_events >= 2)
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            a.shutdown()
    finally:
        t.join(timeout=30)
    assert not t.is_alive()
    assert type(outcome["error"]) is _zav.BackpressureError
    assert a.stream_stats(peer, 5).backpressure_events == 13

    a.shutdown()
    for call in (lambda: a.send_on_stream(s, [b"x"]), lambda: a.send_with_retry(s, [b"x"]),
                 lambda: a.send_blocking(s, [b"x"]), lambda: a.open_stream(peer, 5),
                 lambda: a.close_stream(peer, 5), lambda: a.stream_stats(peer, 5)):
        with pytest.raises(RuntimeError, match=exactly(SHUT)):
            call()


# ---- events that cannot travel ----

OVERSIZE = "event of 9000 bytes exceeds the 8104-byte packet limit"


def test_events_no_packet_carries_are_refused_at_every_sending_call(linked):
    """Such an event used to leave as a datagram the peer refuses, reported
    as sent, and a stream kept its credit for good."""
    import asyncio

    a, b = linked
    with pytest.raises(RuntimeError, match=exactly("send: serialization error: " + OVERSIZE)):
        a.push_to(b.local_addr, "a" * 9000)

    async def pushed():
        return await _zav.AsyncZavZura(a).push_to(b.local_addr, "a" * 9000)
    with pytest.raises(RuntimeError, match=re.escape(OVERSIZE)):
        asyncio.run(pushed())

    s = a.open_stream(b.node_id, 40)
    for send in (a.send_on_stream, a.send_with_retry, a.send_blocking):
        with pytest.raises(ValueError, match=exactly(OVERSIZE)):
            send(s, [b"s" * 10, b"s" * 9000])
    with pytest.raises(ValueError, match=exactly("event of 70000 bytes exceeds the 8104-byte packet limit")):
        a.send_blocking(s, [b"x" * 70000])
    small = a.open_stream(b.node_id, 41, window_bytes=4096)
    with pytest.raises(ValueError, match=exactly(
            "event of 5000 bytes exceeds the 4008-byte limit of the stream's 4096-byte window")):
        a.send_blocking(small, [b"x" * 5000])
    for sid in (40, 41):
        st = a.stream_stats(b.node_id, sid)
        assert (st.tx_seq, st.tx_credit_remaining) == (0, st.tx_window), "no credit was taken"

    b.register_channel("big")
    a.subscribe_channel(b.node_id, "big")
    with pytest.raises(_zav.ChannelError, match=exactly("channel: serialization error: " + OVERSIZE)):
        b.publish("big", b"p" * 9000)

    # The largest event that fits still travels, on the stream and as a push.
    assert a.send_on_stream(s, [b"f" * 8104]) is None
    assert [len(e.raw) for e in poll_shard_until(b, 40 % 4, 1)] == [8104]
    assert a.push_to(b.local_addr, "p" * 8104) is True
    assert wait_for(lambda: [len(e.raw) for e in b.poll_shard(0, 10)] == [8104])
    assert b.publish("big", b"q" * 8104)["delivered"] == 1
