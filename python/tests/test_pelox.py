"""The log classes from Python: write tokens, the manager's option checks,
log files, events and blocking tails, and a persistent file that survives
its writer being killed."""

import os
import signal
import struct
import subprocess
import sys
import threading
import time

import pytest
import xxhash

from zav import _zav
from zav._zav import Pelox, PeloxError, WriteToken, ZavZura

PSK = "5a" * 32
BOUND = 20.0  # seconds: a generous bound for anything that should happen at once


def joined(thread):
    thread.join(BOUND)
    assert not thread.is_alive()


# ---- exceptions and write tokens ----


@pytest.mark.parametrize("name,doc_start", [
    ("MirvanError", "Raised when a Mirvan adapter operation fails."),
    ("ZavDbError", "Raised when a ZavDB operation fails."),
    ("PeloxError", "Raised when a raw Pelox file operation fails"),
])
def test_exception_classes(name, doc_start):
    cls = getattr(_zav, name)
    assert cls.__bases__ == (Exception,)
    assert repr(cls) == f"<class '_zav.{name}'>"
    assert cls.__doc__.startswith(doc_start)


@pytest.mark.parametrize("text,origin,seq", [
    ("00000000000000ff:42", 255, 42),
    ("00000000000000FF:42", 255, 42),
    ("+0000000000000ff:7", 255, 7),
    ("00000000000000ff:+7", 255, 7),
    ("ffffffffffffffff:18446744073709551615", 2**64 - 1, 2**64 - 1),
])
def test_write_token_parses(text, origin, seq):
    t = WriteToken.from_string(text)
    assert (t.origin_hash, t.seq) == (origin, seq)
    assert WriteToken.from_string(str(t)) == t
    assert str(t) == f"{origin:016x}:{seq}"


@pytest.mark.parametrize("text,reason", [
    ("ff:42", "origin must be 16 lowercase hex chars"),
    ("000000000000000g:1", "origin must be 16 lowercase hex chars"),
    ("00000000000000ff42", "expected `<origin_hex>:<seq>`"),
    ("00000000000000ff:", "seq must be a decimal u64"),
    ("00000000000000ff:-1", "seq must be a decimal u64"),
    ("00000000000000ff:+", "seq must be a decimal u64"),
    ("00000000000000ff:1:2", "seq must be a decimal u64"),
    ("00000000000000ff: 1", "seq must be a decimal u64"),
    ("00000000000000ff:18446744073709551616", "seq must be a decimal u64"),
])
def test_write_token_refuses(text, reason):
    with pytest.raises(ValueError) as e:
        WriteToken.from_string(text)
    assert str(e.value) == "invalid WriteToken: " + reason


def test_write_token_value_semantics():
    t = WriteToken(255, 42)
    assert repr(t) == "WriteToken(origin_hash=0xff, seq=42)"
    assert t == WriteToken(origin_hash=255, seq=42) and hash(t) == hash(WriteToken(255, 42))
    assert t != WriteToken(255, 43) and t != (255, 42)
    assert {t: 1}[WriteToken(255, 42)] == 1
    with pytest.raises(TypeError):
        t < t  # noqa: B015
    for bad in ((-1, 0), (2**64, 0), (0, -1)):
        with pytest.raises(OverflowError):
            WriteToken(*bad)
    with pytest.raises(TypeError):
        WriteToken.from_string(b"00000000000000ff:42")


def test_write_token_hash_is_siphash13_of_the_fields():
    # CPython's hash of bytes under PYTHONHASHSEED=0 is SipHash-1-3 with a
    # zero key: an independent oracle for the token's hash.
    script = """
import struct, sys
from zav._zav import WriteToken
for o, s in [(255, 42), (0, 0), (2**64 - 1, 2**64 - 1), (0x0123456789abcdef, 7)]:
    assert hash(WriteToken(o, s)) == hash(struct.pack('<QQ', o, s)), (o, s)
print(hash(WriteToken(255, 42)))
"""
    env = dict(os.environ, PYTHONHASHSEED="0")
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "-9215887905620901763"


# ---- the manager ----


def test_pelox_repr_and_reuse(tmp_path):
    assert repr(Pelox()) == repr(Pelox(persistent_dir=None)) == "Pelox(local)"
    assert repr(Pelox('/x/"a\\b')) == 'Pelox(persistent_dir="/x/\\"a\\\\b")'
    p = Pelox(str(tmp_path / "not-yet"))  # only recorded
    a = p.open_file("app/log")
    b = p.open_file("app/log", fsync_every_n=3)  # options of a second open have no effect
    a.append(b"x")
    assert len(b) == 1


R = "replication: {} specified without replication=True; set replication=True to opt the channel in, or remove the kwarg"

# Each row: the keywords, the message, in the order the checks run.
OPEN_FILE_REFUSALS = [
    (dict(name=""), "channel name is empty"),
    (dict(name="", fsync_every_n=0), "channel name is empty"),
    (dict(fsync_every_n=1, fsync_interval_ms=1), "fsync_every_n and fsync_interval_ms are mutually exclusive"),
    (dict(fsync_every_n=0), "fsync_every_n must be > 0"),
    (dict(fsync_interval_ms=0), "fsync_interval_ms must be > 0"),
    (dict(fsync_every_n=0, replication_factor=3), "fsync_every_n must be > 0"),
    (dict(replication_factor=3), R.format("replication_factor")),
    (dict(replication_heartbeat_ms=50, replication_leader_pinned=7), R.format("replication_heartbeat_ms")),
    (dict(replication_budget_fraction=0.5), R.format("replication_budget_fraction")),
    (dict(replication=True, replication_factor=256), "replication_factor must fit in u8 (got 256)"),
    (dict(replication=True, replication_factor=0), "replication config invalid: replication factor 0 below minimum 1"),
    (dict(replication=True, replication_factor=17), "replication config invalid: replication factor 17 above maximum 16"),
    (dict(replication=True, replication_heartbeat_ms=99),
     "replication config invalid: heartbeat_ms 99 below minimum 100 ms"),
    (dict(replication=True, replication_heartbeat_ms=300001),
     "replication config invalid: heartbeat_ms 300001 above maximum 300000 ms"),
    (dict(replication=True, replication_placement="Standard"),
     "unknown replication_placement \"Standard\"; expected 'standard', 'pinned', or 'colocation_strict'"),
    (dict(replication=True, replication_placement="pinned"),
     "replication_pinned_nodes required when replication_placement = 'pinned'"),
    (dict(replication=True, replication_placement="pinned", replication_pinned_nodes=[]),
     "replication_pinned_nodes must be non-empty when replication_placement = 'pinned'"),
    (dict(replication=True, replication_placement="pinned", replication_pinned_nodes=[1, 2], replication_leader_pinned=7),
     "replication_leader_pinned 7 is not in replication_pinned_nodes"),
    (dict(replication=True, replication_placement="pinned", replication_pinned_nodes=list(range(1, 18))),
     "replication config invalid: PlacementStrategy::Pinned has 17 nodes; ceiling is 16"),
    (dict(replication=True, replication_placement="pinned", replication_pinned_nodes=[9, 255, 9, 255]),
     "replication config invalid: PlacementStrategy::Pinned contains duplicate NodeId 0x9"),
    (dict(replication=True, replication_on_under_capacity="Evict"),
     "unknown replication_on_under_capacity \"Evict\"; expected 'withdraw' or 'evict_oldest'"),
    (dict(replication=True, replication_budget_fraction=0.0),
     "replication config invalid: replication_budget_fraction 0 outside (0.0, 1.0] or non-finite"),
    (dict(replication=True, replication_budget_fraction=float("nan")),
     "replication config invalid: replication_budget_fraction NaN outside (0.0, 1.0] or non-finite"),
    (dict(persistent=True), "open_file: channel error: config.persistent=true requires Pelox::with_persistent_dir(...)"),
    (dict(replication=True, replication_factor=1), "open_file: channel error: PeloxFileConfig::replication requires "
                                                   "Pelox::enable_replication(mesh)"),
    (dict(replication=True, replication_factor=16, replication_heartbeat_ms=100, replication_placement="standard",
          replication_pinned_nodes=[1, 1]),
     "open_file: channel error: PeloxFileConfig::replication requires Pelox::enable_replication(mesh)"),
]


@pytest.mark.parametrize("kwargs,message", OPEN_FILE_REFUSALS)
def test_open_file_refusals(kwargs, message):
    kwargs = dict(kwargs)
    name = kwargs.pop("name", "a/b")
    with pytest.raises(PeloxError) as e:
        Pelox().open_file(name, **kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize("kwargs,error", [
    (dict(persistent=1), TypeError),
    (dict(persistent=None), TypeError),
    (dict(replication=0), TypeError),
    (dict(fsync_every_n=-1), OverflowError),
    (dict(retention_max_events=2**64), OverflowError),
    (dict(replication_factor=2**32), OverflowError),
    (dict(replication_pinned_nodes="12"), TypeError),
    (dict(replication_budget_fraction="0.5"), TypeError),
])
def test_open_file_conversion_errors(kwargs, error):
    name = next(iter(kwargs))
    with pytest.raises(error) as e:
        Pelox().open_file("a/b", **kwargs)
    assert f"while processing '{name}'" in "".join(getattr(e.value, "__notes__", []))


def test_open_file_accepts_edge_values():
    p = Pelox()
    p.open_file("a/age", retention_max_age_ms=2**64 - 1, retention_max_events=0, fsync_interval_ms=5)
    for name in ("Upper", "a/../b"):
        with pytest.raises(PeloxError):
            p.open_file(name)
    assert p.replication_runtime_count() == 0 and p.replication_prometheus_text() == ""
    assert p.greedy_cached_channel_count() == 0 and p.greedy_prometheus_text() == ""
    p.disable_greedy_brimholt()
    p.disable_gravity_for_greedy()


@pytest.fixture
def mesh():
    m = ZavZura("127.0.0.1:0", PSK)
    yield m
    m.shutdown()


GREEDY_REFUSALS = [
    (dict(intent_match="Strict", colocation_policy="bad"),
     "greedy intent_match \"Strict\" unknown (expected disabled, any_of_local_capabilities, strict)"),
    (dict(colocation_policy="bad", per_channel_cap_bytes=1),
     "greedy colocation_policy \"bad\" unknown (expected ignore, soft_preference, strict_required)"),
    (dict(per_channel_cap_bytes=1048575, total_cap_bytes=0),
     "greedy config invalid: greedy per_channel_cap_bytes 1048575 below minimum 1048576"),
    (dict(per_channel_cap_bytes=2**21, total_cap_bytes=2**20),
     "greedy config invalid: greedy total_cap_bytes 1048576 must be \u2265 per_channel_cap_bytes 2097152"),
    (dict(bandwidth_budget_fraction=1.5, proximity_max_rtt_ms=0),
     "greedy config invalid: greedy bandwidth_budget_fraction 1.5 outside (0.0, 1.0] or non-finite"),
    (dict(proximity_max_rtt_ms=0), "greedy config invalid: greedy proximity_max_rtt must be non-zero"),
]

GRAVITY_REFUSALS = [
    (dict(tick_interval_ms=0, emit_threshold_ratio=1.0), "gravity invalid: tick_interval_ms must be > 0"),
    (dict(emit_threshold_ratio=1.0, decay_half_life_secs=0),
     "gravity invalid: data-gravity emit_threshold_ratio 1 outside [1.01, 10] or non-finite"),
    (dict(emit_threshold_ratio=float("inf")),
     "gravity invalid: data-gravity emit_threshold_ratio inf outside [1.01, 10] or non-finite"),
    (dict(decay_half_life_secs=0, normalization_reference_rate=1.0),
     "gravity invalid: data-gravity decay_half_life must be non-zero"),
    (dict(normalization_reference_rate=float("nan")),
     "gravity invalid: data-gravity normalization_reference_rate NaN below floor 1.5 or non-finite"),
    (dict(normalization_reference_rate=1.0),
     "gravity invalid: data-gravity normalization_reference_rate 1 below floor 1.5 or non-finite"),
    (dict(), "gravity invalid: data-gravity requires greedy to be enabled first"),
]


@pytest.mark.parametrize("kwargs,message", GREEDY_REFUSALS)
def test_greedy_refusals(mesh, kwargs, message):
    with pytest.raises(PeloxError) as e:
        Pelox().enable_greedy_brimholt(mesh, **kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize("kwargs,message", GRAVITY_REFUSALS)
def test_gravity_refusals(mesh, kwargs, message):
    with pytest.raises(PeloxError) as e:
        Pelox().enable_gravity_for_greedy(mesh, **kwargs)
    assert str(e.value) == message


def test_greedy_valid_config_is_refused_as_unavailable(mesh):
    with pytest.raises(PeloxError, match="greedy chain cache is not available"):
        Pelox().enable_greedy_brimholt(mesh, per_channel_cap_bytes=1048576, total_cap_bytes=1048576,
                                       observer_inflight_cap=0, scopes=["a"])


def test_mesh_arguments():
    p = Pelox()
    m = ZavZura("127.0.0.1:0", PSK)
    m.shutdown()
    for call in (lambda: p.enable_replication(m), lambda: p.enable_greedy_brimholt(m),
                 lambda: p.enable_gravity_for_greedy(m)):
        with pytest.raises(RuntimeError, match="^ZuraNode has been shut down$"):
            call()
    with pytest.raises(TypeError):
        p.enable_replication(object())
    with pytest.raises(TypeError):
        p.enable_gravity_for_greedy("mesh")


def test_replication_opens_once_wired(mesh):
    p = Pelox()
    p.enable_replication(mesh)
    p.enable_replication(mesh)
    p.open_file("rep/a", replication=True, replication_factor=1)
    assert p.replication_runtime_count() == 1
    with pytest.raises(PeloxError, match="^open_file: channel error: reopen of 'rep/a' omitted"):
        p.open_file("rep/a")


# ---- files and events ----


def test_appends_reads_and_close():
    f = Pelox().open_file("a/b")
    assert f.append_batch([]) is None and len(f) == 0
    assert f.append(b"one") == 0

    class B(bytes):
        pass

    assert f.append(B(b"two")) == 1
    assert f.append_batch([b"x", bytearray(b"y"), [1, 2, 255]]) == 2
    for bad in (bytearray(b"x"), "text", memoryview(b"x")):
        with pytest.raises(TypeError):
            f.append(bad)
    with pytest.raises(TypeError):
        f.append_batch(["text"])
    events = f.read_range(0, 100)
    assert [e.seq for e in events] == [0, 1, 2, 3, 4]
    assert [e.payload for e in events] == [b"one", b"two", b"x", b"y", bytes([1, 2, 255])]
    assert f.read_range(3, 3) == [] and f.read_range(4, 3) == []
    assert [e.seq for e in f.read_range(3, 2**64 - 1)] == [3, 4]
    f.sync()
    f.close()
    f.close()
    with pytest.raises(PeloxError) as e:
        f.append(b"z")
    assert str(e.value) == "append: file closed"
    with pytest.raises(PeloxError, match="^append_batch: file closed$"):
        f.append_batch([b"z"])
    assert len(f) == 5


@pytest.mark.parametrize("payload", [b"", b"a", b"abc", bytes(range(256)) * 40])
def test_event_checksum_against_xxh3(payload):
    f = Pelox().open_file("a/sum")
    seq = f.append(payload)
    (e,) = f.read_range(seq, seq + 1)
    assert e.checksum == xxhash.xxh3_64_intdigest(payload) & 0x0FFFFFFF
    assert e.payload == payload
    assert repr(e) == (f"PeloxEvent(seq=0, payload=<{len(payload)} bytes>, checksum=0x{e.checksum:08x}, "
                       f"is_inline={'true' if e.is_inline else 'false'})")


# ---- blocking tails ----


def test_tail_backfills_then_follows():
    f = Pelox().open_file("a/t")
    for i in range(3):
        f.append(b"%d" % i)
    it = f.tail()
    assert iter(it) is it
    assert [next(it).payload for _ in range(3)] == [b"0", b"1", b"2"]
    got = []
    reader = threading.Thread(target=lambda: got.append(next(it)))
    reader.start()
    f.append(b"3")
    joined(reader)
    assert got[0].seq == 3
    ahead = f.tail(10)  # nothing yet at or above 10
    for i in range(4, 12):
        f.append(b"%d" % i)
    assert [next(ahead).seq for _ in range(2)] == [10, 11]


def test_tail_ends_on_file_close_and_on_iterator_close():
    f = Pelox().open_file("a/t")
    it = f.tail()
    ends = []

    def read(i):
        try:
            next(i)
        except StopIteration as e:
            ends.append(e.value)

    r = threading.Thread(target=read, args=(it,))
    r.start()
    time.sleep(0.05)  # let it block; the outcome does not depend on it
    f.close()
    joined(r)
    assert ends == [None]
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(StopIteration):
        next(f.tail())  # a tail of a closed file

    g = Pelox().open_file("a/u")
    it = g.tail()
    r = threading.Thread(target=read, args=(it,))
    r.start()
    started = time.monotonic()
    time.sleep(0.05)
    it.close()
    joined(r)
    assert time.monotonic() - started < BOUND
    it.close()
    g.append(b"late")
    with pytest.raises(StopIteration):
        next(it)


def test_tail_lag():
    f = Pelox().open_file("a/lag")
    f.append_batch([b"x"] * 1025)  # more than a tail's queue holds
    it = f.tail(0)
    with pytest.raises(PeloxError) as e:
        next(it)
    assert str(e.value) == "tail: tail subscriber lagged; stream disconnected"
    with pytest.raises(StopIteration):
        next(it)
    # A tail nobody reads while more is appended than its queue holds: what
    # it holds, then the lag, not a clean end.
    g = Pelox().open_file("a/lag2")
    slow = g.tail()
    for _ in range(1025):
        g.append(b"y")
    assert sum(1 for _ in range(1024) if next(slow)) == 1024
    with pytest.raises(PeloxError, match="lagged"):
        next(slow)
    with pytest.raises(StopIteration):
        next(slow)


def test_two_readers_share_one_tail():
    f = Pelox().open_file("a/two")
    it = f.tail()
    seen = [[], []]

    def read(k):
        for e in it:
            seen[k].append(e.seq)

    readers = [threading.Thread(target=read, args=(k,)) for k in range(2)]
    for r in readers:
        r.start()
    for i in range(200):
        f.append(b"%d" % i)
    f.close()
    for r in readers:
        joined(r)
    assert sorted(seen[0] + seen[1]) == list(range(200))
    assert not set(seen[0]) & set(seen[1])


CHILD = r"""
import os, sys
from zav._zav import Pelox
f = Pelox(sys.argv[1]).open_file("crash/log", persistent=True)
w = os.fdopen(int(sys.argv[2]), "w", buffering=1)
i = 0
while True:
    seq = f.append(b"payload-%d" % i)
    if i % 7 == 0:
        f.sync()
        w.write("%d\n" % seq)
    i += 1
"""


def test_synced_appends_survive_kill_9(tmp_path):
    r, w = os.pipe()
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(tmp_path), str(w)], pass_fds=(w,))
    os.close(w)
    reported = []
    with os.fdopen(r) as pipe:
        for line in pipe:
            reported.append(int(line))
            if len(reported) >= 30:
                break
        child.send_signal(signal.SIGKILL)
        child.wait(BOUND)
    f = Pelox(str(tmp_path)).open_file("crash/log", persistent=True)
    events = {e.seq: e.payload for e in f.read_range(0, 2**64 - 1)}
    for seq in reported:
        assert events[seq] == b"payload-%d" % seq
