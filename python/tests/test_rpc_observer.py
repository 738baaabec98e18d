"""The call observer and the metrics snapshot of ZuraRpc, on real nodes in
this process."""

import queue
import threading

import pytest

from test_rpc import WAIT, Nodes, fresh, started_nodes, wait_until
from zav._zav import RpcCallEvent, RpcMetricsSnapshot, RpcServerError, ServiceMetrics, ZuraRpc


@pytest.fixture
def nodes():
    # Each test gets meshes of its own: the observer slot and the metrics
    # belong to the node.
    n = Nodes(started_nodes(2))
    yield n
    n.shutdown()


class Recorder:
    def __init__(self):
        self.events = queue.Queue()

    def __call__(self, event):
        self.events.put(event)

    def next(self):
        return self.events.get(timeout=WAIT)

    def empty(self):
        return self.events.empty()


def test_an_observer_must_be_callable(nodes):
    rec = Recorder()
    nodes.ra.set_observer(rec)
    with pytest.raises(TypeError, match="^observer must be a callable or None$"):
        nodes.ra.set_observer(42)
    with nodes.rb.serve("o", lambda req: req):
        nodes.ra.call(nodes.b.node_id, "o", b"x")
        assert rec.next().method == "o"  # the earlier observer stayed


def test_a_unary_call_gives_one_outbound_event(nodes):
    rec = Recorder()
    svc = fresh()
    nodes.ra.set_observer(rec)
    with nodes.rb.serve(svc, lambda req: b"four"):
        assert nodes.ra.call(nodes.b.node_id, svc, b"12") == b"four"
        e = rec.next()
    assert isinstance(e, RpcCallEvent)
    assert (e.caller, e.callee, e.method) == (nodes.a.node_id, nodes.b.node_id, svc)
    assert (e.direction, e.status_kind, e.status_message) == ("outbound", "ok", None)
    assert e.request_bytes > 0 and e.response_bytes > 0 and e.ts_unix_ms > 1_600_000_000_000
    assert isinstance(e.latency_ms, int)
    # The server records nothing: only outbound events exist.
    assert rec.empty()


def test_streaming_calls_report_how_they_ended(nodes):
    rec = Recorder()
    nodes.ra.set_observer(rec)

    def chunks(req, sink):
        sink.send(b"1")
        sink.send(b"2")
        if req == b"fail":
            raise ValueError("late failure")

    with nodes.rb.serve_streaming("st", chunks):
        assert list(nodes.ra.call_streaming(nodes.b.node_id, "st", b"")) == [b"1", b"2"]
        assert rec.next().status_kind == "ok"

        early = nodes.ra.call_streaming(nodes.b.node_id, "st", b"")
        assert next(early) == b"1"
        early.close()
        assert rec.next().status_kind == "canceled"

        failing = nodes.ra.call_streaming(nodes.b.node_id, "st", b"fail")
        with pytest.raises(RpcServerError):
            list(failing)
        e = rec.next()
        assert e.status_kind == "error" and "late failure" in e.status_message


def test_a_raising_observer_keeps_being_called_and_calls_succeed(nodes):
    seen = []

    def bad(event):
        seen.append(event.method)
        raise RuntimeError("observer failure")

    nodes.ra.set_observer(bad)
    with nodes.rb.serve("r", lambda req: req):
        for i in range(3):
            assert nodes.ra.call(nodes.b.node_id, "r", b"%d" % i) == b"%d" % i
        wait_until(lambda: len(seen) == 3, "the observer stopped being called")


def test_replacing_and_clearing_the_observer(nodes):
    first, second = Recorder(), Recorder()
    other = ZuraRpc(nodes.a)  # the slot is the node's: shared by both objects
    nodes.ra.set_observer(first)
    with nodes.rb.serve("x", lambda req: req):
        other.call(nodes.b.node_id, "x", b"1")
        assert first.next().method == "x"
        other.set_observer(second)
        nodes.ra.call(nodes.b.node_id, "x", b"2")
        assert second.next().method == "x"
        assert first.empty()
        nodes.ra.set_observer(None)
        nodes.ra.set_observer()
        nodes.ra.call(nodes.b.node_id, "x", b"3")
        # A marker call through a fresh observer shows the one before it
        # was not delivered anywhere.
        third = Recorder()
        nodes.ra.set_observer(third)
        nodes.ra.call(nodes.b.node_id, "x", b"4")
        assert third.next().method == "x"
    assert first.empty() and second.empty() and third.empty()


def test_a_blocked_observer_gets_1025_events_and_the_rest_are_counted_as_dropped(nodes):
    svc = fresh()
    entered, release = threading.Event(), threading.Event()
    got = []

    def slow(event):
        if not got:
            entered.set()
            release.wait(WAIT * 4)
        got.append(event)

    nodes.ra.set_observer(slow)
    with nodes.rb.serve(svc, lambda req: b""):
        nodes.ra.call(nodes.b.node_id, svc, b"")
        assert entered.wait(WAIT)  # the first event is out of the queue
        before = nodes.ra.metrics_snapshot().observer_dropped_total
        for _ in range(1030):
            nodes.ra.call(nodes.b.node_id, svc, b"")
        wait_until(lambda: nodes.ra.metrics_snapshot().observer_dropped_total - before >= 6,
                   "the events past the queue were not counted")
        release.set()
        wait_until(lambda: len(got) >= 1025, "the queued events were not delivered")
    # The queue held 1024 behind the one in the callback; the rest went.
    assert len(got) == 1025


def test_a_fresh_mesh_has_no_metrics_rows():
    meshes = started_nodes(1)
    try:
        snap = ZuraRpc(meshes[0]).metrics_snapshot()
        assert isinstance(snap, RpcMetricsSnapshot)
        assert snap.services == [] and snap.observer_dropped_total >= 0
    finally:
        meshes[0].shutdown()


def test_metrics_rows_are_sorted_and_count_calls(nodes):
    handles = [nodes.rb.serve(name, lambda req: req) for name in ("b", "a", "ab")]
    rows = nodes.rb.metrics_snapshot().services
    assert [r.service for r in rows] == ["a", "ab", "b"]
    assert all(isinstance(r, ServiceMetrics) for r in rows)
    idle = rows[0]
    for field in ("calls_total", "errors_no_route", "errors_timeout", "errors_server", "errors_transport",
                  "in_flight", "latency_sum_ns", "latency_count", "handler_invocations_total",
                  "handler_panics_total", "handler_in_flight", "handler_duration_sum_ns", "handler_duration_count",
                  "streaming_chunks_emitted_total", "streaming_chunks_dropped_total", "capability_denied_total"):
        assert getattr(idle, field) == 0, field
    assert idle.latency_buckets == [0] * 12 and idle.handler_duration_buckets == [0] * 12

    assert nodes.ra.call(nodes.b.node_id, "ab", b"m") == b"m"
    (caller,) = [r for r in nodes.ra.metrics_snapshot().services if r.service == "ab"]
    assert (caller.calls_total, caller.latency_count, caller.in_flight) == (1, 1, 0)
    assert sum(caller.latency_buckets) == 1 and caller.latency_sum_ns > 0
    snap = nodes.rb.metrics_snapshot()
    (server,) = [r for r in snap.services if r.service == "ab"]
    assert server.handler_invocations_total == 1 and sum(server.handler_duration_buckets) == 1
    # A snapshot is a copy: later traffic leaves it alone, and each read of
    # a list is a new list of the same rows.
    nodes.ra.call(nodes.b.node_id, "ab", b"m")
    assert server.handler_invocations_total == 1
    assert snap.services is not snap.services and snap.services[0] is snap.services[0]
    for h in handles:
        h.close()


def test_server_errors_are_counted_on_the_caller(nodes):
    def fail(req):
        raise ValueError("no")

    with nodes.rb.serve("f", fail):
        with pytest.raises(RpcServerError):
            nodes.ra.call(nodes.b.node_id, "f", b"")
    (row,) = [r for r in nodes.ra.metrics_snapshot().services if r.service == "f"]
    assert (row.calls_total, row.errors_server) == (1, 1)
