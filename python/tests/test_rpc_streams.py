"""The streaming modes of ZuraRpc against real nodes in this process:
server-streaming (RpcStream), client-streaming (ClientStreamCall), duplex
(DuplexCall and its halves), and what the handlers see (RequestStreamRecv,
ResponseSinkSend)."""

import threading
import time

import pytest

from test_rpc import WAIT, Gate, Nodes, fresh, in_thread, server_error, started_nodes, wait_until
from zav._zav import (
    Cancellable,
    RpcCancelledError,
    RpcCodecError,
    RpcError,
    RpcNoRouteError,
    RpcServerError,
    RpcTimeoutError,
)


@pytest.fixture(scope="module")
def nodes():
    n = Nodes(started_nodes(2))
    yield n
    n.shutdown()


def settle():
    """Gives a thread that was just started the time to block in its call.
    The tests pass either way; only when it has blocked do they show the
    fault they are about."""
    time.sleep(0.2)


def stream_chunks(n, fail_with=None):
    def handler(req, sink):
        for i in range(n):
            assert sink.send(b"%s%d" % (req, i))
        if fail_with:
            raise fail_with

    return handler


def gated_chunks(gate, n):
    """A streaming handler that waits at `gate`, then sends n chunks."""
    def handler(req, sink):
        gate.hold()
        for i in range(n):
            sink.send(b"%d" % i)
    return handler


def cancelled_reader(outcome, first=None):
    """A request-stream handler body that tells a caller's cancel (an error)
    from the end of the upload."""
    def read(stream):
        if first is not None:
            next(stream)
            first.set()
        try:
            for _ in stream:
                pass
            outcome.append("end")
        except RpcCancelledError:
            outcome.append("cancelled")
            raise
    return read


# ---- server-streaming ----

def test_a_stream_yields_its_chunks_in_order_then_stops(nodes):
    svc = fresh()
    with nodes.rb.serve_streaming(svc, stream_chunks(3)):
        stream = nodes.ra.call_streaming(nodes.b.node_id, svc, b"c")
        assert iter(stream) is stream
        assert list(stream) == [b"c0", b"c1", b"c2"]
        with pytest.raises(RpcError, match="^stream already closed$"):
            next(stream)
        assert nodes.ra.call_streaming(nodes.b.node_id, svc, b"", {}).flow_controlled() is False


def test_an_empty_stream_stops_at_once_and_an_error_status_follows_the_chunks(nodes):
    empty, failing = fresh(), fresh()
    with nodes.rb.serve_streaming(empty, stream_chunks(0)), \
            nodes.rb.serve_streaming(failing, stream_chunks(1, ValueError("broke"))):
        with pytest.raises(StopIteration):
            next(nodes.ra.call_streaming(nodes.b.node_id, empty, b""))
        stream = nodes.ra.call_streaming(nodes.b.node_id, failing, b"x")
        assert next(stream) == b"x0"
        with pytest.raises(RpcServerError) as info:
            next(stream)
        assert info.value.args == (server_error(6, "Python streaming handler raised: ValueError: broke"),)
        with pytest.raises(RpcError, match="^stream already closed$"):
            next(stream)


def test_a_service_routed_stream(nodes):
    svc = fresh()
    with nodes.rb.serve_streaming(svc, stream_chunks(2)):
        wait_until(lambda: nodes.ra.find_service_nodes(svc), "the service was not announced")
        assert list(nodes.ra.call_service_streaming(svc, b"s")) == [b"s0", b"s1"]
    with pytest.raises(RpcNoRouteError):
        nodes.ra.call_service_streaming("nobody-streams-this", b"")


def test_opening_checks_its_arguments_and_the_window(nodes):
    with pytest.raises(TypeError):
        nodes.ra.call_streaming(nodes.b.node_id, "s", bytearray(b"x"))
    with pytest.raises(RpcCodecError) as info:
        nodes.ra.call_streaming(nodes.b.node_id, "s", b"", {"stream_window_initial": 0})
    assert "stream_window_initial must be None or >= 1; Some(0) deadlocks the response pump" in str(info.value)
    assert str(info.value).startswith("zrpc:codec_encode: ")


def test_close_ends_the_stream_and_is_idempotent(nodes):
    svc = fresh()
    with nodes.rb.serve_streaming(svc, stream_chunks(3)):
        stream = nodes.ra.call_streaming(nodes.b.node_id, svc, b"")
        stream.close()
        stream.close()
        with pytest.raises(RpcError, match="^stream already closed$"):
            next(stream)
        assert stream.flow_controlled() is False


def test_close_ends_a_next_blocked_on_another_thread(nodes):
    svc = fresh()
    gate = Gate()
    with nodes.rb.serve_streaming(svc, lambda req, sink: gate.hold()):
        try:
            stream = nodes.ra.call_streaming(nodes.b.node_id, svc, b"")
            blocked = in_thread(next, stream)
            gate.wait_entered()
            settle()
            stream.close()
            with pytest.raises(RpcError, match="^stream already closed$"):
                blocked.join()
        finally:
            gate.opened.set()


def test_a_cancel_ends_a_blocked_stream_normally(nodes):
    svc = fresh()
    gate = Gate()
    c = Cancellable()
    with nodes.rb.serve_streaming(svc, lambda req, sink: gate.hold()):
        try:
            stream = nodes.ra.call_streaming(nodes.b.node_id, svc, b"", {"cancel": c})
            blocked = in_thread(next, stream)
            gate.wait_entered()
            settle()
            c.cancel()
            with pytest.raises(StopIteration):
                blocked.join()
        finally:
            gate.opened.set()


def emitted(nodes, svc):
    rows = [m for m in nodes.rb.metrics_snapshot().services if m.service == svc]
    return rows[0].streaming_chunks_emitted_total if rows else 0


def test_grant_checks_its_count_and_a_window_keeps_order(nodes):
    svc = fresh()
    with nodes.rb.serve_streaming(svc, stream_chunks(20)):
        stream = nodes.ra.call_streaming(nodes.b.node_id, svc, b"", {"stream_window_initial": 2})
        assert stream.flow_controlled()
        for bad in (-1, 2**32, "1"):
            with pytest.raises((TypeError, OverflowError)):
                stream.grant(bad)
        stream.grant(0)
        stream.grant(2**32 - 1)
        assert list(stream) == [b"%d" % i for i in range(20)]
        plain = nodes.ra.call_streaming(nodes.b.node_id, svc, b"")
        plain.grant(10)  # no window: nothing to grant
        assert len(list(plain)) == 20


def test_a_grant_made_while_another_thread_waits_in_next_reaches_the_server(nodes):
    svc = fresh()
    gate = Gate()
    handler = gated_chunks(gate, 8)

    with nodes.rb.serve_streaming(svc, handler):
        try:
            stream = nodes.ra.call_streaming(nodes.b.node_id, svc, b"", {"stream_window_initial": 2})
            blocked = in_thread(next, stream)
            gate.wait_entered()
            settle()
            assert stream.flow_controlled()  # also while the other thread holds the stream
            stream.grant(10)
            gate.opened.set()
            assert blocked.join() == b"0"
            # Nothing more is read: only the grant lets the server publish
            # past its window of 2.
            wait_until(lambda: emitted(nodes, svc) == 8, "the grant was lost")
            assert list(stream) == [b"%d" % i for i in range(1, 8)]
        finally:
            gate.opened.set()


def test_a_chunk_the_sink_cannot_queue_is_reported_and_fails_the_call(nodes):
    svc = fresh()
    done = threading.Event()
    results = []

    def handler(req, sink):
        for _ in range(1500):
            results.append(sink.send(b"x"))
        done.set()

    with nodes.rb.serve_streaming(svc, handler):
        stream = nodes.ra.call_streaming(nodes.b.node_id, svc, b"", {"stream_window_initial": 1})
        assert done.wait(WAIT)
        assert results[:1024] == [True] * 1024 and False in results
        stream.grant(10_000)
        received = 0
        with pytest.raises(RpcServerError, match=r"status=0x0006"):
            for _ in stream:
                received += 1
        assert received <= results.count(True)
        dropped = next(m for m in nodes.rb.metrics_snapshot().services if m.service == svc)
        assert dropped.streaming_chunks_dropped_total == results.count(False)


def test_the_sink_is_torn_down_when_the_handler_returns(nodes):
    svc = fresh()
    kept = []
    with nodes.rb.serve_streaming(svc, lambda req, sink: kept.append(sink)):
        assert list(nodes.ra.call_streaming(nodes.b.node_id, svc, b"")) == []
    assert kept[0].send(b"late") is False
    with pytest.raises(TypeError):
        kept[0].send("text")


# ---- client-streaming ----

def joined_upload(stream):
    chunks = list(stream)
    with pytest.raises(StopIteration):
        next(stream)
    return b"|".join(chunks)


def test_a_client_stream_uploads_its_chunks_and_gets_one_answer(nodes):
    svc = fresh()
    with nodes.rb.serve_client_stream(svc, joined_upload):
        call = nodes.ra.call_client_stream(nodes.b.node_id, svc)
        assert isinstance(call.call_id(), int) and call.flow_controlled() is False
        for part in (b"a", b"", b"c"):
            call.send(part)
        assert call.finish() == b"a||c"
        with pytest.raises(RpcError, match="^client-stream call already closed$"):
            call.send(b"more")
        with pytest.raises(RpcError, match="^client-stream call already closed$"):
            call.finish()
        # No chunk at all: the finish alone opens and ends the upload.
        assert nodes.ra.call_client_stream(nodes.b.node_id, svc).finish() == b""


def test_a_windowed_upload_gets_its_credit_back(nodes):
    svc = fresh()
    with nodes.rb.serve_client_stream(svc, lambda stream: b"%d" % len(list(stream))):
        call = nodes.ra.call_client_stream(nodes.b.node_id, svc, {"request_window_initial": 2})
        assert call.flow_controlled()
        for i in range(20):
            call.send(b"%d" % i)
        assert call.finish() == b"20"


def test_the_handler_sees_the_call_context(nodes):
    svc = fresh()
    seen = {}

    def handler(stream):
        seen.update(origin=stream.caller_origin, id=stream.call_id, deadline=stream.deadline_ns,
                    headers=stream.headers, again=stream.headers)
        list(stream)
        return b""

    with nodes.rb.serve_client_stream(svc, handler):
        call = nodes.ra.call_client_stream(nodes.b.node_id, svc, {"request_headers": [("x-a", b"1")]})
        call.send(b"x")
        call.finish()
        assert ("x-a", b"1") in seen["headers"]
        assert seen["headers"] == seen["again"] and seen["headers"] is not seen["again"]
        assert seen["deadline"] == 0 and seen["id"] == call.call_id() and seen["origin"] != 0

        before = time.time_ns()
        call = nodes.ra.call_client_stream(nodes.b.node_id, svc, {"deadline_ms": 60_000})
        call.finish()
        assert seen["deadline"] > before


def test_a_callers_cancel_is_an_error_for_the_handler_not_an_end(nodes):
    svc = fresh()
    first = threading.Event()
    outcome = []

    def handler(stream):
        got = [next(stream)]
        first.set()
        try:
            got += list(stream)
            outcome.append(("complete", got))
        except RpcCancelledError as e:
            outcome.append(("cancelled", e.args))
            raise
        return b"".join(got)

    with nodes.rb.serve_client_stream(svc, handler):
        call = nodes.ra.call_client_stream(nodes.b.node_id, svc)
        call.send(b"partial")
        assert first.wait(WAIT)
        call.close()
        wait_until(lambda: outcome, "the handler never saw the cancel")
    assert outcome == [("cancelled", ("zrpc:cancelled: call cancelled by caller",))]


def test_close_aborts_a_send_waiting_for_credit(nodes):
    svc = fresh()
    gate = Gate()

    def handler(stream):
        gate.hold()  # reads nothing, so no credit comes back
        return b""

    with nodes.rb.serve_client_stream(svc, handler):
        try:
            call = nodes.ra.call_client_stream(nodes.b.node_id, svc, {"request_window_initial": 1})
            call.send(b"1")
            blocked = in_thread(call.send, b"2")
            gate.wait_entered()
            settle()
            call.close()
            with pytest.raises(RpcError, match=r"^(send aborted by close\(\)|client-stream call already closed)$"):
                blocked.join()
            with pytest.raises(RpcError, match="^client-stream call already closed$"):
                call.send(b"3")
        finally:
            gate.opened.set()


def test_the_with_block_abandons_an_unfinished_call(nodes):
    svc = fresh()
    outcome = []

    def handler(stream):
        try:
            list(stream)
        except RpcCancelledError:
            outcome.append("cancelled")
            raise
        return b""

    with nodes.rb.serve_client_stream(svc, handler):
        with nodes.ra.call_client_stream(nodes.b.node_id, svc) as call:
            call.send(b"x")
        wait_until(lambda: outcome, "the handler never saw the abandon")
        assert outcome == ["cancelled"]
        with pytest.raises(RpcError, match="^client-stream call already closed$"):
            call.finish()


def test_a_client_stream_handler_past_its_limit(nodes):
    svc = fresh()
    gate = Gate()
    with nodes.rb.serve_client_stream(svc, lambda stream: gate.hold() or b"", handler_timeout_ms=100):
        try:
            call = nodes.ra.call_client_stream(nodes.b.node_id, svc)
            call.send(b"x")
            with pytest.raises(RpcServerError) as info:
                call.finish()
        finally:
            gate.opened.set()
    assert info.value.args == (server_error(6, "Python client-streaming handler did not respond within 100 ms"),)


def test_a_client_stream_with_a_deadline_times_out(nodes):
    svc = fresh()
    gate = Gate()
    with nodes.rb.serve_client_stream(svc, lambda stream: gate.hold() or b""):
        try:
            call = nodes.ra.call_client_stream(nodes.b.node_id, svc, {"deadline_ms": 300})
            call.send(b"x")
            with pytest.raises(RpcTimeoutError):
                call.finish()
        finally:
            gate.opened.set()


# ---- duplex ----

def upper_echo(stream, sink):
    for chunk in stream:
        assert sink.send(chunk.upper())


def test_a_duplex_call_driven_from_one_thread(nodes):
    svc = fresh()
    with nodes.rb.serve_duplex(svc, upper_echo):
        call = nodes.ra.call_duplex(nodes.b.node_id, svc)
        assert iter(call) is call and call.flow_controlled() is False
        got = []
        for part in (b"a", b"b"):
            call.send(part)
            got.append(next(call))
        call.finish_sending()
        got += list(call)
        assert got == [b"A", b"B"]
        with pytest.raises(RpcError, match="^duplex call already closed$"):
            next(call)


def test_a_send_after_finish_sending_releases_the_call(nodes):
    svc = fresh()
    with nodes.rb.serve_duplex(svc, upper_echo):
        call = nodes.ra.call_duplex(nodes.b.node_id, svc)
        call.send(b"x")
        call.finish_sending()
        with pytest.raises(RpcCodecError, match=r"send\(\) called after finish_sending\(\)"):
            call.send(b"late")
        for later in (lambda: next(call), lambda: call.send(b"y"), call.finish_sending, call.into_split):
            with pytest.raises(RpcError, match="^duplex call already closed$"):
                later()


def test_split_halves_run_on_two_threads(nodes):
    svc = fresh()
    with nodes.rb.serve_duplex(svc, upper_echo):
        call = nodes.ra.call_duplex(nodes.b.node_id, svc, {"request_window_initial": 4, "stream_window_initial": 4})
        sink, stream = call.into_split()
        assert sink.call_id() == stream.call_id() == call.call_id() and sink.flow_controlled()
        with pytest.raises(RpcError, match="^duplex call already closed$"):
            call.send(b"x")
        with pytest.raises(RpcError, match="^duplex call already closed$"):
            call.into_split()

        def upload():
            for i in range(50):
                sink.send(b"c%d" % i)
            sink.finish()

        sending = in_thread(upload)
        assert list(stream) == [b"C%d" % i for i in range(50)]
        sending.join()
        with pytest.raises(RpcError, match="^duplex sink already closed$"):
            sink.send(b"more")
        with pytest.raises(RpcError, match="^duplex stream already closed$"):
            next(stream)


def test_close_wakes_a_duplex_half_blocked_on_another_thread(nodes):
    svc = fresh()
    gate = Gate()
    with nodes.rb.serve_duplex(svc, lambda stream, sink: gate.hold()):
        try:
            call = nodes.ra.call_duplex(nodes.b.node_id, svc)
            call.send(b"x")
            gate.wait_entered()
            sink, stream = call.into_split()
            blocked = in_thread(next, stream)
            settle()
            stream.close()
            with pytest.raises(RpcError, match="^duplex stream already closed$"):
                blocked.join()
            sink.close()
            with pytest.raises(RpcError, match="^duplex sink already closed$"):
                sink.finish()
        finally:
            gate.opened.set()


def test_a_duplex_handler_sees_the_callers_cancel_as_an_error(nodes):
    svc = fresh()
    first = threading.Event()
    outcome = []
    read = cancelled_reader(outcome, first)

    def handler(stream, sink):
        read(stream)

    c = Cancellable()
    with nodes.rb.serve_duplex(svc, handler):
        with nodes.ra.call_duplex(nodes.b.node_id, svc, {"cancel": c}) as call:
            call.send(b"x")
            assert first.wait(WAIT)
            c.cancel()
            # The cancel ends the caller's side at once; the CANCEL goes out
            # as the call is let go.
            assert list(call) == []
        wait_until(lambda: outcome, "the handler never saw the cancel")
    assert outcome == ["cancelled"]


def test_two_readers_of_one_request_stream_each_get_a_chunk(nodes):
    svc = fresh()
    got = []

    def handler(stream, sink):
        readers = [threading.Thread(target=lambda: got.append(next(stream, None))) for _ in range(2)]
        for r in readers:
            r.start()
        for r in readers:
            r.join(WAIT)
        sink.send(b"done")

    with nodes.rb.serve_duplex(svc, handler):
        call = nodes.ra.call_duplex(nodes.b.node_id, svc)
        call.send(b"1")
        call.send(b"2")
        assert next(call) == b"done"
        call.close()
    assert sorted(got) == [b"1", b"2"]
