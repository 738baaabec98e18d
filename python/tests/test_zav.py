"""The event-bus class `Zav` and its value classes: construction and its
messages, ingest, flush, shutdown, stats, the context manager, reprs,
polling back through Redis, the dedup helper and the keypair."""

import gc
import pathlib
import re
import threading
import time

import pytest

from zav import _zav
from zav._zav import RedisStreamDedup, Zav, generate_zav_keypair

KEY = "11" * 32
SECRET = "ab" * 32

# Small buses keep tests fast on two cores.
SMALL = dict(num_shards=2, ring_buffer_capacity=1024)


@pytest.fixture
def bus():
    b = Zav(**SMALL)
    yield b
    b.shutdown()


# Not an address of this host: binding fails at once, before any traffic.
UNBINDABLE = "192.0.2.1:9000"


def zav_udp(**kwargs):
    return dict(zav_bind_addr="127.0.0.1:9000", **kwargs)


def initiator(**kwargs):
    return zav_udp(zav_peer_addr="127.0.0.1:9001", zav_psk=KEY, zav_role="initiator", zav_peer_public_key=KEY,
                   **kwargs)


CONSTRUCTION_ERRORS = [
    (dict(num_shards=0), ValueError, "invalid configuration: num_shards must be > 0"),
    (dict(ring_buffer_capacity=1000), ValueError, "invalid configuration: ring_buffer_capacity must be a power of 2"),
    (dict(backpressure_mode="DROP_OLDEST"), ValueError, "Invalid backpressure mode: DROP_OLDEST"),
    (dict(backpressure_mode="sample"), ValueError, "Invalid backpressure mode: sample"),
    (dict(redis_url=""), ValueError,
     "invalid configuration: redis adapter: invalid configuration: redis url must be non-empty"),
    (dict(jetstream_url="nats://127.0.0.1:4222"), RuntimeError, "JetStream support is not enabled in this build"),
    (dict(jetstream_url="x", jetstream_max_messages=-1), RuntimeError,
     "JetStream support is not enabled in this build"),
    (dict(zav_bind_addr="nowhere"), ValueError, "Invalid zav_bind_addr: invalid socket address syntax"),
    (zav_udp(), ValueError, "zav_peer_addr is required"),
    (zav_udp(zav_peer_addr="127.0.0.1"), ValueError, "Invalid zav_peer_addr: invalid socket address syntax"),
    (zav_udp(zav_peer_addr="[::1]:9001"), ValueError, "zav_psk is required"),
    (zav_udp(zav_peer_addr="127.0.0.1:9001", zav_psk="abc"), ValueError,
     "Invalid zav_psk hex: odd number of digits (length 3)"),
    (zav_udp(zav_peer_addr="127.0.0.1:9001", zav_psk="1" * 62), ValueError, "zav_psk must be exactly 32 bytes"),
    (zav_udp(zav_peer_addr="127.0.0.1:9001", zav_psk=KEY), ValueError, "zav_role is required"),
    (zav_udp(zav_peer_addr="127.0.0.1:9001", zav_psk=KEY, zav_role="Initiator"), ValueError,
     "Invalid zav_role: Initiator. Use 'initiator' or 'responder'"),
    (zav_udp(zav_peer_addr="127.0.0.1:9001", zav_psk=KEY, zav_role="initiator"), ValueError,
     "zav_peer_public_key is required for initiator"),
    (zav_udp(zav_peer_addr="127.0.0.1:9001", zav_psk=KEY, zav_role="initiator", zav_peer_public_key="22" * 31),
     ValueError, "zav_peer_public_key must be exactly 32 bytes"),
    (zav_udp(zav_peer_addr="127.0.0.1:9001", zav_psk=KEY, zav_role="responder", zav_public_key=KEY), ValueError,
     "zav_secret_key is required for responder"),
    (zav_udp(zav_peer_addr="127.0.0.1:9001", zav_psk=KEY, zav_role="responder", zav_secret_key="zz"), ValueError,
     "zav_public_key is required for responder"),
    (zav_udp(zav_peer_addr="127.0.0.1:9001", zav_psk=KEY, zav_role="responder", zav_secret_key="zz",
             zav_public_key=KEY), ValueError, "Invalid zav_secret_key hex: invalid character at position 0 (length 2)"),
    (zav_udp(zav_peer_addr="127.0.0.1:9001", zav_psk=KEY, zav_role="responder", zav_secret_key=SECRET,
             zav_public_key="33" * 33), ValueError, "zav_public_key must be exactly 32 bytes"),
    (zav_udp(zav_peer_addr="127.0.0.1:9001", zav_psk=KEY, zav_role="initiator", zav_peer_public_key=KEY,
             zav_reliability="Full"), ValueError, "Invalid zav_reliability: Full. Use 'none', 'light', or 'full'"),
    # What the adapter's constructor refuses is a failed bus construction.
    (initiator(zav_reliability="full", zav_packet_pool_size=0), RuntimeError,
     "fatal error: invalid config: packet_pool_size must be > 0"),
    (initiator(zav_packet_pool_size=16385), RuntimeError,
     "fatal error: invalid config: packet_pool_size 16385 exceeds upper bound 16384"),
    (initiator(zav_heartbeat_interval_ms=9), RuntimeError,
     "fatal error: invalid config: heartbeat_interval 9ms is below the 10ms minimum"),
    (initiator(zav_heartbeat_interval_ms=100, zav_session_timeout_ms=100), RuntimeError,
     "fatal error: invalid config: session_timeout must be > heartbeat_interval"),
    (dict(initiator(), zav_bind_addr=UNBINDABLE), RuntimeError, "connection error: socket creation failed: "),
    # URLs the Redis adapter cannot use fail before any connection.
    (dict(redis_url="http://127.0.0.1:6379"), RuntimeError, "connection error: Redis URL did not parse"),
    (dict(redis_url="rediss://127.0.0.1:6379"), RuntimeError, "connection error: TLS is not available: "),
    (dict(redis_url="redis://0.0.0.0"), RuntimeError,
     "connection error: Cannot connect to a wildcard address (0.0.0.0 or ::)"),
    (dict(redis_url="redis://127.0.0.1/x"), RuntimeError, "connection error: Invalid database number"),
]

RANGE_ERRORS = [
    # Sizes that would abort the process while the rings are mapped.
    (dict(ring_buffer_capacity=2**40), "ring_buffer_capacity must be at most 4294967296 (got 1099511627776)"),
    (dict(ring_buffer_capacity=2**64 - 1), "ring_buffer_capacity must be at most 4294967296"),
    (dict(num_shards=65535, ring_buffer_capacity=2**32),
     "num_shards * ring_buffer_capacity must be at most 68719476736 (got 65535 * 4294967296)"),
    (dict(redis_max_stream_len=0), "redis_max_stream_len must be between 1 and 9223372036854775807 (got 0)"),
    (dict(redis_max_stream_len=2**63), "redis_max_stream_len must be between 1 and 9223372036854775807"),
    (dict(redis_pool_size=0), "redis_pool_size must be between 1 and 1024 (got 0)"),
    (dict(redis_pool_size=1025), "redis_pool_size must be between 1 and 1024 (got 1025)"),
    (dict(redis_pipeline_size=10**6 + 1), "redis_pipeline_size must be at most 1000000 (got 1000001)"),
]


@pytest.mark.parametrize("kwargs, message", RANGE_ERRORS)
def test_size_keywords_are_range_checked(kwargs, message):
    with pytest.raises(ValueError) as info:
        Zav(**kwargs)
    assert str(info.value).startswith(message)


def test_size_keywords_at_their_bounds_are_accepted(redis_server):
    with Zav(num_shards=1, redis_url=redis_server.url, redis_max_stream_len=2**63 - 1, redis_pool_size=1024,
             redis_pipeline_size=10**6) as b:
        b.ingest_raw("{}")
        b.flush()


@pytest.mark.parametrize("kwargs, exc, message", CONSTRUCTION_ERRORS)
def test_construction_refusals(kwargs, exc, message):
    with pytest.raises(exc) as info:
        Zav(**kwargs)
    assert str(info.value).startswith(message) if message.endswith(": ") else str(info.value) == message
    assert "while processing" not in " ".join(getattr(info.value, "__notes__", []))


CONVERSION_ERRORS = [
    (dict(num_shards=70000), OverflowError, "num_shards"),
    (dict(num_shards="4"), TypeError, "num_shards"),
    (dict(ring_buffer_capacity=-1), OverflowError, "ring_buffer_capacity"),
    (dict(redis_url=5), TypeError, "redis_url"),
    (dict(jetstream_max_messages=2**63), OverflowError, "jetstream_max_messages"),
    (dict(zav_batched_io=1), TypeError, "zav_batched_io"),
]


@pytest.mark.parametrize("kwargs, exc, name", CONVERSION_ERRORS)
def test_conversion_failures_name_the_argument(kwargs, exc, name):
    with pytest.raises(exc) as info:
        Zav(**kwargs)
    assert f"while processing '{name}'" in getattr(info.value, "__notes__", [])


def test_binding_errors_for_the_call_itself():
    with pytest.raises(TypeError, match="unexpected keyword argument 'shards'"):
        Zav(shards=1)
    with pytest.raises(TypeError, match="at most 30"):
        Zav(*([None] * 31))
    with pytest.raises(TypeError, match="given by name"):
        Zav(2, num_shards=2)


@pytest.mark.parametrize("secret", [SECRET, "0g" * 32, "QQQ"])
def test_no_message_ever_shows_key_material(secret):
    args = zav_udp(zav_peer_addr="127.0.0.1:9001", zav_psk=secret, zav_role="responder", zav_secret_key=secret,
                   zav_public_key=KEY)
    args["zav_bind_addr"] = UNBINDABLE
    with pytest.raises(Exception) as info:
        Zav(**args)
    assert secret not in str(info.value)
    assert "0g" not in str(info.value) and "'g'" not in str(info.value)


def test_arguments_that_are_not_looked_at():
    # Redis wins: the bind address is never checked (the URL is refused on
    # its own terms), and without a selector the redis and zav settings are
    # ignored.
    with pytest.raises(ValueError, match="redis url must be non-empty"):
        Zav(redis_url="", zav_bind_addr="not an address")
    for kwargs in (dict(jetstream_max_messages=-1), dict(redis_prefix="p", zav_psk="zz")):
        b = Zav(num_shards=1, **kwargs)
        b.shutdown()
    b = Zav(1, 1024, "fail_producer")  # by position
    assert b.num_shards() == 1
    b.shutdown()


def test_new_bus_defaults_and_repr(bus):
    assert repr(bus) == "Zav(active)"
    assert bus.num_shards() == 2
    stats = bus.stats()
    assert repr(stats) == "Stats(events_ingested=0, events_dropped=0, batches_dispatched=0)"


def test_ingest_paths(bus):
    r = bus.ingest_raw("not json at all")
    assert 0 <= r.shard_id < 2 and isinstance(r.timestamp, int)
    assert repr(r) == f"IngestResult(shard_id={r.shard_id}, timestamp={r.timestamp})"
    bus.ingest({})
    bus.ingest({"a": 1, "b": [True]})
    assert bus.ingest_raw_batch([]) == 0
    assert bus.ingest_raw_batch(("a", "b")) == 2
    assert bus.stats().events_ingested == 5
    bus.flush()
    assert bus.stats().batches_dispatched >= 1


def test_ingest_calls_take_their_argument_by_position_or_name(bus):
    assert 0 <= bus.ingest_raw(json="{}").shard_id < 2
    assert bus.ingest_raw_batch(events=["a", "", "b"]) == 3
    for call, args, kwargs in (("ingest_raw", (), {}), ("ingest_raw", ("a", "b"), {}),
                               ("ingest_raw", (), {"text": "a"}), ("ingest_raw_batch", (["a"],), {"events": ["b"]})):
        with pytest.raises(TypeError, match=r"takes exactly one argument"):
            getattr(bus, call)(*args, **kwargs)
    assert bus.stats().events_ingested == 4
    s = bus.stats()
    assert (s.inbound_dropped, s.datagrams_dropped) == (0, 0)


def test_ingest_on_an_uninitialised_or_subclassed_zav():
    bare = Zav.__new__(Zav)
    for call, arg in (("ingest_raw", "{}"), ("ingest_raw_batch", ["{}"])):
        with pytest.raises(TypeError, match=r"__init__\(\) was never called"):
            getattr(bare, call)(arg)

    class Sub(Zav):
        pass

    b = Sub(**SMALL)
    try:
        assert 0 <= b.ingest_raw("{}").shard_id < 2
        assert b.ingest_raw_batch(["a", "b"]) == 2
    finally:
        b.shutdown()


def test_ingest_after_shutdown_raises():
    b = Zav(**SMALL)
    b.shutdown()
    for call, arg in (("ingest_raw", "{}"), ("ingest_raw_batch", ["{}"])):
        with pytest.raises(RuntimeError, match="^EventBus has been shut down$"):
            getattr(b, call)(arg)


@pytest.mark.parametrize("call, arg, exc, note", [
    ("ingest_raw", b"x", TypeError, "json"),
    ("ingest", [1], TypeError, "event"),
    ("ingest_raw_batch", "ab", TypeError, "events"),
    ("ingest_raw_batch", ["a", 1], TypeError, "events"),
    ("ingest_raw_batch", 5, TypeError, "events"),
])
def test_ingest_refusals_ingest_nothing(bus, call, arg, exc, note):
    with pytest.raises(exc) as info:
        getattr(bus, call)(arg)
    assert f"while processing '{note}'" in info.value.__notes__
    assert bus.stats().events_ingested == 0


def test_ingest_passes_the_json_modules_error_through(bus):
    with pytest.raises(TypeError, match="not JSON serializable"):
        bus.ingest({"x": object()})


@pytest.mark.parametrize("value", [float("nan"), float("inf"), -float("inf"), [1.0, float("nan")]])
def test_ingest_refuses_floats_that_json_cannot_carry(bus, value):
    with pytest.raises(ValueError, match="Out of range float values are not JSON compliant"):
        bus.ingest({"x": value})
    assert bus.stats().events_ingested == 0
    bus.ingest({"x": 1e308, "y": -0.0})
    assert bus.stats().events_ingested == 1


def test_full_ring_under_fail_producer_raises_and_counts():
    # A batch fills the ring (its refusals are only counted); the next single
    # ingest raises unless the drain got in first, so try until it does.
    b = Zav(num_shards=1, ring_buffer_capacity=1024, backpressure_mode="fail_producer")
    batch = ["{}"] * 4096
    try:
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            b.ingest_raw_batch(batch)
            dropped = b.stats().events_dropped
            try:
                b.ingest_raw("{}")
            except RuntimeError as e:
                assert str(e) == "backpressure: ring buffer full"
                assert b.stats().events_dropped == dropped + 1
                break
        else:
            pytest.fail("the ring never filled")
    finally:
        b.shutdown()


def test_shutdown_is_terminal_and_idempotent():
    b = Zav(**SMALL)
    b.ingest_raw("{}")
    assert b.shutdown() is None
    assert b.shutdown() is None
    assert repr(b) == "Zav(shutdown)"
    # The counters stay readable, so that what the shutdown delivered or lost
    # can be seen.
    stats = b.stats()
    assert (stats.events_ingested, stats.events_dropped) == (1, 0) and stats.batches_dispatched >= 1
    for call, args in [("flush", ()), ("num_shards", ()), ("ingest_raw", ("{}",)),
                       ("ingest", ({},)), ("ingest_raw_batch", (["{}"],)), ("poll", (10,))]:
        with pytest.raises(RuntimeError, match="^EventBus has been shut down$"):
            getattr(b, call)(*args)
    # Argument conversion comes first.
    with pytest.raises(TypeError):
        b.ingest([1])
    assert b.__enter__() is b


def test_context_manager():
    with pytest.raises(KeyError):
        with Zav(**SMALL) as b:
            outer = b
            raise KeyError("inside")
    assert repr(outer) == "Zav(shutdown)"
    with pytest.raises(RuntimeError):
        outer.flush()
    b = Zav(**SMALL)
    with pytest.raises(TypeError):
        b.__exit__(1, None, None)
    assert repr(b) == "Zav(active)"
    assert b.__exit__() is False
    assert repr(b) == "Zav(shutdown)"


@pytest.mark.parametrize("cls", [_zav.IngestResult, _zav.Stats, _zav.PollResponse, _zav.StoredEvent,
                                 _zav.ZavKeypair])
def test_value_classes_have_no_constructor(cls):
    with pytest.raises(TypeError):
        cls()


def test_docstrings_and_signatures():
    assert Zav.__doc__.startswith("Zav(num_shards=None, ring_buffer_capacity=None,")
    assert "High-performance event bus for Python." in Zav.__doc__
    assert Zav.ingest_raw.__text_signature__ == "($self, json)"
    assert Zav.ingest_raw.__doc__.startswith("Ingest a raw JSON string (fastest path).\n\n")
    assert Zav.poll.__text_signature__ == "($self, limit, cursor=None, filter=None, ordering=None)"
    assert Zav.__exit__.__text_signature__ == "($self, _exc_type=None, _exc_val=None, _exc_tb=None)"
    assert _zav.generate_zav_keypair.__text_signature__ == "()"
    assert "A reusable delivery barrier." in Zav.flush.__doc__
    assert _zav.Stats.batches_dispatched.__doc__.startswith("Batches handed to the adapter.")
    assert _zav.IngestResult.__doc__ == "Result of an ingestion operation."
    # Every property of the value classes says what it holds.
    for cls in (_zav.IngestResult, _zav.Stats, _zav.StoredEvent, _zav.PollResponse, _zav.ZavKeypair,
                RedisStreamDedup):
        for name, attr in vars(cls).items():
            if isinstance(attr, property):
                assert attr.__doc__, f"{cls.__name__}.{name}"
    assert "Not a wall-clock time" in _zav.StoredEvent.insertion_ts.__doc__


def thread_names():
    names = set()
    for comm in pathlib.Path("/proc/self/task").glob("*/comm"):
        try:
            names.add(comm.read_text().strip())
        except OSError:  # the thread ended meanwhile
            pass
    return names


def test_bus_threads_are_the_objects_own():
    b = Zav(num_shards=1)
    try:
        # Threads name themselves once running.
        deadline = time.monotonic() + 10
        while "zav-bus" not in thread_names() and time.monotonic() < deadline:
            time.sleep(0.01)
        assert "zav-bus" in thread_names()
    finally:
        b.shutdown()
    # Released on a plain thread, the runtime is stopped and joined in place.
    del b
    gc.collect()  # buses of earlier tests still held by reference cycles
    assert "zav-bus" not in thread_names()


def test_poll_noop_and_argument_checks(bus):
    r = bus.poll(10)
    assert repr(r) == "PollResponse(events=[...0], next_id=None, has_more=false)" or r.next_id is not None
    assert len(r) == 0 and not r and list(r) == []
    assert r.skipped_shards == [] and r.stalled_shards == []
    for kwargs, exc, note in [(dict(limit=-1), OverflowError, "limit"), (dict(limit="1"), TypeError, "limit"),
                              (dict(limit=1, cursor=1), TypeError, "cursor"),
                              (dict(limit=1, filter={}), TypeError, "filter"),
                              (dict(limit=1, ordering=0), TypeError, "ordering")]:
        with pytest.raises(exc) as info:
            bus.poll(**kwargs)
        assert f"while processing '{note}'" in info.value.__notes__
    with pytest.raises(ValueError, match="^data did not match any variant of untagged enum Filter$"):
        bus.poll(1, filter='{"x": 1}')
    with pytest.raises(ValueError, match=re.escape("Invalid ordering: Insertion_ts. Use 'none' or 'insertion_ts'")):
        bus.poll(1, ordering="Insertion_ts")
    # The filter is read before the ordering.
    with pytest.raises(ValueError, match="untagged enum"):
        bus.poll(1, filter="[]", ordering="bad")
    # A cursor the bus cannot read is a poll failure.
    for cursor in ("not base64!", "e30", "eyIzIjoxfQ=="):
        with pytest.raises(RuntimeError, match="^invalid cursor: "):
            bus.poll(1, cursor=cursor)


def redis_bus(server, **kwargs):
    return Zav(num_shards=2, ring_buffer_capacity=1024, redis_url=server.url, redis_prefix="t", **kwargs)


def poll_all(bus, limit, **kwargs):
    """Every page until the bus says there is no more (bounded)."""
    cursor, pages, events = None, 0, []
    for _ in range(100):
        r = bus.poll(limit, cursor=cursor, **kwargs)
        events += r.events
        pages += 1
        cursor = r.next_id
        if not r.has_more:
            return events, pages, r
    pytest.fail("poll never finished")


def test_poll_through_redis_with_cursor_and_filter(redis_server):
    with redis_bus(redis_server) as b:
        texts = [f'{{"n": {i}, "kind": "{"odd" if i % 2 else "even"}"}}' for i in range(50)]
        assert b.ingest_raw_batch(texts) == 50
        b.ingest_raw("\u00e9t\u00e9")
        b.flush()

        events, pages, last = poll_all(b, 7)
        assert pages > 1 and last.skipped_shards == []
        raws = sorted(e.raw for e in events)
        assert raws == sorted(texts + ["\u00e9t\u00e9"])
        assert len({(e.shard_id, e.id) for e in events}) == 51
        e = next(e for e in events if e.raw == texts[3])
        assert e.parse() == {"n": 3, "kind": "odd"}
        assert repr(e) == f"StoredEvent(id='{e.id}', shard_id={e.shard_id}, insertion_ts={e.insertion_ts})"
        assert re.fullmatch(r"\d+-\d+", e.id)

        odd, _, _ = poll_all(b, 100, filter='{"path": "kind", "value": "odd"}')
        assert sorted(x.parse()["n"] for x in odd) == list(range(1, 50, 2))

        ordered, _, _ = poll_all(b, 1000, ordering="insertion_ts")
        keys = [(x.insertion_ts, x.shard_id) for x in ordered]
        assert keys == sorted(keys)

        first = b.poll(3)
        assert len(first) == 3 and [x.id for x in first] == [x.id for x in first.events]
        it = iter(first)
        assert type(it).__name__ == "EventIterator" and not hasattr(_zav, "EventIterator")
        assert iter(it) is it and len(list(it)) == 3
        with pytest.raises(StopIteration):
            next(it)
        assert re.fullmatch(r'PollResponse\(events=\[\.\.\.3\], next_id=Some\("[A-Za-z0-9+/=]+"\), has_more=true\)',
                            repr(first))
        # Resuming from the last cursor finds nothing new.
        assert len(b.poll(10, cursor=last.next_id)) == 0


def test_many_single_ingests_come_back_intact(redis_server):
    # Enough single events that their copies span several shared blocks,
    # and batches with empty and long texts among short ones.
    with redis_bus(redis_server, redis_max_stream_len=100000) as b:
        singles = [f'{{"n": {i}, "pad": "{"x" * (i % 300)}"}}' for i in range(600)]
        for t in singles:
            b.ingest_raw(t)
        batch = ["", "y" * 5000, '{"b": 1}', "\u00e9"]
        assert b.ingest_raw_batch(batch) == 4
        b.flush()
        events, _, _ = poll_all(b, 1000)
        assert sorted(e.raw for e in events) == sorted(singles + batch)


def test_redis_outage_is_visible_as_skipped_shards(redis_server):
    with redis_bus(redis_server, redis_command_timeout_ms=300, redis_connect_timeout_ms=300) as b:
        b.ingest_raw("{}")
        b.flush()
        redis_server.stop()
        r = b.poll(10)
        assert len(r) == 0 and sorted(r.skipped_shards) == [0, 1]
        redis_server.start()


def redis_total(server, prefix, shards):
    return sum(int(server.cli("XLEN", f"{prefix}:shard:{i}")) for i in range(shards))


def test_flush_over_a_paused_server_returns_once_it_answers(redis_server):
    # The server is stopped with events pending and woken 2 s later by a
    # thread of this process: flush lets that thread run, returns once the
    # server has answered, and nothing is counted as dropped.
    with Zav(num_shards=4, ring_buffer_capacity=8192, redis_url=redis_server.url, redis_prefix="p") as b:
        b.ingest_raw_batch(['{"warm": 1}'] * 100)
        b.flush()
        redis_server.pause()
        waker = threading.Timer(2.0, redis_server.resume)
        try:
            for i in range(5000):
                b.ingest_raw(f'{{"i": {i}}}')
            waker.start()
            b.flush()
        finally:
            waker.cancel()
            redis_server.resume()
        s = b.stats()
        assert (s.events_ingested, s.events_dropped) == (5100, 0)
    assert redis_total(redis_server, "p", 4) == 5100


@pytest.mark.parametrize("mode", ["drop_newest", "fail_producer"])
def test_events_refused_at_ingest_are_not_reported_as_undelivered(redis_server, mode):
    # A paused server lets the ring fill until ingest refuses; those events
    # were never accepted, so neither flush nor shutdown names them.
    with Zav(num_shards=1, ring_buffer_capacity=1024, backpressure_mode=mode, redis_url=redis_server.url,
             redis_prefix="r") as b:
        redis_server.pause()
        accepted = refused = 0
        try:
            for i in range(2_000_000):
                try:
                    b.ingest_raw(f'{{"i": {i}}}')
                    accepted += 1
                except RuntimeError as e:
                    assert str(e) == "backpressure: ring buffer full"
                    refused += 1
                    if refused == 10:
                        break
        finally:
            redis_server.resume()
        assert refused > 0
        b.flush()
        s = b.stats()
        assert (s.events_ingested, s.events_dropped) == (accepted, refused)
    assert redis_total(redis_server, "r", 1) == accepted


@pytest.mark.parametrize("redis_server", [{"durable": True}], indirect=True)
def test_a_server_killed_and_restarted_loses_and_doubles_nothing(redis_server):
    # The server dies with batches on the wire and comes back 0.5 s later,
    # loading what it had answered, while events keep coming: every flush
    # succeeds, nothing is counted as dropped, each event is stored once.
    total = 120_000
    with Zav(num_shards=4, redis_url=redis_server.url, redis_prefix="k") as b:
        restart = threading.Timer(0.5, redis_server.start)
        try:
            for i in range(total):
                b.ingest_raw(f'{{"n": {i}}}')
                if i == total // 3:
                    redis_server.kill()
                    restart.start()
                if i % 20_000 == 19_999:
                    b.flush()
            b.flush()
        finally:
            restart.join()
        assert b.stats().events_dropped == 0
        events, _, _ = poll_all(b, 10_000)
        assert len(events) == total
        assert len({e.raw for e in events}) == total


def test_redis_unreachable_fails_construction(free_port):
    with pytest.raises(RuntimeError, match="^connection error: "):
        Zav(num_shards=1, redis_url=f"redis://127.0.0.1:{free_port()}", redis_connect_timeout_ms=200)


def test_redis_stream_dedup():
    d = RedisStreamDedup()
    assert repr(d) == "RedisStreamDedup(len=0, capacity=4096)"
    assert RedisStreamDedup(capacity=None).capacity == 4096
    assert RedisStreamDedup(0).capacity == 1
    assert RedisStreamDedup(20_000_000).capacity == 16_777_216
    for bad, exc in [(-1, OverflowError), ("8", TypeError)]:
        with pytest.raises(exc) as info:
            RedisStreamDedup(bad)
        assert "while processing 'capacity'" in info.value.__notes__
    d = RedisStreamDedup(2)
    assert d.is_duplicate("x") is False and d.is_duplicate("x") is True
    d.is_duplicate("y")
    d.is_duplicate("z")
    assert d.is_duplicate("x") is False
    with pytest.raises(TypeError):
        d.is_duplicate(b"x")
    d.clear()
    assert (d.len, d.is_empty, d.capacity) == (0, True, 2)
    with pytest.raises(TypeError):
        len(d)


def test_generate_zav_keypair():
    a, b = generate_zav_keypair(), generate_zav_keypair()
    assert a.secret_key != b.secret_key
    for k in (a, b):
        assert re.fullmatch("[0-9a-f]{64}", k.public_key) and re.fullmatch("[0-9a-f]{64}", k.secret_key)
        assert repr(k) == f"ZavKeypair(public_key='{k.public_key[:8]}...', secret_key='[REDACTED]')"
        assert k.secret_key not in repr(k)
    with pytest.raises(AttributeError):
        a.public_key = "x"
    # The keys are accepted as a responder's pair (test_zav_udp.py runs sessions with them).
    with pytest.raises(RuntimeError, match="^connection error: socket creation failed: "):
        Zav(zav_bind_addr=UNBINDABLE, zav_peer_addr="127.0.0.1:9001", zav_psk=KEY, zav_role="responder",
            zav_secret_key=a.secret_key, zav_public_key=a.public_key)


def test_public_key_matches_the_secret_key():
    # RFC 7748's X25519 against the base point, in plain Python as the oracle.
    k = generate_zav_keypair()
    p = 2**255 - 19
    s = bytearray(bytes.fromhex(k.secret_key))
    s[0] &= 248
    s[31] &= 127
    s[31] |= 64
    scalar = int.from_bytes(s, "little")
    x1, x2, z2, x3, z3, swap = 9, 1, 0, 9, 1, 0
    for t in reversed(range(255)):
        bit = (scalar >> t) & 1
        swap ^= bit
        if swap:
            x2, x3, z2, z3 = x3, x2, z3, z2
        swap = bit
        a, b = (x2 + z2) % p, (x2 - z2) % p
        aa, bb = a * a % p, b * b % p
        e = (aa - bb) % p
        c, d = (x3 + z3) % p, (x3 - z3) % p
        da, cb = d * a % p, c * b % p
        x3, z3 = (da + cb) ** 2 % p, x1 * (da - cb) ** 2 % p
        x2, z2 = aa * bb % p, e * (aa + 121665 * e) % p
    if swap:
        x2, z2 = x3, z3
    public = (x2 * pow(z2, p - 2, p) % p).to_bytes(32, "little").hex()
    assert public == k.public_key
