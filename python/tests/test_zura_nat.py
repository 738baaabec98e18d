"""NAT traversal of ZavZura: the node's class and reflex address, the reflex
override, the counters, a reflex probe between two loopback nodes and the
failures of the rendezvous connects. The traversal itself (punches, upgrades)
is the node's and tested with it."""

import threading

import pytest

from zav import _zav
from zav._zav import ZavZura
from test_zura import PSK, mesh, pair  # noqa: F401 (mesh is a fixture)

COUNTERS = ["punches_attempted", "punches_succeeded", "punches_failed", "relay_fallbacks", "punch_timeouts",
            "punch_rejections", "rendezvous_no_relay", "upgrades_attempted", "upgrades_succeeded",
            "upgrades_deferred_busy"]
STATS_KEYS = COUNTERS[:10] + ["port_mapping_active", "port_mapping_external"] + ["port_mapping_renewals"]


def test_a_fresh_node_is_unclassified_and_counted_nothing(mesh):
    assert mesh.nat_type() == "unknown"
    assert mesh.reflex_addr() is None
    stats = mesh.traversal_stats()
    assert list(stats) == STATS_KEYS
    assert stats == dict.fromkeys(COUNTERS, 0) | {"port_mapping_active": False, "port_mapping_external": None,
                                                  "port_mapping_renewals": 0}
    assert type(stats["port_mapping_active"]) is bool
    assert mesh.peer_nat_type(12345) == "unknown"  # never announced
    assert mesh.reclassify_nat() is None  # fewer than two peers: nothing to do


@pytest.mark.parametrize("external", ["198.51.100.7:4000", "[2001:db8::7]:4000"])
def test_the_override_pins_the_class_and_address_until_cleared(mesh, external):
    mesh.set_reflex_override(external)
    assert (mesh.nat_type(), mesh.reflex_addr()) == ("open", external)
    mesh.reclassify_nat()  # the classifier leaves an override alone
    assert (mesh.nat_type(), mesh.reflex_addr()) == ("open", external)
    assert mesh.clear_reflex_override() is None
    assert (mesh.nat_type(), mesh.reflex_addr()) == ("unknown", None)
    assert mesh.clear_reflex_override() is None  # nothing left to clear
    assert (mesh.nat_type(), mesh.reflex_addr()) == ("unknown", None)


def test_the_constructor_override_is_cleared_like_a_run_time_one():
    with ZavZura("127.0.0.1:0", PSK, reflex_override="203.0.113.5:40123") as m:
        assert (m.nat_type(), m.reflex_addr()) == ("open", "203.0.113.5:40123")
        m.clear_reflex_override()
        assert (m.nat_type(), m.reflex_addr()) == ("unknown", None)


def test_a_peer_advertises_its_class_in_its_tags(mesh):
    mesh._test_inject_synthetic_peer_with_tags(5, ["nat:cone", "hardware.gpu"])
    mesh._test_inject_synthetic_peer_with_tags(6, ["nat:Cone"])  # not a class tag
    assert [mesh.peer_nat_type(n) for n in (5, 6)] == ["cone", "unknown"]


def test_a_probe_returns_the_address_the_peer_saw():
    with ZavZura("127.0.0.1:0", PSK) as a, ZavZura("127.0.0.2:0", PSK) as b:
        pair(a, b)
        a.start()
        b.start()
        assert a.probe_reflex(b.node_id) == a.local_addr
        assert b.probe_reflex(a.node_id) == b.local_addr


def test_a_pair_that_needs_a_punch_and_has_no_coordinator_stays_on_the_routed_path():
    # A is pinned open; B's announcement (injected into A's fold) says it is
    # behind a symmetric NAT. That pair needs a punch, and B is A's only peer,
    # so nobody can introduce it.
    with ZavZura("127.0.0.1:0", PSK, reflex_override="198.51.100.7:4000") as a, \
            ZavZura("127.0.0.2:0", PSK) as b:
        pair(a, b)
        a._test_inject_synthetic_peer_with_tags(b.node_id, ["nat:symmetric"])
        assert a.peer_nat_type(b.node_id) == "symmetric"
        with pytest.raises(RuntimeError, match="^traversal: rendezvous-no-relay$"):
            a.connect_direct_auto(b.node_id, b.public_key.upper())
        stats = a.traversal_stats()
        assert stats["rendezvous_no_relay"] == 1 and stats["punches_attempted"] == 0
        assert a.peer_count() == 1


@pytest.mark.parametrize("kind,detail,text", [
    (0, "", "traversal: reflex-timeout"),
    (1, "", "traversal: peer-not-reachable"),
    (2, "handshake timeout", "traversal: transport: handshake timeout"),
    (3, "", "traversal: rendezvous-no-relay"),
    (4, "rate limited", "traversal: rendezvous-rejected: rate limited"),
    (5, "", "traversal: punch-failed"),
    (6, "", "traversal: port-map-unavailable"),
    (7, "", "traversal: unsupported"),
    (3, "ignored", "traversal: rendezvous-no-relay"),  # only two kinds carry a detail
])
def test_every_traversal_failure_reads_as_its_kind(kind, detail, text):
    with pytest.raises(RuntimeError) as info:
        _zav._testing.raise_traversal_error(kind, detail)
    assert type(info.value) is RuntimeError and str(info.value) == text


def test_a_probe_lets_other_threads_run_while_it_waits(mesh):
    """The peer was never started, so it never answers: the probe waits out
    its time-out while this thread keeps calling into the same mesh."""
    with ZavZura("127.0.0.2:0", PSK) as silent:
        pair(mesh, silent)
        mesh.start()
        started, outcome = threading.Event(), []

        def probe():
            started.set()
            try:
                mesh.probe_reflex(silent.node_id)
            except RuntimeError as e:
                outcome.append(str(e))

        t = threading.Thread(target=probe)
        t.start()
        assert started.wait(10)
        ran = 0
        while t.is_alive() and ran < 100000:
            assert mesh.nat_type() == "unknown"
            ran += 1
            t.join(timeout=0.001)
        t.join(timeout=30)
        assert outcome == ["traversal: reflex-timeout"]
        assert ran >= 50  # a probe holding the interpreter lock would have let through one or two
