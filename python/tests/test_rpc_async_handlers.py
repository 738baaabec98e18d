"""`async def` handlers served through AsyncZuraRpc run on the asyncio
dispatcher, in the four modes, with their time limits and the caller's
cancel."""

import asyncio
import threading

import pytest

from test_rpc import WAIT, Nodes, fresh, in_thread, server_error, started_nodes
from zav._zav import AsyncZuraRpc, Cancellable, RpcAppError, RpcCancelledError, RpcError, RpcServerError

MODES = {"unary": "serve", "streaming": "serve_streaming", "client_stream": "serve_client_stream",
         "duplex": "serve_duplex"}


@pytest.fixture(scope="module")
def nodes():
    n = Nodes(started_nodes(2))
    n.sb = AsyncZuraRpc(n.b)
    yield n
    n.shutdown()


def serve(nodes, mode, service, handler, handler_timeout_ms=None):
    return getattr(nodes.sb, MODES[mode])(service, handler, handler_timeout_ms)


def test_an_async_unary_handler_runs_on_the_dispatcher(nodes):
    svc = fresh()
    loops = []

    async def echo(req):
        loops.append(threading.current_thread().name)
        await asyncio.sleep(0)
        return b"a:" + req

    with serve(nodes, "unary", svc, echo):
        assert nodes.ra.call(nodes.b.node_id, svc, b"x") == b"a:x"
    assert loops and loops[0] != threading.current_thread().name


async def _none(req):
    return None


async def _app_error(req):
    raise RpcAppError(0x8000, b"\xff")


async def _boom(req):
    raise ValueError("boom")


async def _two_params(req, other):
    return b""


@pytest.mark.parametrize("handler, message", [
    (_none, server_error(6, "Python handler must return bytes: TypeError: ")),
    (_app_error, server_error(0x8000, "\ufffd")),
    (_boom, server_error(6, "Python async handler raised: ValueError: boom")),
    (_two_params, server_error(6, "Python handler raised: TypeError: ")),
])
def test_async_unary_outcomes(nodes, handler, message):
    svc = fresh()
    with serve(nodes, "unary", svc, handler):
        with pytest.raises(RpcServerError) as info:
            nodes.ra.call(nodes.b.node_id, svc, b"")
    assert str(info.value).startswith(message), str(info.value)


@pytest.mark.filterwarnings("ignore:coroutine '_none' was never awaited")
def test_a_plain_function_returning_a_coroutine_is_served_as_blocking(nodes):
    svc = fresh()

    def not_async(req):
        return _none(req)

    with serve(nodes, "unary", svc, not_async):
        with pytest.raises(RpcServerError, match="Python handler must return bytes: TypeError: "):
            nodes.ra.call(nodes.b.node_id, svc, b"")


def test_a_coroutine_past_its_limit_is_cancelled(nodes):
    svc = fresh()
    cancelled = threading.Event()

    async def slow(req):
        try:
            await asyncio.sleep(WAIT)
        except asyncio.CancelledError:
            cancelled.set()
            raise
        return b""

    with serve(nodes, "unary", svc, slow, handler_timeout_ms=100):
        with pytest.raises(RpcServerError) as info:
            nodes.ra.call(nodes.b.node_id, svc, b"")
        assert info.value.args == (server_error(6, "Python async handler did not respond within 100 ms"),)
        assert cancelled.wait(WAIT)


def test_a_callers_cancel_cancels_the_coroutine(nodes):
    svc = fresh()
    started, cancelled = threading.Event(), threading.Event()

    async def waits(req):
        started.set()
        try:
            await asyncio.sleep(WAIT)
        except asyncio.CancelledError:
            cancelled.set()
            raise
        return b""

    c = Cancellable()
    with serve(nodes, "unary", svc, waits, handler_timeout_ms=0):
        call = in_thread(nodes.ra.call, nodes.b.node_id, svc, b"", {"cancel": c})
        assert started.wait(WAIT)
        c.cancel()
        with pytest.raises(RpcCancelledError):
            call.join()
        assert cancelled.wait(WAIT)


def test_async_streaming_client_streaming_and_duplex(nodes):
    stream_svc, upload_svc, duplex_svc = fresh(), fresh(), fresh()

    async def chunks(req, sink):
        for i in range(3):
            assert sink.send(b"%d" % i)
            await asyncio.sleep(0)
        return "ignored"

    async def upload(stream):
        parts = []
        while (chunk := await asyncio.to_thread(next, stream, None)) is not None:
            parts.append(chunk)
        return b"+".join(parts)

    async def reverse(stream, sink):
        while (chunk := await asyncio.to_thread(next, stream, None)) is not None:
            sink.send(chunk[::-1])

    with serve(nodes, "streaming", stream_svc, chunks), serve(nodes, "client_stream", upload_svc, upload), \
            serve(nodes, "duplex", duplex_svc, reverse):
        assert list(nodes.ra.call_streaming(nodes.b.node_id, stream_svc, b"")) == [b"0", b"1", b"2"]
        up = nodes.ra.call_client_stream(nodes.b.node_id, upload_svc)
        for part in (b"a", b"b"):
            up.send(part)
        assert up.finish() == b"a+b"
        call = nodes.ra.call_duplex(nodes.b.node_id, duplex_svc)
        call.send(b"ab")
        assert next(call) == b"ba"
        call.finish_sending()
        assert list(call) == []


def test_a_send_after_finish_sending_cancels_the_duplex_call_on_the_server(nodes):
    svc = fresh()
    started, cancelled = threading.Event(), threading.Event()

    async def waits(stream, sink):
        started.set()
        try:
            await asyncio.sleep(WAIT)
        except asyncio.CancelledError:
            cancelled.set()
            raise

    with serve(nodes, "duplex", svc, waits, handler_timeout_ms=0):
        call = nodes.ra.call_duplex(nodes.b.node_id, svc)
        call.send(b"x")
        assert started.wait(WAIT)
        call.finish_sending()
        with pytest.raises(RpcError, match=r"send\(\) called after finish_sending\(\)"):
            call.send(b"late")
        # The failed send let the call go, while this test still holds it.
        assert cancelled.wait(WAIT), "the server never got the CANCEL"
        with pytest.raises(RpcError, match="^duplex call already closed$"):
            next(call)


@pytest.mark.parametrize("mode, handler, message", [
    ("streaming", lambda: _raises_streaming, "Python async streaming handler raised: KeyError: 'k'"),
    ("client_stream", lambda: _returns_text, "Python async client-streaming handler must return bytes: TypeError: "),
    ("duplex", lambda: _raises_duplex, "Python async duplex handler raised: KeyError: 'k'"),
])
def test_async_streaming_failures_name_their_mode(nodes, mode, handler, message):
    svc = fresh()
    with serve(nodes, mode, svc, handler()):
        with pytest.raises(RpcServerError) as info:
            if mode == "streaming":
                list(nodes.ra.call_streaming(nodes.b.node_id, svc, b""))
            elif mode == "client_stream":
                nodes.ra.call_client_stream(nodes.b.node_id, svc).finish()
            else:
                call = nodes.ra.call_duplex(nodes.b.node_id, svc)
                call.finish_sending()
                list(call)
    assert str(info.value).startswith(server_error(6, message)), str(info.value)


async def _raises_streaming(req, sink):
    raise KeyError("k")


async def _returns_text(stream):
    return "text"


async def _raises_duplex(stream, sink):
    raise KeyError("k")
