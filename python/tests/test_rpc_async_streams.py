"""The awaitable call objects of AsyncZuraRpc against real nodes in this
process: AsyncRpcStream, AsyncClientStreamCall, AsyncDuplexCall and its
halves AsyncDuplexSink and AsyncDuplexStream."""

import asyncio
import threading

import pytest

from test_rpc import WAIT, Gate, fresh, server_error, started_nodes, wait_until
from test_rpc_async import AsyncNodes, Seen, run, run_call
from test_rpc_streams import cancelled_reader, emitted, gated_chunks, joined_upload, stream_chunks, upper_echo
from zav import _zav
from zav._zav import RpcCancelledError, RpcCodecError, RpcError, RpcServerError, RpcTimeoutError

busy = _zav._testing.rpc_call_busy
BUSY_TEXT = "duplex call busy \u2014 split during in-flight call"


@pytest.fixture(scope="module")
def nodes():
    n = AsyncNodes(started_nodes(2))
    yield n
    n.shutdown()


async def until_busy(obj):
    """Until a step of `obj` holds its call: the immediate methods only act
    differently then."""
    for _ in range(WAIT * 100):
        if busy(obj):
            return
        await asyncio.sleep(0.01)
    pytest.fail("the step never took the call")


async def waited(event):
    return await asyncio.to_thread(event.wait, WAIT)


async def eventually(predicate, what):
    await asyncio.to_thread(wait_until, predicate, what)


def invocations(nodes, svc):
    rows = [m for m in nodes.rb.metrics_snapshot().services if m.service == svc]
    return rows[0].handler_invocations_total if rows else 0


# ---- AsyncRpcStream ----

def test_a_stream_yields_its_chunks_then_stops(nodes):
    svc, failing = fresh(), fresh()

    async def main():
        stream = await nodes.aa.call_streaming(nodes.b.node_id, svc, b"c")
        assert stream.__aiter__() is stream and not stream.flow_controlled()
        assert [c async for c in stream] == [b"c0", b"c1", b"c2"]
        with pytest.raises(StopAsyncIteration):
            await stream.__anext__()
        await eventually(lambda: nodes.aa.find_service_nodes(svc), "the service was not announced")
        assert [c async for c in await nodes.aa.call_service_streaming(svc, b"s")] == [b"s0", b"s1", b"s2"]

        stream = await nodes.aa.call_streaming(nodes.b.node_id, failing, b"x")
        assert await stream.__anext__() == b"x0"
        with pytest.raises(RpcServerError) as info:
            await stream.__anext__()
        assert info.value.args == (server_error(6, "Python streaming handler raised: ValueError: broke"),)
        with pytest.raises(StopAsyncIteration):
            await stream.__anext__()

    with nodes.ab.serve_streaming(svc, stream_chunks(3)), \
            nodes.ab.serve_streaming(failing, stream_chunks(1, ValueError("broke"))):
        run(main())


def test_two_pulls_at_once_get_the_next_two_chunks(nodes):
    svc = fresh()

    async def main():
        stream = await nodes.aa.call_streaming(nodes.b.node_id, svc, b"")
        first, second = await asyncio.gather(stream.__anext__(), stream.__anext__())
        assert sorted([first, second]) == [b"0", b"1"]
        assert [c async for c in stream] == [b"2", b"3"]

    with nodes.ab.serve_streaming(svc, stream_chunks(4)):
        run(main())


def streaming_holder(seen):
    async def handler(req, sink):
        sink.send(b"first")
        seen.enter()
        await seen.hold()
    return handler


@pytest.mark.parametrize("closing", ["close", "aclose"])
def test_closing_an_idle_stream_cancels_it_on_the_server(nodes, closing):
    svc = fresh()
    seen = Seen()

    async def main():
        stream = await nodes.aa.call_streaming(nodes.b.node_id, svc, b"")
        assert await stream.__anext__() == b"first"
        done = getattr(stream, closing)()
        # Closed at the call, before anything is awaited.
        with pytest.raises(StopAsyncIteration):
            await stream.__anext__()
        assert not stream.flow_controlled()
        assert (await done if closing == "aclose" else done) is None
        assert stream.close() is None
        assert await waited(seen.cancelled)

    with nodes.ab.serve_streaming(svc, streaming_holder(seen), handler_timeout_ms=0):
        run(main())


def test_close_ends_a_pull_in_flight(nodes):
    svc = fresh()
    seen = Seen()

    async def main():
        stream = await nodes.aa.call_streaming(nodes.b.node_id, svc, b"")
        assert await stream.__anext__() == b"first"
        pending = stream.__anext__()
        await until_busy(stream)
        stream.close()  # must not leave the pull waiting for a chunk that never comes
        with pytest.raises(StopAsyncIteration):
            await pending
        assert await waited(seen.cancelled)

    with nodes.ab.serve_streaming(svc, streaming_holder(seen), handler_timeout_ms=0):
        run(main())


def test_a_timeout_around_a_pull_cancels_the_whole_call(nodes):
    svc = fresh()
    seen = Seen()

    async def main():
        stream = await nodes.aa.call_streaming(nodes.b.node_id, svc, b"")
        assert await stream.__anext__() == b"first"
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(stream.__anext__(), 0.3)
        assert await waited(seen.cancelled)
        with pytest.raises(StopAsyncIteration):
            await stream.__anext__()

    with nodes.ab.serve_streaming(svc, streaming_holder(seen), handler_timeout_ms=0):
        run(main())


def test_deadlines_bound_the_streaming_modes(nodes):
    streaming, upload = fresh(), fresh()
    gate = Gate()

    async def main():
        stream = await nodes.aa.call_streaming(nodes.b.node_id, streaming, b"", {"deadline_ms": 300})
        with pytest.raises(RpcTimeoutError):
            await stream.__anext__()
        call = await nodes.aa.call_client_stream(nodes.b.node_id, upload, {"deadline_ms": 300})
        await call.send(b"x")
        with pytest.raises(RpcTimeoutError):
            await call.finish()

    with nodes.ab.serve_streaming(streaming, lambda req, sink: gate.hold()), \
            nodes.ab.serve_client_stream(upload, lambda stream: gate.hold() or b""):
        try:
            run(main())
        finally:
            gate.opened.set()


def test_grant_reaches_the_server_while_a_pull_waits(nodes):
    svc = fresh()
    gate = Gate()
    handler = gated_chunks(gate, 8)

    async def main():
        stream = await nodes.aa.call_streaming(nodes.b.node_id, svc, b"", {"stream_window_initial": 2})
        assert stream.flow_controlled()
        for bad in (-1, 2**32, "1"):
            with pytest.raises((TypeError, OverflowError)):
                stream.grant(bad)
        stream.grant(0)
        pending = stream.__anext__()
        assert await waited(gate.entered)
        await until_busy(stream)
        assert stream.flow_controlled()
        stream.grant(10)
        gate.opened.set()
        assert await pending == b"0"
        # Nothing more is read: only the grant lets the server go past its
        # window of 2.
        await eventually(lambda: emitted(nodes, svc) == 8, "the grant was lost")
        assert [c async for c in stream] == [b"%d" % i for i in range(1, 8)]
        assert not stream.flow_controlled()
        stream.grant(5)

    with nodes.ab.serve_streaming(svc, handler):
        try:
            run(main())
        finally:
            gate.opened.set()


def test_a_step_refused_for_want_of_a_loop_leaves_the_call_alone(nodes):
    svc, upload = fresh(), fresh()
    with nodes.ab.serve_streaming(svc, stream_chunks(2)), nodes.ab.serve_client_stream(upload, joined_upload):
        stream = run_call(nodes.aa.call_streaming, nodes.b.node_id, svc, b"")
        call = run_call(nodes.aa.call_client_stream, nodes.b.node_id, upload)
        with pytest.raises(RuntimeError, match="no running event loop"):
            stream.__anext__()
        with pytest.raises(RuntimeError, match="no running event loop"):
            call.send(b"a")
        with pytest.raises(RuntimeError, match="no running event loop"):
            call.aclose()  # closes all the same

        async def drain():
            return [c async for c in stream]

        assert run(drain()) == [b"0", b"1"]
        with pytest.raises(RpcError, match="^client-stream call already closed$"):
            run_call(call.finish)


# ---- AsyncClientStreamCall ----

def test_a_client_stream_uploads_and_gets_one_answer(nodes):
    svc = fresh()

    async def main():
        call = await nodes.aa.call_client_stream(nodes.b.node_id, svc)
        call_id = call.call_id()
        assert isinstance(call_id, int) and call.flow_controlled() is False
        assert await call.send(b"a") is None
        await call.send(b"b")
        assert await call.finish() == b"a|b"
        for step in (call.finish, lambda: call.send(b"c")):
            with pytest.raises(RpcError, match="^client-stream call already closed$"):
                await step()
        assert call.call_id() == call_id and call.flow_controlled() is False
        # No body at all: the finish alone opens and ends the upload.
        assert await (await nodes.aa.call_client_stream(nodes.b.node_id, svc)).finish() == b""
        windowed = await nodes.aa.call_client_stream(nodes.b.node_id, svc, {"request_window_initial": 2})
        assert windowed.flow_controlled()
        for i in range(10):
            await windowed.send(b"%d" % i)
        assert await windowed.finish() == b"|".join(b"%d" % i for i in range(10))

    with nodes.ab.serve_client_stream(svc, joined_upload):
        run(main())


@pytest.mark.parametrize("body", [bytearray(b"x"), "text", memoryview(b"x")])
def test_send_takes_only_bytes(nodes, body):
    svc = fresh()

    async def main():
        call = await nodes.aa.call_client_stream(nodes.b.node_id, svc)
        with pytest.raises(TypeError):
            call.send(body)
        duplex = await nodes.aa.call_duplex(nodes.b.node_id, svc + "d")
        with pytest.raises(TypeError):
            duplex.send(body)
        call.close()
        duplex.close()

    with nodes.ab.serve_client_stream(svc, joined_upload), nodes.ab.serve_duplex(svc + "d", upper_echo):
        run(main())


def test_close_before_any_send_sends_nothing(nodes):
    svc = fresh()

    async def main():
        call = await nodes.aa.call_client_stream(nodes.b.node_id, svc)
        call.close()
        call.close()
        with pytest.raises(RpcError, match="^client-stream call already closed$"):
            await call.send(b"x")
        duplex = await nodes.aa.call_duplex(nodes.b.node_id, svc)
        await duplex.aclose()
        with pytest.raises(RpcError, match="^duplex call already closed$"):
            await duplex.send(b"x")
        with pytest.raises(StopAsyncIteration):
            await duplex.__anext__()
        # A call made afterwards is the first the handler sees.
        assert await (await nodes.aa.call_client_stream(nodes.b.node_id, svc)).finish() == b""

    with nodes.ab.serve_client_stream(svc, joined_upload):
        run(main())
        assert invocations(nodes, svc) == 1


@pytest.mark.parametrize("abandon", ["close", "timeout around finish"])
def test_an_abandoned_upload_is_an_error_for_the_handler_not_an_end(nodes, abandon):
    svc = fresh()
    first = threading.Event()
    outcome = []
    read = cancelled_reader(outcome, first)

    def handler(stream):
        read(stream)
        return b"done"

    gate = Gate()

    def holding(stream):
        # Reads the whole upload, then keeps the caller's finish waiting.
        list(stream)
        gate.hold()
        return b""

    async def main():
        call = await nodes.aa.call_client_stream(nodes.b.node_id, svc)
        await call.send(b"partial")
        if abandon == "close":
            assert await waited(first)
            call.close()
            await eventually(lambda: outcome, "the handler never saw the cancel")
            assert outcome == ["cancelled"]
        else:
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(call.finish(), 0.3)
            with pytest.raises(RpcError, match="^client-stream call already closed$"):
                await call.send(b"more")

    with nodes.ab.serve_client_stream(svc, handler if abandon == "close" else holding):
        try:
            run(main())
        finally:
            gate.opened.set()


def test_close_ends_a_send_waiting_for_credit(nodes):
    svc = fresh()
    gate = Gate()
    outcome = []
    read = cancelled_reader(outcome)

    def handler(stream):
        gate.hold()  # reads nothing until let go, so no credit comes back
        read(stream)
        return b""

    async def main():
        call = await nodes.aa.call_client_stream(nodes.b.node_id, svc, {"request_window_initial": 1})
        await call.send(b"1")
        pending = call.send(b"2")
        assert await waited(gate.entered)
        await until_busy(call)
        call.close()
        with pytest.raises(RpcError, match="^client-stream call already closed$"):
            await pending
        gate.opened.set()
        await eventually(lambda: outcome, "the handler never saw the cancel")
        assert outcome == ["cancelled"]

    with nodes.ab.serve_client_stream(svc, handler):
        try:
            run(main())
        finally:
            gate.opened.set()


def test_a_timeout_on_a_send_waiting_for_credit_fails_the_sends_behind_it(nodes):
    svc = fresh()
    gate = Gate()

    async def main():
        call = await nodes.aa.call_client_stream(nodes.b.node_id, svc, {"request_window_initial": 1})
        await call.send(b"1")
        waiting = call.send(b"2")
        await until_busy(call)  # it holds the call: the next send queues behind it
        queued = call.send(b"3")
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(waiting, 0.3)
        # The timeout cancelled the call: the send behind it must not wait
        # for a credit that can no longer come.
        with pytest.raises(RpcError, match="^client-stream call already closed$"):
            await queued

    with nodes.ab.serve_client_stream(svc, lambda stream: gate.hold() or b""):
        try:
            run(main())
        finally:
            gate.opened.set()


# ---- AsyncDuplexCall ----

def test_a_duplex_call_uploads_then_reads(nodes):
    svc = fresh()

    async def main():
        call = await nodes.aa.call_duplex(nodes.b.node_id, svc)
        assert call.__aiter__() is call and call.flow_controlled() is False
        await call.send(b"a")
        assert await call.__anext__() == b"A"
        await call.send(b"b")
        assert await call.finish_sending() is None
        assert [c async for c in call] == [b"B"]
        with pytest.raises(RpcError, match="^duplex call already closed$"):
            await call.send(b"c")
        # Finishing without a body opens and ends the upload in one frame.
        assert [c async for c in await _finished(nodes, svc)] == []

    with nodes.ab.serve_duplex(svc, upper_echo):
        run(main())


async def _finished(nodes, svc):
    call = await nodes.aa.call_duplex(nodes.b.node_id, svc)
    await call.finish_sending()
    return call


def test_finishing_twice_leaves_the_call_readable(nodes):
    svc = fresh()

    async def main():
        call = await nodes.aa.call_duplex(nodes.b.node_id, svc)
        await call.send(b"x")
        await call.finish_sending()
        with pytest.raises(RpcCodecError, match=r"finish_sending\(\) called twice"):
            await call.finish_sending()
        assert [c async for c in call] == [b"X"]

    with nodes.ab.serve_duplex(svc, upper_echo):
        run(main())


def test_a_send_after_finish_sending_releases_the_call_and_cancels_it(nodes):
    svc = fresh()
    seen = Seen()

    async def holder(stream, sink):
        seen.enter()
        await seen.hold()

    async def main():
        call = await nodes.aa.call_duplex(nodes.b.node_id, svc)
        await call.send(b"x")
        assert await waited(seen.entered)
        await call.finish_sending()
        with pytest.raises(RpcCodecError, match=r"send\(\) called after finish_sending\(\)"):
            await call.send(b"late")
        # The failed send let the call go, while this test still holds it.
        assert await waited(seen.cancelled), "the server never got the CANCEL"
        with pytest.raises(RpcError, match="^duplex call already closed$"):
            await call.send(b"y")
        with pytest.raises(RpcError, match="^duplex call already closed$"):
            await call.finish_sending()
        with pytest.raises(StopAsyncIteration):
            await call.__anext__()

    with nodes.ab.serve_duplex(svc, holder, handler_timeout_ms=0):
        run(main())


def test_into_split_refuses_while_a_step_holds_the_call(nodes):
    svc = fresh()
    gate = Gate()

    def handler(stream, sink):
        for chunk in stream:
            gate.hold()
            sink.send(chunk.upper())

    async def main():
        call = await nodes.aa.call_duplex(nodes.b.node_id, svc, {"request_window_initial": 4})
        await call.send(b"x")
        pending = call.__anext__()
        await until_busy(call)
        with pytest.raises(RpcError) as info:
            call.into_split()
        assert type(info.value) is RpcError and info.value.args == (BUSY_TEXT,)
        gate.opened.set()
        assert await pending == b"X"

        sink, stream = call.into_split()
        assert sink.call_id() == stream.call_id() == call.call_id()
        assert sink.flow_controlled() is call.flow_controlled() is True
        with pytest.raises(RpcError, match="^duplex call already closed$"):
            call.into_split()
        with pytest.raises(RpcError, match="^duplex call already closed$"):
            await call.send(b"y")
        with pytest.raises(StopAsyncIteration):
            await call.__anext__()
        await sink.send(b"y")
        await sink.finish()
        assert [c async for c in stream] == [b"Y"]

    with nodes.ab.serve_duplex(svc, handler):
        try:
            run(main())
        finally:
            gate.opened.set()


def test_split_halves_run_in_two_tasks(nodes):
    svc = fresh()

    async def main():
        call = await nodes.aa.call_duplex(nodes.b.node_id, svc,
                                          {"request_window_initial": 4, "stream_window_initial": 4})
        sink, stream = call.into_split()

        async def upload():
            for i in range(50):
                await sink.send(b"c%d" % i)
            await sink.finish()

        sending = asyncio.ensure_future(upload())
        assert [c async for c in stream] == [b"C%d" % i for i in range(50)]
        await sending
        for step in (sink.finish, lambda: sink.send(b"more")):
            with pytest.raises(RpcError, match="^duplex sink already closed$"):
                await step()
        with pytest.raises(StopAsyncIteration):
            await stream.__anext__()

    with nodes.ab.serve_duplex(svc, upper_echo):
        run(main())


def test_close_ends_a_duplex_pull_in_flight(nodes):
    svc = fresh()
    first = threading.Event()
    outcome = []
    read = cancelled_reader(outcome, first)

    async def main():
        call = await nodes.aa.call_duplex(nodes.b.node_id, svc)
        await call.send(b"x")
        assert await waited(first)
        pending = call.__anext__()
        await until_busy(call)
        call.close()
        with pytest.raises(StopAsyncIteration):
            await pending
        with pytest.raises(RpcError, match="^duplex call already closed$"):
            await call.send(b"y")
        await eventually(lambda: outcome, "the handler never saw the cancel")
        assert outcome == ["cancelled"]

    with nodes.ab.serve_duplex(svc, lambda stream, sink: read(stream)):
        run(main())


def test_a_timeout_on_the_stream_half_cancels_the_whole_call(nodes):
    svc = fresh()
    first = threading.Event()
    outcome = []
    read = cancelled_reader(outcome, first)

    async def main():
        call = await nodes.aa.call_duplex(nodes.b.node_id, svc)
        await call.send(b"x")
        assert await waited(first)
        sink, stream = call.into_split()
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(stream.__anext__(), 0.3)
        await eventually(lambda: outcome, "the handler never saw the cancel")
        assert outcome == ["cancelled"]  # the untouched sink does not keep the call

    with nodes.ab.serve_duplex(svc, lambda stream, sink: read(stream)):
        run(main())


def test_each_half_closes_on_its_own(nodes):
    svc = fresh()

    async def main():
        sink, stream = (await nodes.aa.call_duplex(nodes.b.node_id, svc)).into_split()
        await sink.send(b"a")
        # A send the node refuses (a frame past the datagram limit) ends the
        # sink only.
        with pytest.raises(RpcCodecError, match="exceeds the 8104-byte datagram limit"):
            await sink.send(b"x" * 9000)
        with pytest.raises(RpcError, match="^duplex sink already closed$"):
            await sink.send(b"b")
        assert await stream.__anext__() == b"A"

        sink, stream = (await nodes.aa.call_duplex(nodes.b.node_id, svc)).into_split()
        await sink.send(b"c")
        sink.close()
        await sink.aclose()
        assert await stream.__anext__() == b"C"  # the stream half goes on
        stream.close()
        with pytest.raises(StopAsyncIteration):
            await stream.__anext__()
        assert [c async for c in stream] == []
        assert await stream.aclose() is None

    with nodes.ab.serve_duplex(svc, upper_echo):
        run(main())


# ---- close racing a step ----

@pytest.mark.parametrize("kind", ["pull", "send"])
def test_a_close_racing_a_step_always_ends_the_call(nodes, kind):
    # Whichever comes first, the step or the close, the call must not stay
    # open on the server: every handler that started sees the cancel.
    svc = fresh()
    lock = threading.Lock()
    started, cancelled = [], []

    async def streaming(req, sink):
        sink.send(b"c")
        if req == b"last":
            return
        with lock:
            started.append(req)
        try:
            await asyncio.sleep(WAIT)
        except asyncio.CancelledError:
            with lock:
                cancelled.append(req)
            raise

    def upload(stream):
        with lock:
            started.append(stream.call_id)
        try:
            if list(stream) == [b"last"]:
                with lock:
                    started.remove(stream.call_id)
        except RpcCancelledError:
            with lock:
                cancelled.append(stream.call_id)
            raise
        return b""

    async def main():
        for i in range(100):
            if kind == "pull":
                call = await nodes.aa.call_streaming(nodes.b.node_id, svc, b"%d" % i)
                step = call.__anext__()
            else:
                call = await nodes.aa.call_client_stream(nodes.b.node_id, svc)
                step = call.send(b"x")
            if i % 2:
                await asyncio.sleep(0)
            call.close()
            try:
                await step
            except (StopAsyncIteration, RpcError):
                pass
        # A last call through the same service, once answered, shows that the
        # server has taken every request sent before it.
        if kind == "pull":
            assert await (await nodes.aa.call_streaming(nodes.b.node_id, svc, b"last")).__anext__() == b"c"
        else:
            last = await nodes.aa.call_client_stream(nodes.b.node_id, svc)
            await last.send(b"last")
            assert await last.finish() == b""

    serve = nodes.ab.serve_streaming(svc, streaming, handler_timeout_ms=0) if kind == "pull" else \
        nodes.ab.serve_client_stream(svc, upload, handler_timeout_ms=0)
    with serve:
        run(main())
        wait_until(lambda: len(cancelled) == len(started), "a closed call stayed open on the server")
    assert sorted(cancelled) == sorted(started)
