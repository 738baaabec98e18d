"""The blocking mesh class ZavZura: construction, lifecycle, identity,
peering and inbound events, between real nodes on loopback (in one process
and across two)."""

import contextlib
import json
import os
import socket
import subprocess
import sys
import threading
import time

import pytest

from zav import _zav
from zav._zav import ZavZura

PSK = "5a" * 32
SHUT = "ZuraNode has been shut down"
ACCEPT_AFTER_START = (
    "accept: fatal error: Zura::accept called after start() \u2014 the dispatch loop is already consuming "
    "inbound packets and would race the responder handshake. Call accept() for every peer BEFORE "
    "invoking start().")


def run_stress_child(script, timeout):
    """Runs `script` (given PSK as its argument) in a child process whose
    runtimes have two workers, bounded by `timeout`: it must exit cleanly and
    print a line starting with "ok "."""
    env = dict(os.environ, ZAV_RT_THREADS="2")
    out = subprocess.run([sys.executable, "-c", script, PSK], capture_output=True, text=True, timeout=timeout, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("ok "), out.stdout


# The head of a `run_stress_child` script: its imports, the PSK it is given
# and `pair(a, b)`, which connects mesh `a` to mesh `b`.
STRESS_PRELUDE = r"""
import asyncio, sys, threading, time
from zav import _zav
from zav._zav import ZavZura

PSK = sys.argv[1]


def pair(a, b):
    t = threading.Thread(target=b.accept, args=(a.node_id,))
    t.start()
    a.connect(b.local_addr, b.public_key, b.node_id)
    t.join(30)
    assert not t.is_alive()

"""


def wait_for(fn, timeout=10.0):
    """fn() until it returns something truthy, for at most `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        got = fn()
        if got or time.monotonic() > deadline:
            return got
        time.sleep(0.01)


def poll_until(mesh, count, timeout=10.0):
    got = []
    deadline = time.monotonic() + timeout
    while len(got) < count and time.monotonic() < deadline:
        batch = mesh.poll(100)
        got += batch
        if not batch:
            time.sleep(0.01)
    return got


@pytest.fixture
def mesh():
    m = ZavZura("127.0.0.1:0", PSK)
    yield m
    m.shutdown()


def pair(a, b):
    """b accepts a's handshake on another thread; returns what accept gave."""
    out = {}
    t = threading.Thread(target=lambda: out.setdefault("addr", b.accept(a.node_id)))
    t.start()
    a.connect(b.local_addr, b.public_key, b.node_id)
    t.join(timeout=30)
    assert not t.is_alive()
    return out["addr"]


@contextlib.contextmanager
def started_pair():
    """Two started nodes on loopback, a connected to b: yields (a, b, the
    address b accepted)."""
    a = ZavZura("127.0.0.1:0", PSK)
    b = ZavZura("127.0.0.2:0", PSK)
    accepted = pair(a, b)
    a.start()
    b.start()
    yield a, b, accepted
    a.shutdown()
    b.shutdown()


@pytest.fixture
def peers():
    with started_pair() as p:
        yield p


# ---- construction ----

def test_a_fresh_mesh_binds_a_system_port_and_shows_its_identity(mesh):
    host, port = mesh.local_addr.rsplit(":", 1)
    assert host == "127.0.0.1" and int(port) > 0
    assert repr(mesh) == f"ZavZura(addr={mesh.local_addr}, peers=0, nodes=0)"
    assert len(mesh.public_key) == 64 and set(mesh.public_key) <= set("0123456789abcdef")
    assert isinstance(mesh.entity_id, bytes) and len(mesh.entity_id) == 32
    assert 0 <= mesh.node_id < 2**64
    assert mesh.num_shards() == 4 and mesh.peer_count() == 0 and mesh.discovered_nodes() == 0


def test_the_same_seed_gives_the_same_entity_but_a_fresh_noise_key():
    seed = bytes(range(32))
    with ZavZura("127.0.0.1:0", PSK, identity_seed=seed) as a, \
            ZavZura("127.0.0.1:0", PSK.upper(), identity_seed=seed) as b, ZavZura("127.0.0.1:0", PSK) as c:
        assert a.entity_id == b.entity_id != c.entity_id
        assert a.public_key != b.public_key


def test_every_argument_is_accepted_by_position_and_by_keyword():
    positional = ["127.0.0.1:0", PSK, 1500, 30000, 3, None, 60000, False, (3, 7), {"rules": None},
                  "198.51.100.4:7000", True, False, True, [], [], "zav.subnet.ctl", []]
    with ZavZura(*positional) as m:
        assert m.num_shards() == 3 and m.shard_for_stream(10) == 1
        assert m.poll(10) == []
    names = ["bind_addr", "psk", "heartbeat_interval_ms", "session_timeout_ms", "num_shards", "identity_seed",
             "capability_gc_interval_ms", "require_signed_capabilities", "subnet", "subnet_policy",
             "reflex_override", "try_port_mapping", "auto_direct_upgrade", "permissive_channels",
             "subnet_authorities", "subnet_attachment", "subnet_control_channel", "subnet_exports"]
    with ZavZura(**dict(zip(names, positional))) as m:
        assert m.num_shards() == 3
    assert ZavZura.__doc__.startswith("ZavZura(bind_addr, psk, heartbeat_interval_ms=None, ")
    assert ZavZura.__doc__.split("\n", 1)[0].endswith("subnet_exports=None)")
    assert "A multi-peer mesh node for Python." in ZavZura.__doc__ and "AsyncZavZura" in ZavZura.__doc__


ADDR = "invalid address: invalid socket address syntax"

CONSTRUCTION_FAULTS = [
    # (arguments, exception type name, exact text or None for a prefix check below)
    (dict(bind_addr="localhost:9000"), "ValueError", ADDR),
    (dict(bind_addr="127.0.0.1"), "ValueError", ADDR),
    (dict(bind_addr="127.0.0.1", psk="zz"), "ValueError", ADDR),  # the earlier step wins
    (dict(psk="ab" * 31), "ValueError", "PSK must be 32 bytes (64 hex chars)"),
    (dict(psk="a" * 63), "ValueError", "invalid PSK hex: Odd number of digits"),
    (dict(psk="abg" + "a" * 61), "ValueError", "invalid PSK hex: Invalid character 'g' at position 2"),
    (dict(reflex_override="example.org:1"), "ValueError", "invalid reflex_override: " + ADDR[17:]),
    (dict(identity_seed=b"\x01" * 31), "ValueError", "identity_seed must be 32 bytes, got 31"),
    (dict(identity_seed=b"\x01" * 31, subnet=[]), "IdentityError",
     "identity: subnet: levels must have at least one entry"),
    (dict(identity_seed=bytearray(32)), "TypeError", None),
    (dict(try_port_mapping="yes"), "TypeError", None),
    (dict(require_signed_capabilities=1), "TypeError", None),
    (dict(num_shards=70000), "OverflowError", None),
    # the node itself refuses a configuration without shards
    (dict(num_shards=0), "RuntimeError", "ZuraNode: fatal error: num_shards must be > 0"),
    (dict(heartbeat_interval_ms=-1), "OverflowError", None),
    # a zero period or time-out would spin the node's loops
    (dict(heartbeat_interval_ms=0), "ValueError", "heartbeat_interval_ms must be > 0"),
    (dict(session_timeout_ms=0), "ValueError", "session_timeout_ms must be > 0"),
    (dict(subnet="12"), "TypeError", None),
    (dict(subnet_policy=[]), "TypeError", None),
    (dict(subnet_authorities=({},)), "TypeError", None),
    # a wrong type is refused before any value is looked at
    (dict(bind_addr="nowhere", subnet_exports={}), "TypeError", None),
]


def build(**kwargs):
    args = dict(bind_addr="127.0.0.1:0", psk=PSK)
    args.update(kwargs)
    return ZavZura(**args)


@pytest.mark.parametrize("kwargs,kind,text", CONSTRUCTION_FAULTS)
def test_construction_faults(kwargs, kind, text):
    with pytest.raises(Exception) as info:
        build(**kwargs)
    assert type(info.value).__name__ == kind
    if text is not None:
        assert str(info.value) == text


def test_a_bind_the_system_refuses_is_a_node_error():
    with pytest.raises(RuntimeError) as info:
        ZavZura("192.0.2.1:0", PSK)  # not an address of this host
    assert str(info.value).startswith("ZuraNode: connection error: bind failed: ")


def test_permissive_channels_takes_only_a_bool():
    for value in (None, False, True):
        with build(permissive_channels=value) as m:
            assert m.peer_count() == 0


# ---- lifecycle ----

def test_shutdown_is_final_and_idempotent(mesh):
    mesh.start()
    mesh.start()  # a second start does nothing more
    mesh.shutdown()
    assert mesh.shutdown() is None
    assert mesh.__exit__(None, None, None) is False
    assert repr(mesh) == "ZavZura(shutdown)"
    for name in ("node_id", "entity_id", "public_key", "local_addr"):
        with pytest.raises(RuntimeError, match=f"^{SHUT}$"):
            getattr(mesh, name)
    for call in (mesh.start, mesh.peer_count, mesh.discovered_nodes, mesh.num_shards):
        with pytest.raises(RuntimeError, match=f"^{SHUT}$"):
            call()
    assert mesh.__enter__() is mesh


def test_with_block_shuts_down_and_lets_the_exception_through():
    with pytest.raises(KeyError):
        with ZavZura("127.0.0.1:0", PSK) as m:
            assert isinstance(m, ZavZura)
            raise KeyError("inside")
    assert repr(m) == "ZavZura(shutdown)"


def test_a_mesh_released_without_shutdown_lets_go_of_its_threads():
    # Releasing joins the runtime's workers; it must neither hang nor crash.
    for _ in range(3):
        m = ZavZura("127.0.0.1:0", PSK)
        m.start()
        del m


# ---- check orders, per state ----

KEY = "ab" * 32
LIVE, SHUT_DOWN = "live", "shut down"


class Args:
    """Positional and keyword arguments of one call in the table below."""

    def __init__(self, *args, **kwargs):
        self.args, self.kwargs = args, kwargs

    def __repr__(self):
        return ", ".join([repr(a) for a in self.args] + [f"{k}={v!r}" for k, v in self.kwargs.items()])


NAME_EMPTY = "channel: invalid name: channel name is empty"
NO_PUBLISHER = "channel: connection error: no session to publisher 0x1"
VISIBILITY = "channel: invalid visibility {} (expected subnet-local | parent-visible | exported | global)"

CHECK_ORDER = [
    # (method, args, state, exception type or its name, exact text or None)
    ("connect", ("localhost:9000", KEY, 1), LIVE, ValueError, ADDR),
    ("connect", ("localhost:9000", KEY, 1), SHUT_DOWN, ValueError, ADDR),  # arguments before state
    ("connect", ("127.0.0.1:9", "ab" * 31, 1), SHUT_DOWN, ValueError, "public key must be 32 bytes"),
    ("connect", ("127.0.0.1:9", "ab" * 33, 1), LIVE, ValueError, "public key must be 32 bytes"),
    ("connect", ("127.0.0.1:9", "a" * 63, 1), LIVE, ValueError, "invalid hex: Odd number of digits"),
    ("connect", ("127.0.0.1:9", "abg" + "a" * 61, 1), SHUT_DOWN, ValueError,
     "invalid hex: Invalid character 'g' at position 2"),
    ("connect", ("127.0.0.1:9", KEY, -1), SHUT_DOWN, OverflowError, None),
    ("connect", ("127.0.0.1:9", KEY, 1), SHUT_DOWN, RuntimeError, SHUT),
    ("accept", (2**64,), SHUT_DOWN, OverflowError, None),
    ("accept", (1,), SHUT_DOWN, RuntimeError, SHUT),
    ("add_route", (1, "bad"), LIVE, ValueError, ADDR),
    ("add_route", (1, "bad"), SHUT_DOWN, RuntimeError, SHUT),  # state before the address
    ("add_route", ("1", "127.0.0.1:9"), SHUT_DOWN, TypeError, None),
    ("push_to", ("bad", "{}"), LIVE, ValueError, ADDR),
    ("push_to", ("bad", "{}"), SHUT_DOWN, RuntimeError, SHUT),
    ("push_to", ("127.0.0.1:9", "{}"), LIVE, RuntimeError, "send: connection error: unknown peer"),
    ("push_to", ("127.0.0.1:9", b"{}"), SHUT_DOWN, TypeError, None),
    ("poll", (-1,), SHUT_DOWN, OverflowError, None),
    ("poll", (10,), SHUT_DOWN, RuntimeError, SHUT),
    ("poll_shard", (70000, 10), LIVE, OverflowError, None),
    ("poll_shard", (0, 10), SHUT_DOWN, RuntimeError, SHUT),
    ("shard_for_stream", (2**64,), SHUT_DOWN, OverflowError, None),
    ("shard_for_stream", (1,), SHUT_DOWN, RuntimeError, SHUT),

    # streams: the reliability text is read after the state
    ("open_stream", (1, 7, "Reliable"), LIVE, ValueError,
     'unknown reliability mode "Reliable"; expected "fire_and_forget" or "reliable"'),
    ("open_stream", (1, 7, "reliable "), LIVE, ValueError,
     'unknown reliability mode "reliable "; expected "fire_and_forget" or "reliable"'),
    ("open_stream", (1, 7, "Reliable"), SHUT_DOWN, RuntimeError, SHUT),
    ("open_stream", (1, 7), LIVE, RuntimeError, "open_stream: connection error: open_stream: no session for peer 0x1"),
    ("open_stream", (2**64 - 1, 0, None, 0, 0), LIVE, RuntimeError,
     "open_stream: connection error: open_stream: no session for peer 0xffffffffffffffff"),
    ("open_stream", (1, 7, None, None), SHUT_DOWN, TypeError, None),  # None is not the default here
    ("open_stream", (1, 7, None, -1), SHUT_DOWN, OverflowError, None),
    ("open_stream", (1, 7, None, 2**32), SHUT_DOWN, OverflowError, None),
    ("open_stream", Args(1, 7, fairness_weight=256), SHUT_DOWN, OverflowError, None),
    ("open_stream", Args(1, 7, fairness_weight=None), SHUT_DOWN, TypeError, None),
    ("open_stream", (1, 7, b"reliable"), SHUT_DOWN, TypeError, None),
    ("open_stream", (-1, 7), SHUT_DOWN, OverflowError, None),
    ("close_stream", (1, 7), SHUT_DOWN, RuntimeError, SHUT),
    ("close_stream", (1, 2**64), SHUT_DOWN, OverflowError, None),
    ("stream_stats", (1, 7), SHUT_DOWN, RuntimeError, SHUT),
    ("stream_stats", ("1", 7), SHUT_DOWN, TypeError, None),
    ("send_on_stream", ("stream", []), SHUT_DOWN, TypeError, None),
    ("send_with_retry", (None, [], 8), SHUT_DOWN, TypeError, None),
    ("send_blocking", (7, []), LIVE, TypeError, None),

    # register_channel works in both states: types first, then the name,
    # then each value in signature order
    ("register_channel", ("",), LIVE, _zav.ChannelError, NAME_EMPTY),
    ("register_channel", Args("", visibility="Global"), SHUT_DOWN, _zav.ChannelError, NAME_EMPTY),
    ("register_channel", Args("a" * 256), SHUT_DOWN, _zav.ChannelError,
     "channel: invalid name: channel name too long (256 > 255)"),
    ("register_channel", Args("bad name"), LIVE, _zav.ChannelError,
     "channel: invalid name: invalid character ' ' in channel name"),
    ("register_channel", Args("a", visibility="Global"), SHUT_DOWN, _zav.ChannelError, VISIBILITY.format('"Global"')),
    ("register_channel", Args("a", visibility=" global"), LIVE, _zav.ChannelError, VISIBILITY.format('" global"')),
    ("register_channel", Args("a", visibility='glo"bal\n'), LIVE, _zav.ChannelError,
     VISIBILITY.format(r'"glo\"bal\n"')),
    ("register_channel", Args("a", visibility="Global", token_roots=[b"\0" * 31]), LIVE, _zav.ChannelError,
     VISIBILITY.format('"Global"')),
    ("register_channel", Args("a", token_roots=[b"\0" * 31]), LIVE, _zav.ChannelError,
     "channel: token_roots entry must be 32 bytes, got 31"),
    ("register_channel", Args("a", token_roots=[b"\0" * 32, bytearray(33)]), LIVE, _zav.ChannelError,
     "channel: token_roots entry must be 32 bytes, got 33"),
    ("register_channel", Args("a", token_roots=[list(range(30))]), LIVE, _zav.ChannelError,
     "channel: token_roots entry must be 32 bytes, got 30"),
    ("register_channel", Args("a", token_roots="ab"), LIVE, TypeError, None),
    ("register_channel", Args("a", token_roots=[[256] * 32]), LIVE, OverflowError, None),
    ("register_channel", Args("a", reliable=1), LIVE, TypeError, None),
    ("register_channel", Args("a", require_token="yes"), LIVE, TypeError, None),
    ("register_channel", Args("a", priority=256), LIVE, OverflowError, None),
    ("register_channel", Args("a", priority=-1), SHUT_DOWN, OverflowError, None),
    ("register_channel", Args("a", max_rate_pps=2**32), LIVE, OverflowError, None),
    ("register_channel", Args("a", publish_caps=[]), LIVE, TypeError, None),
    ("register_channel", Args("", subscribe_caps=[]), LIVE, TypeError, None),  # a type before the name
    ("register_channel", Args("a", subscribe_caps={"require_modalities": ["smell"]}), LIVE, ValueError,
     "Invalid modality: smell. Use one of: text, image, audio, video, code, embedding, tool-use"),
    ("register_channel", Args("a", "global"), LIVE, TypeError, None),  # the options are keyword-only

    # membership: state before the name, the name before the token's length
    ("subscribe_channel", (1, ""), SHUT_DOWN, RuntimeError, SHUT),
    ("subscribe_channel", (1, "", b"\0" * 168), LIVE, _zav.ChannelError, NAME_EMPTY),
    ("subscribe_channel", (1, "a", b"\0" * 168), LIVE, "TokenError", "token: invalid_format"),
    ("subscribe_channel", (1, "a", b"\0" * 170), SHUT_DOWN, RuntimeError, SHUT),
    ("subscribe_channel", (1, "a", b"\0" * 170), LIVE, "TokenError", "token: invalid_format"),
    ("subscribe_channel", (1, "a", bytearray(169)), SHUT_DOWN, TypeError, None),
    ("subscribe_channel", (1, "a", b"\0" * 169), LIVE, _zav.ChannelError, NO_PUBLISHER),
    ("subscribe_channel", (1, "a"), LIVE, _zav.ChannelError, NO_PUBLISHER),
    ("subscribe_channel", (2**64, "a"), SHUT_DOWN, OverflowError, None),
    ("unsubscribe_channel", (1, "bad name"), SHUT_DOWN, RuntimeError, SHUT),
    ("unsubscribe_channel", (1, "bad name"), LIVE, _zav.ChannelError,
     "channel: invalid name: invalid character ' ' in channel name"),
    ("unsubscribe_channel", (1, "a"), LIVE, _zav.ChannelError, NO_PUBLISHER),
    ("unsubscribe_channel", (1, b"a"), SHUT_DOWN, TypeError, None),

    # publish: state, name, reliability, failure policy
    ("publish", ("", b"x"), SHUT_DOWN, RuntimeError, SHUT),
    ("publish", Args("", b"x", on_failure="nope"), LIVE, _zav.ChannelError, NAME_EMPTY),
    ("publish", Args("a", b"x", reliability="Reliable", on_failure="FAIL_FAST"), LIVE, _zav.ChannelError,
     'channel: invalid reliability "Reliable"'),
    ("publish", Args("a", b"x", on_failure="FAIL_FAST"), LIVE, _zav.ChannelError, 'channel: invalid on_failure "FAIL_FAST"'),
    ("publish", Args("a", b"x", on_failure="collect\t"), LIVE, _zav.ChannelError,
     r'channel: invalid on_failure "collect\t"'),
    ("publish", Args("a", b"x", on_failure="FAIL_FAST"), SHUT_DOWN, RuntimeError, SHUT),
    ("publish", ("a", bytearray(b"x")), SHUT_DOWN, TypeError, None),
    ("publish", ("a", "x"), LIVE, TypeError, None),
    ("publish", Args("a", b"x", max_inflight=-1), SHUT_DOWN, OverflowError, None),
    ("publish", Args("a", b"x", max_inflight=2**32), LIVE, OverflowError, None),
    ("publish", ("a", b"x", "reliable"), LIVE, TypeError, None),  # the options are keyword-only

    # NAT traversal: every argument, then the key's hex and length, then the
    # state; the override's address only after the state
    ("nat_type", (), SHUT_DOWN, RuntimeError, SHUT),
    ("reflex_addr", (), SHUT_DOWN, RuntimeError, SHUT),
    ("peer_nat_type", (-1,), SHUT_DOWN, OverflowError, None),
    ("peer_nat_type", (1,), SHUT_DOWN, RuntimeError, SHUT),
    ("probe_reflex", ("1",), SHUT_DOWN, TypeError, None),
    ("probe_reflex", (1,), SHUT_DOWN, RuntimeError, SHUT),
    ("probe_reflex", (1,), LIVE, RuntimeError, "traversal: peer-not-reachable"),
    ("reclassify_nat", (), SHUT_DOWN, RuntimeError, SHUT),
    ("traversal_stats", (), SHUT_DOWN, RuntimeError, SHUT),
    ("connect_direct", (1, "a" * 63, 2), SHUT_DOWN, ValueError, "invalid hex: Odd number of digits"),
    ("connect_direct", (1, "a" * 63, -1), LIVE, OverflowError, None),
    ("connect_direct", (1, "ab" * 31, 2), SHUT_DOWN, ValueError, "public key must be 32 bytes"),
    ("connect_direct", Args(peer_node_id=1, peer_public_key=KEY, coordinator=2), SHUT_DOWN, RuntimeError, SHUT),
    # the node knows no public address of the peer
    ("connect_direct", (1, KEY, 2), LIVE, RuntimeError, "traversal: peer-not-reachable"),
    ("connect_direct_auto", (1, "abg" + "a" * 61), SHUT_DOWN, ValueError,
     "invalid hex: Invalid character 'g' at position 2"),
    ("connect_direct_auto", (2**64, KEY), SHUT_DOWN, OverflowError, None),
    ("connect_direct_auto", (1, KEY), SHUT_DOWN, RuntimeError, SHUT),
    ("connect_direct_auto", (1, KEY), LIVE, RuntimeError, "traversal: peer-not-reachable"),
    ("set_reflex_override", ("198.51.100.7",), LIVE, ValueError,
     "invalid reflex override: invalid socket address syntax"),
    ("set_reflex_override", ("198.51.100.7",), SHUT_DOWN, RuntimeError, SHUT),
    ("set_reflex_override", (b"198.51.100.7:4000",), SHUT_DOWN, TypeError, None),
    ("clear_reflex_override", (), SHUT_DOWN, RuntimeError, SHUT),

    # discovery: the dicts' types, then the state, then their contents
    ("announce_capabilities", ([],), SHUT_DOWN, TypeError, None),
    ("announce_capabilities", ({"hardware": []},), SHUT_DOWN, RuntimeError, SHUT),
    ("announce_capabilities", ({"hardware": []},), LIVE, TypeError, 'field "hardware" must be a dict'),
    ("find_nodes", ([],), SHUT_DOWN, TypeError, None),
    ("find_nodes", ({"require_gpu": "yes"},), SHUT_DOWN, RuntimeError, SHUT),
    ("find_nodes_scoped", ({}, []), SHUT_DOWN, TypeError, None),
    ("find_nodes_scoped", ({}, {"kind": "tenant"}), SHUT_DOWN, RuntimeError, SHUT),
    ("find_nodes_scoped", ({}, {"kind": "tenant"}), LIVE, ValueError,
     "scope filter {'kind': 'tenant'} requires a non-empty 'tenant'; refusing to widen the query to the whole mesh"),
    ("find_best_node", (None,), SHUT_DOWN, TypeError, None),
    ("find_best_node", ({"filter": []},), SHUT_DOWN, RuntimeError, SHUT),
    ("find_best_node", ({"filter": []},), LIVE, TypeError, 'field "filter" must be a dict'),
    ("find_best_node_scoped", ({}, "any"), SHUT_DOWN, TypeError, None),
    ("find_best_node_scoped", ({}, {"kind": "Any"}), LIVE, ValueError,
     'unknown scope filter kind "Any"; expected one of: any, global_only, same_subnet, tenant, tenants, region, '
     "regions"),
    ("_test_inject_synthetic_peer", (-1,), SHUT_DOWN, OverflowError, None),
    ("_test_inject_synthetic_peer", (1,), SHUT_DOWN, RuntimeError, SHUT),
    ("_test_inject_synthetic_peer_with_tags", (1, "gpu"), SHUT_DOWN, TypeError, None),
    ("_test_inject_synthetic_peer_with_tags", (1, ["gpu", 7]), SHUT_DOWN, TypeError, None),
    ("_test_inject_synthetic_peer_with_tags", (1, ["gpu"]), SHUT_DOWN, RuntimeError, SHUT),

    # aggregation: the types, the state, then the documents in order
    ("capability_aggregate", (None, {"kind": "class"}, "{}"), SHUT_DOWN, TypeError, None),
    ("capability_aggregate", (b"{}", "{}", "{}"), LIVE, TypeError, None),
    ("capability_aggregate", (None, "x", "y"), SHUT_DOWN, RuntimeError, SHUT),
    ("capability_capacity_ranking", ("{}", []), SHUT_DOWN, TypeError, None),
    ("capability_capacity_ranking", (None,), LIVE, TypeError, None),
    ("capability_capacity_ranking", ("x", {-1: 5}), SHUT_DOWN, RuntimeError, SHUT),

    # placement filters: the id, the callable, then the state; removal and
    # lookup do not need the node
    ("register_placement_filter", (1, len), SHUT_DOWN, TypeError, None),
    ("register_placement_filter", ("check-order", 42), SHUT_DOWN, TypeError,
     "predicate must be callable as predicate(candidate: dict) -> bool"),
    ("register_placement_filter", ("check-order", len), SHUT_DOWN, RuntimeError, SHUT),
    ("unregister_placement_filter", (b"check-order",), SHUT_DOWN, TypeError, None),
    ("has_placement_filter", (None,), LIVE, TypeError, None),
]


def raised_as(info, exc):
    if isinstance(exc, str):  # a class the module raises without listing it
        assert type(info.value).__name__ == exc and type(info.value).__module__ == "_zav"
        return
    assert type(info.value) is exc


@pytest.mark.parametrize("method,args,state,exc,text", CHECK_ORDER)
def test_check_order(mesh, method, args, state, exc, text):
    if state == SHUT_DOWN:
        mesh.shutdown()
    call = args if isinstance(args, Args) else Args(*args)
    with pytest.raises(Exception) as info:
        getattr(mesh, method)(*call.args, **call.kwargs)
    raised_as(info, exc)
    if text is not None:
        assert str(info.value) == text


def test_shutdown_is_refused_while_connect_waits_on_another_thread():
    """A relay holds back A's first handshake message, so A's connect is
    certainly waiting (with the interpreter lock let go) when shutdown runs."""
    a = ZavZura("127.0.0.1:0", PSK)
    b = ZavZura("127.0.0.2:0", PSK)
    relay = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    relay.bind(("127.0.0.3", 0))
    relay.settimeout(10)
    relay_addr = "127.0.0.3:%d" % relay.getsockname()[1]
    b_host, b_port = b.local_addr.rsplit(":", 1)
    outcome = {}

    def connect():
        try:
            a.connect(relay_addr, b.public_key, b.node_id)
            outcome["connect"] = "ok"
        except Exception as e:  # reported below
            outcome["connect"] = repr(e)

    t = threading.Thread(target=connect)
    t.start()
    try:
        first, a_sock = relay.recvfrom(65536)
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            a.shutdown()
        acc = threading.Thread(target=lambda: outcome.setdefault("accept", b.accept(a.node_id)))
        acc.start()
        relay.sendto(first, (b_host, int(b_port)))
        reply, _ = relay.recvfrom(65536)
        relay.sendto(reply, a_sock)
        t.join(timeout=30)
        acc.join(timeout=30)
        assert outcome["connect"] == "ok"
        assert outcome["accept"] == relay_addr
        assert a.peer_count() == 1
        a.shutdown()  # the borrow is gone with the call
        assert repr(a) == "ZavZura(shutdown)"
    finally:
        t.join(timeout=30)
        relay.close()
        a.shutdown()
        b.shutdown()


# ---- peering and events between two nodes ----

def test_two_nodes_connect_accept_push_and_poll(peers):
    a, b, accepted = peers
    assert accepted == a.local_addr
    assert a.peer_count() == 1 and b.peer_count() == 1
    assert repr(a) == f"ZavZura(addr={a.local_addr}, peers=1, nodes={a.discovered_nodes()})"

    texts = ['{"n": 0}', "not json at all", '{"n": 2}']
    for text in texts:
        assert a.push_to(b.local_addr, text) is True
    got = poll_until(b, 3)
    assert [e.raw for e in got] == texts  # sent as they stand, in order
    assert {e.shard_id for e in got} == {0}
    assert all(isinstance(e.id, str) and isinstance(e.insertion_ts, int) for e in got)
    assert b.poll(100) == [] and b.poll_shard(0, 100) == []

    assert b.push_to(a.local_addr, '{"back": true}') is True
    assert [e.raw for e in poll_until(a, 1)] == ['{"back": true}']


def test_poll_limits_and_shard_reads(peers):
    a, b, _ = peers
    for i in range(5):
        a.push_to(b.local_addr, json.dumps({"i": i}))
    first = []  # the events may come in one by one; never more than two in all
    wait_for(lambda: first.extend(b.poll_shard(0, 2 - len(first))) or len(first) == 2)
    assert [json.loads(e.raw)["i"] for e in first] == [0, 1]
    assert b.poll_shard(7, 10) == []  # no queue for that shard
    rest, deadline = [], time.monotonic() + 10
    while len(rest) < 3 and time.monotonic() < deadline:
        got = b.poll(1)
        assert len(got) <= 1  # the sweep stops at the limit, over every shard
        rest += got
    assert [json.loads(e.raw)["i"] for e in rest] == [2, 3, 4]
    assert b.poll(0) == [] and b.poll(5) == []
    assert b.shard_for_stream(10) == 2 and b.shard_for_stream(2**64 - 1) == 3


def test_accept_after_start_and_add_route(peers):
    a, b, _ = peers
    with pytest.raises(RuntimeError) as info:
        a.accept(12345)
    assert str(info.value) == ACCEPT_AFTER_START
    assert a.add_route(99, b.local_addr) is None
    assert a.add_route(99, "127.0.0.9:4000") is None


CHILD = r"""
import sys, time
from zav._zav import ZavZura
psk, initiator = sys.argv[1], int(sys.argv[2])
with ZavZura("127.0.0.2:0", psk) as m:
    print(m.local_addr, m.public_key, m.node_id, flush=True)
    peer = m.accept(initiator)
    m.start()
    deadline, got = time.monotonic() + 20, []
    while not got and time.monotonic() < deadline:
        got = m.poll(10)
        time.sleep(0.01)
    m.push_to(peer, "echo:" + ",".join(e.raw for e in got))
    print(peer, flush=True)
    sys.stdin.readline()  # keep the session until the parent has its answer
"""


def test_two_processes_connect_push_and_poll():
    with ZavZura("127.0.0.1:0", PSK) as a:
        env = dict(os.environ)
        child = subprocess.Popen([sys.executable, "-c", CHILD, PSK, str(a.node_id)], stdout=subprocess.PIPE,
                                 stdin=subprocess.PIPE, text=True, env=env)
        try:
            addr, key, node_id = child.stdout.readline().split()
            a.connect(addr, key, int(node_id))
            a.start()
            assert a.push_to(addr, '{"hello": "child"}') is True
            got = poll_until(a, 1, timeout=20)
            assert [e.raw for e in got] == ['echo:{"hello": "child"}']
            assert child.stdout.readline().strip() == a.local_addr
        finally:
            child.stdin.close()
            assert child.wait(timeout=30) == 0


def test_subnet_faults_raise_the_modules_identity_and_provisioning_classes():
    with pytest.raises(Exception) as identity:
        build(subnet=[])
    with pytest.raises(Exception) as provision:
        build(subnet_attachment=[1] * 5)
    for info, name in ((identity, "IdentityError"), (provision, "SubnetProvisionError")):
        cls = type(info.value)
        assert (cls.__module__, cls.__name__, cls.__bases__) == ("_zav", name, (Exception,))
        assert cls.__doc__
    assert provision.value.kind == "path_too_deep"
