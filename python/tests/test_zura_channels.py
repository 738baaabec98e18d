"""Channels of ZavZura between real nodes on loopback: registration and the
rules it installs, membership requests and their refusals, publish under
each failure policy, and the same across two processes."""

import os
import re
import struct
import subprocess
import sys
import time

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from zav import _zav
from zav._zav import ZavZura
from test_zura import PSK, pair, poll_until

UNAUTHORIZED = "channel: unauthorized"
DENIED = "channel: connection error: channel: publish denied by channel ACL"
NOTHING = {"attempted": 0, "delivered": 0, "errors": []}
# One packet each; eight of them take a publication stream's whole window.
PAYLOAD = 8000
BACKPRESSURED = re.compile(r"connection error: publish: stream 0x[0-9a-f]+ backpressured")

ROOT = Ed25519PrivateKey.from_private_bytes(bytes(range(32)))
ROOT_ID = ROOT.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def token(subject, scope=0x02 | 0x10, issuer=ROOT, issuer_id=ROOT_ID):
    """A permission token as the node lays it out: subscribe on every
    channel, valid for an hour, signed by `issuer`."""
    now = int(time.time())
    body = issuer_id + subject + struct.pack("<IQIQQBQ", scope, 0, 0, now - 60, now + 3600, 0, 7)
    return body + issuer.sign(body)


@pytest.fixture
def nodes():
    """nodes(n, **publisher_options): a publisher and n subscribers, each
    connected to the publisher and started."""
    made = []

    def make(n=1, **options):
        pub = ZavZura("127.0.0.1:0", PSK, **options)
        made.append(pub)
        subs = []
        for i in range(n):
            sub = ZavZura(f"127.0.0.{2 + i}:0", PSK)
            made.append(sub)
            pair(pub, sub)
            subs.append(sub)
        for m in [pub] + subs:
            m.start()
        return pub, subs

    yield make
    for m in made:
        m.shutdown()


def expect(exc, text, call, *args, **kwargs):
    with pytest.raises(Exception) as info:
        call(*args, **kwargs)
    assert type(info.value) is exc and str(info.value) == text
    return info.value


def test_a_registered_channel_carries_publications_and_a_new_registration_replaces_it(nodes):
    pub, (sub,) = nodes(1)
    expect(_zav.ChannelError, "channel: unknown channel", sub.subscribe_channel, pub.node_id, "news")
    assert pub.register_channel("news") is None
    assert sub.subscribe_channel(pub.node_id, "news") is None
    report = pub.publish("news", b"hello")
    assert list(report) == ["attempted", "delivered", "errors"]
    assert report == {"attempted": 1, "delivered": 1, "errors": []}
    assert [e.raw for e in poll_until(sub, 1)] == ["hello"]

    # Nothing is merged: each registration starts from the defaults.
    pub.register_channel("news", require_token=True, priority=5)
    expect(_zav.ChannelError, DENIED, pub.publish, "news", b"x")
    expect(_zav.ChannelAuthError, UNAUTHORIZED, sub.subscribe_channel, pub.node_id, "news")
    pub.register_channel("news")
    sub.subscribe_channel(pub.node_id, "news")
    assert pub.publish("news", b"", reliability="reliable", max_inflight=0) == {
        "attempted": 1, "delivered": 1, "errors": []}
    assert [e.raw for e in poll_until(sub, 1)] == [""]

    # Unsubscribing is acknowledged whether or not this node was a member.
    for _ in range(2):
        assert sub.unsubscribe_channel(pub.node_id, "news") is None
    assert sub.unsubscribe_channel(pub.node_id, "never/joined") is None
    assert pub.publish("news", b"gone") == NOTHING


def test_token_rules_decide_at_the_publisher(nodes):
    pub, (sub,) = nodes(1)
    garbage = bytes(169)  # the binding checks only the length
    pub.register_channel("open")
    sub.subscribe_channel(pub.node_id, "open", garbage)  # an open channel reads no token

    # An empty root list still requires a token, which then nothing can root.
    pub.register_channel("sealed", token_roots=[])
    expect(_zav.ChannelError, DENIED, pub.publish, "sealed", b"x")
    expect(_zav.ChannelAuthError, UNAUTHORIZED, sub.subscribe_channel, pub.node_id, "sealed")

    # Roots turn the requirement on even against require_token=False.
    pub.register_channel("gated", require_token=False, token_roots=[ROOT_ID, bytearray(ROOT_ID)])
    for presented in (None, garbage, token(sub.entity_id)):
        err = expect(_zav.ChannelAuthError, UNAUTHORIZED, sub.subscribe_channel, pub.node_id, "gated", presented)
        assert isinstance(err, _zav.ChannelError)
    # A publisher that has no publish token of its own may not publish there.
    expect(_zav.ChannelError, DENIED, pub.publish, "gated", b"x")


def test_capability_filters_and_the_refusal_throttle(nodes):
    pub, (sub,) = nodes(1)
    pub.register_channel("gpu-only", subscribe_caps={"require_tags": ["hardware.gpu"]})
    pub.register_channel("own-caps", publish_caps={"require_tags": ["hardware.gpu"]})
    pub.register_channel("anyone", publish_caps={}, subscribe_caps={})
    expect(_zav.ChannelError, DENIED, pub.publish, "own-caps", b"x")
    sub.subscribe_channel(pub.node_id, "anyone")
    assert pub.publish("anyone", b"x")["delivered"] == 1

    # Each refusal counts against the subscriber; the node stops listening
    # once they reach its threshold of 16.
    expect(_zav.ChannelAuthError, UNAUTHORIZED, sub.subscribe_channel, pub.node_id, "gpu-only")
    for _ in range(15):
        expect(_zav.ChannelError, "channel: unknown channel", sub.subscribe_channel, pub.node_id, "no/such")
    expect(_zav.ChannelError, "channel: rate limited", sub.subscribe_channel, pub.node_id, "anyone")


def test_a_permissive_publisher_ignores_its_registrations(nodes):
    pub, (sub,) = nodes(1, permissive_channels=True)
    sub.subscribe_channel(pub.node_id, "unregistered")
    pub.register_channel("sealed", token_roots=[])
    sub.subscribe_channel(pub.node_id, "sealed")
    assert pub.publish("sealed", b"still") == {"attempted": 1, "delivered": 1, "errors": []}
    assert [e.raw for e in poll_until(sub, 1)] == ["still"]


def test_registration_needs_no_node():
    mesh = ZavZura("127.0.0.1:0", PSK)
    mesh.shutdown()
    assert mesh.register_channel("after/shutdown", visibility="exported", reliable=True, require_token=False,
                                 token_roots=[ROOT_ID], priority=255, max_rate_pps=2**32 - 1,
                                 publish_caps={"min_memory_gb": 1}, subscribe_caps={}) is None


def publish_until_every_send_fails(pub, channel, bound=20):
    """Publishes to subscribers that grant no credit until their windows are
    spent; returns the first report in which every send failed."""
    for _ in range(bound):
        report = pub.publish(channel, b"d" * PAYLOAD, on_failure="collect")
        if report["attempted"] and not report["delivered"]:
            return report
    pytest.fail(f"{channel}: the subscribers' windows never ran out")


def test_failure_policies(nodes, monkeypatch):
    monkeypatch.setenv("ZAV_RT_THREADS", "2")
    pub, (live1, live2, dead1, dead2, dead3) = nodes(5)
    pub.register_channel("mixed")
    pub.register_channel("gone")
    dead = {}
    for d in (dead1, dead2, dead3):
        d.subscribe_channel(pub.node_id, "gone")
        dead[d.node_id] = d
    dead1.subscribe_channel(pub.node_id, "mixed")
    for d in (dead1, dead2, dead3):
        d.shutdown()  # the publisher keeps their sessions; no credit comes back

    # One failing subscriber among three.
    spent = publish_until_every_send_fails(pub, "mixed")
    [(node, text)] = [(e["node_id"], e["message"]) for e in spent["errors"]]
    assert spent["attempted"] == 1 and node in dead and BACKPRESSURED.fullmatch(text)
    for live in (live1, live2):
        live.subscribe_channel(pub.node_id, "mixed")
    one_failed = {"attempted": 3, "delivered": 2, "errors": [{"node_id": node, "message": text}]}
    assert pub.publish("mixed", b"1" * PAYLOAD, on_failure="collect", max_inflight=0) == one_failed
    assert pub.publish("mixed", b"2" * PAYLOAD, on_failure="best_effort") == one_failed
    assert pub.publish("mixed", b"3" * PAYLOAD) == one_failed
    fast = pub.publish("mixed", b"4" * PAYLOAD, on_failure="fail_fast")
    assert fast["attempted"] == 3 and fast["errors"] == one_failed["errors"]
    # Fail-fast stops at the failed subscriber: only those before it got the payload.
    got = [[], []]
    deadline = time.monotonic() + 10
    while sum(map(len, got)) < 6 + fast["delivered"] and time.monotonic() < deadline:
        for g, live in zip(got, (live1, live2)):
            g += [e.raw[0] for e in live.poll(10)]
        time.sleep(0.01)
    for g, live in zip(got, (live1, live2)):
        g += [e.raw[0] for e in live.poll(10)]  # nothing more may come
    assert all(g[:3] == ["1", "2", "3"] for g in got)
    assert sum(g[3:] == ["4"] for g in got) == fast["delivered"]

    # Every subscriber failing.
    spent = publish_until_every_send_fails(pub, "gone")
    assert spent["attempted"] == 3 and {e["node_id"] for e in spent["errors"]} == set(dead)
    assert all(BACKPRESSURED.fullmatch(e["message"]) for e in spent["errors"])
    big = b"x" * PAYLOAD
    collected = pub.publish("gone", big, on_failure="collect")
    assert collected["attempted"] == 3 and collected["delivered"] == 0
    first = collected["errors"][0]
    assert [e["node_id"] for e in collected["errors"]] == [e["node_id"] for e in spent["errors"]]  # recipient order
    assert pub.publish("gone", big, on_failure="fail_fast") == {"attempted": 3, "delivered": 0, "errors": [first]}
    for options in ({}, {"on_failure": "best_effort"}):
        err = expect(_zav.ChannelError,
                     f"channel: connection error: all 3 peers failed (first: 0x{first['node_id']:x}: "
                     f"{first['message']})",
                     pub.publish, "gone", big, **options)
        assert type(err) is _zav.ChannelError


ADAPTER_ERRORS = [
    # (kind, text, exception class, message)
    ("connection", "membership request rejected: Some(Unauthorized)", _zav.ChannelAuthError, UNAUTHORIZED),
    ("connection", "membership request rejected: Some(UnknownChannel)", _zav.ChannelError,
     "channel: unknown channel"),
    ("connection", "membership request rejected:   Some(RateLimited) \t", _zav.ChannelError, "channel: rate limited"),
    ("connection", "membership request rejected: \u3000Some(TooManyChannels)\u2029", _zav.ChannelError,
     "channel: too many channels"),
    ("connection", "membership request rejected: None", _zav.ChannelError, "channel: rejected (None)"),
    ("connection", "membership request rejected: ", _zav.ChannelError, "channel: rejected ()"),
    ("connection", "membership request rejected: some(unauthorized)", _zav.ChannelError,
     "channel: rejected (some(unauthorized))"),
    # the prefix without its colon and blank is an ordinary connection error
    ("connection", "membership request rejected", _zav.ChannelError,
     "channel: connection error: membership request rejected"),
    ("fatal", "membership request rejected: Some(Unauthorized)", _zav.ChannelError,
     "channel: fatal error: membership request rejected: Some(Unauthorized)"),
    ("connection", "membership ack timeout (5s) for channel a/b", _zav.ChannelError,
     "channel: connection error: membership ack timeout (5s) for channel a/b"),
    ("shutdown", "", _zav.ChannelError, "channel: adapter is shut down"),
    ("backpressure", "", _zav.ChannelError, "channel: backend backpressure"),
    ("transient", "later", _zav.ChannelError, "channel: transient error: later"),
    ("serialization", "bad", _zav.ChannelError, "channel: serialization error: bad"),
]


@pytest.mark.parametrize("kind,text,cls,message", ADAPTER_ERRORS)
def test_node_failures_map_onto_the_channel_exceptions(kind, text, cls, message):
    err = _zav._testing.adapter_to_channel_pyerr(kind, text)
    assert type(err) is cls and err.args == (message,)


CHILD = r"""
import sys, time
from zav import _zav
from zav._zav import ZavZura

psk, parent_id, garbage = sys.argv[1], int(sys.argv[2]), bytes(169)
with ZavZura("127.0.0.2:0", psk) as m:
    print(m.local_addr, m.public_key, m.node_id, flush=True)
    parent = m.accept(parent_id)
    m.start()
    sys.stdin.readline()  # the parent has registered its channels
    m.subscribe_channel(parent_id, "proc/news")
    m.subscribe_channel(parent_id, "proc/also", garbage)
    try:
        m.subscribe_channel(parent_id, "proc/gated", garbage)
        print("gated: accepted", flush=True)
    except _zav.ChannelAuthError as e:
        print("gated:", e, flush=True)
    got, deadline = [], time.monotonic() + 20
    while len(got) < 4 and time.monotonic() < deadline:
        got += [e.raw for e in m.poll(10)]
        time.sleep(0.01)
    stream = m.open_stream(parent_id, 42, "reliable")
    m.send_with_retry(stream, [raw.encode() for raw in sorted(got)], max_retries=16)
    sys.stdin.readline()  # keep the session until the parent has the events
"""


def test_two_processes_subscribe_publish_and_answer_on_a_stream():
    with ZavZura("127.0.0.1:0", PSK) as pub:
        child = subprocess.Popen([sys.executable, "-c", CHILD, PSK, str(pub.node_id)], stdout=subprocess.PIPE,
                                 stdin=subprocess.PIPE, text=True, env=dict(os.environ))
        try:
            addr, key, node_id = child.stdout.readline().split()
            pub.connect(addr, key, int(node_id))
            pub.start()
            pub.register_channel("proc/news", reliable=True, visibility="global")
            pub.register_channel("proc/also", visibility="subnet-local", max_rate_pps=0)
            pub.register_channel("proc/gated", token_roots=[ROOT_ID])
            child.stdin.write("registered\n")
            child.stdin.flush()
            assert child.stdout.readline() == "gated: " + UNAUTHORIZED + "\n"
            one = {"attempted": 1, "delivered": 1, "errors": []}
            assert pub.publish("proc/news", b"a", on_failure="best_effort") == one
            assert pub.publish("proc/news", b"b", on_failure="fail_fast", reliability="reliable") == one
            assert pub.publish("proc/news", b"c", on_failure="collect") == one
            assert pub.publish("proc/also", b"d", max_inflight=1) == one
            # the child's stream 42 lands on shard 42 % 4
            deadline, got = time.monotonic() + 20, []
            while len(got) < 4 and time.monotonic() < deadline:
                got += [e.raw for e in pub.poll_shard(2, 10)]
                time.sleep(0.01)
            assert got == ["a", "b", "c", "d"]
        finally:
            child.stdin.close()
            assert child.wait(timeout=30) == 0
