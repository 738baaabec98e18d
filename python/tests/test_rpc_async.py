"""AsyncZuraRpc: construction, the awaitable unary calls, their options and
cancellation from asyncio, and the serve methods, against real nodes on
127.0.0.1 in this process.

The helpers at the top are shared by the other test_rpc_async_* files."""

import asyncio
import threading

import pytest

import zav
from test_rpc import WAIT, Gate, Nodes, fresh, server_error, started_nodes, wait_until
from test_zura import PSK
from zav._zav import (
    AsyncZavZura,
    AsyncZuraRpc,
    Cancellable,
    RpcAppError,
    RpcError,
    RpcNoRouteError,
    RpcServerError,
    RpcTimeoutError,
    ServeHandle,
    ZavZura,
)


class AsyncNodes(Nodes):
    """`Nodes` with an AsyncZuraRpc on each side as well: `aa`, `ab`."""

    def __init__(self, meshes):
        super().__init__(meshes)
        self.aa, self.ab = AsyncZuraRpc(self.a), AsyncZuraRpc(self.b)


@pytest.fixture(scope="module")
def nodes():
    n = AsyncNodes(started_nodes(2))
    yield n
    n.shutdown()


def run(coro):
    """Runs `coro` on a fresh loop, bounded so that a hang fails the test."""
    return asyncio.run(asyncio.wait_for(coro, WAIT))


def run_call(method, *args):
    """Awaits `method(*args)`, made inside a running loop as it must be."""
    async def main():
        return await method(*args)

    return run(main())


class Seen:
    """What an `async def` handler saw: calls, and whether its coroutine was
    cancelled (the server's side of a caller's CANCEL). Thread-safe; the
    handlers run on the dispatcher thread."""

    def __init__(self):
        self.calls = 0
        self.entered = threading.Event()
        self.cancelled = threading.Event()
        self._lock = threading.Lock()

    def enter(self):
        with self._lock:
            self.calls += 1
        self.entered.set()

    async def hold(self):
        """Waits until cancelled (or the test's bound)."""
        try:
            await asyncio.sleep(WAIT)
        except asyncio.CancelledError:
            self.cancelled.set()
            raise


def outbound_calls(rpc_mesh_rpc, svc):
    rows = [m for m in rpc_mesh_rpc.metrics_snapshot().services if m.service == svc]
    return rows[0].calls_total if rows else 0


# ---- construction ----

def test_construction_takes_only_a_running_zavzura():
    mesh = ZavZura("127.0.0.1:0", PSK)
    for wrong in (42, AsyncZavZura(mesh)):
        with pytest.raises(TypeError) as info:
            AsyncZuraRpc(wrong)
        assert info.value.__notes__ == ["while processing 'zura'"]
    kept = AsyncZuraRpc(zura=mesh)
    mesh.shutdown()
    with pytest.raises(RuntimeError, match="^ZuraNode has been shut down$"):
        AsyncZuraRpc(mesh)
    # Built before the shutdown, it keeps its node: no shutdown error on calls.
    assert kept.find_service_nodes("anything") == []

    async def call():
        with pytest.raises(RpcError):
            await kept.call(1, "svc", b"", {"deadline_ms": 500})

    run(call())


def test_the_class_shape():
    assert AsyncZuraRpc.__doc__.split("\n", 1)[0] == "AsyncZuraRpc(zura)"
    assert AsyncZuraRpc.call.__text_signature__ == "($self, target_node_id, service, request, opts=None)"
    assert AsyncZuraRpc.serve.__text_signature__ == "($self, service, handler, handler_timeout_ms=None)"
    for name in ("AsyncRpcStream", "AsyncClientStreamCall", "AsyncDuplexCall", "AsyncDuplexSink",
                 "AsyncDuplexStream"):
        cls = getattr(zav, name)
        assert cls.__doc__ is None
        with pytest.raises(TypeError):
            cls()


# ---- unary calls ----

def test_unary_round_trips(nodes):
    svc = fresh("echo")

    async def echo(req):
        return b"re:" + req

    async def main():
        assert await nodes.aa.call(nodes.b.node_id, svc, b"hi") == b"re:hi"
        assert await nodes.aa.call(target_node_id=nodes.b.node_id, service=svc, request=b"", opts={}) == b"re:"
        wait_until(lambda: nodes.aa.find_service_nodes(svc) == [nodes.b.node_id], "the service was not announced")
        assert await nodes.aa.call_service(svc, b"s") == b"re:s"
        replies = await asyncio.gather(*(nodes.aa.call(nodes.b.node_id, svc, b"%d" % i) for i in range(64)))
        assert replies == [b"re:%d" % i for i in range(64)]

    with nodes.ab.serve(svc, echo):
        run(main())


def test_a_plain_handler_and_the_blocking_twin_share_the_services(nodes):
    svc = fresh()
    with nodes.ab.serve(svc, lambda req: req[::-1]) as handle:
        assert isinstance(handle, ServeHandle)
        assert run_call(nodes.aa.call, nodes.b.node_id, svc, b"ab") == b"ba"
        # One node, one set of services, whichever class registered them.
        with pytest.raises(RpcError) as info:
            nodes.rb.serve(svc, lambda req: req)
        assert info.value.args == (f"serve failed: already serving service `{svc}` on this node",)
    with nodes.rb.serve(svc, lambda req: b"blocking"):
        with pytest.raises(RpcError, match=f"^serve failed: already serving service `{svc}` on this node$"):
            nodes.ab.serve_duplex(svc, lambda stream, sink: None)
        assert run_call(nodes.aa.call, nodes.b.node_id, svc, b"") == b"blocking"


def test_a_burst_of_first_calls_from_a_caller_the_server_does_not_know_yet():
    """The server refuses a caller it knows no announcement of and throttles
    repeated refusals: the calls must share one reply subscription rather
    than each ask for it."""
    fresh_pair = AsyncNodes(started_nodes(2))
    try:
        svc = fresh()

        async def main():
            calls = [fresh_pair.aa.call(fresh_pair.b.node_id, svc, b"%d" % i) for i in range(64)]
            return await asyncio.gather(*calls, return_exceptions=True)

        with fresh_pair.rb.serve(svc, lambda body: body):
            got = run(main())
        assert got == [b"%d" % i for i in range(64)]
    finally:
        fresh_pair.shutdown()


def test_an_unawaited_call_still_reaches_the_server(nodes):
    svc = fresh()
    seen = Seen()

    async def handler(req):
        seen.enter()
        return req

    async def main():
        nodes.aa.call(nodes.b.node_id, svc, b"fire")  # never awaited, no reference kept
        assert await asyncio.to_thread(seen.entered.wait, WAIT)

    with nodes.ab.serve(svc, handler):
        run(main())


def test_without_a_running_loop_nothing_is_started(nodes):
    svc = fresh()
    seen = Seen()

    async def handler(req):
        seen.enter()
        return req

    with nodes.ab.serve(svc, handler):
        for call in (lambda: nodes.aa.call(nodes.b.node_id, svc, b""), lambda: nodes.aa.call_service(svc, b""),
                     lambda: nodes.aa.call_streaming(nodes.b.node_id, svc, b""),
                     lambda: nodes.aa.call_client_stream(nodes.b.node_id, svc),
                     lambda: nodes.aa.call_duplex(nodes.b.node_id, svc)):
            with pytest.raises(RuntimeError, match="no running event loop"):
                call()
        assert outbound_calls(nodes.ra, svc) == 0
        assert run_call(nodes.aa.call, nodes.b.node_id, svc, b"later") == b"later"
        assert seen.calls == 1


@pytest.mark.parametrize("args, error", [
    ((-1, "s", b""), OverflowError),
    ((2**64, "s", b""), OverflowError),
    (("1", "s", b""), TypeError),
    ((1, b"s", b""), TypeError),
    ((1, "s", bytearray(b"x")), TypeError),
    ((1, "s", memoryview(b"x")), TypeError),
    ((1, "s", "text"), TypeError),
    ((1, "s", b"", []), TypeError),
    ((1, "s", b"", {"deadline_ms": None}), TypeError),
])
def test_arguments_are_converted_before_the_loop_is_looked_for(args, error, nodes):
    # No loop runs here: the conversion error comes first.
    with pytest.raises(error):
        nodes.aa.call(*args)


@pytest.mark.parametrize("opts, message", [
    ({"deadline_ms": None}, "deadline_ms must be int: TypeError: "),
    ({"deadline_ms": -1}, "deadline_ms must be int: OverflowError: "),
    ({"stream_window": -1}, "stream_window must be int: OverflowError: "),
    ({"request_window_initial": "1"}, "request_window_initial must be int: TypeError: "),
    ({"request_headers": [("x-a", b"1", b"2")]}, "request_headers must be List[Tuple[str, bytes]]: "),
])
def test_invalid_options_are_refused_with_their_key(nodes, opts, message):
    async def main():
        with pytest.raises(TypeError) as info:
            nodes.aa.call(nodes.b.node_id, "unserved", b"", opts)
        assert str(info.value).startswith(message), str(info.value)

    run(main())


def test_options_the_async_calls_accept_or_ignore(nodes):
    svc = fresh()

    class Opts(dict):
        pass

    async def main():
        for opts in ({"cancel": Cancellable(), "cancel_token": 5}, {"cancel": 42}, {"cancel_token": 0},
                     {"stream_window_initial": 8, "stream_window": "x"}, Opts(deadline_ms=10_000),
                     {"request_headers": [("x-a", b"1")]}, {"deadline_ms": 2**64 - 1}):
            assert await nodes.aa.call(nodes.b.node_id, svc, b"p", opts) == b"p"

    with nodes.ab.serve(svc, lambda req: req):
        run(main())


def test_failures_raise_the_mapped_exceptions(nodes):
    stuck, failing = fresh(), fresh()
    gate = Gate()

    async def app_error(req):
        raise RpcAppError(0x8000, b"\xff" + req)

    async def main():
        with pytest.raises(RpcTimeoutError, match=r"^zrpc:timeout: elapsed_ms=\d+$"):
            await nodes.aa.call(nodes.b.node_id, stuck, b"", {"deadline_ms": 200})
        with pytest.raises(RpcTimeoutError):
            await nodes.aa.call(nodes.b.node_id, stuck, b"", {"deadline_ms": 0})
        with pytest.raises(RpcServerError) as info:
            await nodes.aa.call(nodes.b.node_id, failing, b"\xfe")
        assert info.value.args == (server_error(0x8000, "\ufffd\ufffd"),)
        with pytest.raises(RpcNoRouteError, match=r"^zrpc:no_route: target=0x0 reason=."):
            await nodes.aa.call_service("nobody-serves-this", b"")

    with nodes.ab.serve(stuck, lambda req: gate.hold() or b""), nodes.ab.serve(failing, app_error):
        try:
            run(main())
        finally:
            gate.opened.set()


def test_an_async_handler_past_its_limit(nodes):
    svc = fresh()
    seen = Seen()

    async def slow(req):
        await seen.hold()
        return b""

    with nodes.ab.serve(svc, slow, handler_timeout_ms=100):
        with pytest.raises(RpcServerError) as info:
            run_call(nodes.aa.call, nodes.b.node_id, svc, b"")
        assert info.value.args == (server_error(6, "Python async handler did not respond within 100 ms"),)
        assert seen.cancelled.wait(WAIT)


# ---- cancellation from asyncio ----

def test_a_timeout_around_a_call_cancels_it_on_the_server(nodes):
    svc = fresh()
    seen = Seen()

    async def handler(req):
        seen.enter()
        await seen.hold()
        return b""

    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(nodes.aa.call(nodes.b.node_id, svc, b""), 0.5)
        assert await asyncio.to_thread(seen.cancelled.wait, WAIT)

    with nodes.ab.serve(svc, handler, handler_timeout_ms=0):
        run(main())
    assert seen.calls == 1


def test_cancelling_one_call_leaves_the_next_one_alone(nodes):
    svc = fresh()
    first = Seen()

    async def handler(req):
        if req == b"first":
            first.enter()
            await first.hold()
        return req

    async def main():
        doomed = nodes.aa.call(nodes.b.node_id, svc, b"first")
        other = nodes.aa.call(nodes.b.node_id, svc, b"second")
        assert await asyncio.to_thread(first.entered.wait, WAIT)
        doomed.cancel()
        with pytest.raises(asyncio.CancelledError):
            await doomed
        assert await other == b"second"
        assert await asyncio.to_thread(first.cancelled.wait, WAIT)

    with nodes.ab.serve(svc, handler, handler_timeout_ms=0):
        run(main())


# ---- serve ----

def test_serve_argument_checks(nodes):
    svc = fresh()
    with pytest.raises(OverflowError):
        nodes.ab.serve(svc, lambda req: req, handler_timeout_ms=-1)
    with pytest.raises(TypeError) as info:
        nodes.ab.serve(svc, lambda req: req, handler_timeout_ms="5")
    assert info.value.__notes__ == ["while processing 'handler_timeout_ms'"]
    with pytest.raises(TypeError):
        nodes.ab.serve(b"svc", lambda req: req)
    with pytest.raises(RpcError, match="^serve failed: invalid service name: "):
        nodes.ab.serve_streaming("Upper", lambda req, sink: None)
    with nodes.ab.serve(svc, lambda req: req):  # nothing was registered before
        pass


def test_a_non_callable_handler_registers_and_every_call_fails(nodes):
    svc = fresh()
    with nodes.ab.serve(svc, 42):
        with pytest.raises(RpcServerError, match="Python handler raised: TypeError: 'int' object is not callable"):
            run_call(nodes.aa.call, nodes.b.node_id, svc, b"")


def test_a_collected_handle_withdraws_the_service(nodes):
    svc = fresh()
    handle = nodes.ab.serve(svc, lambda req: req)
    assert run_call(nodes.aa.call, nodes.b.node_id, svc, b"on") == b"on"
    del handle
    with nodes.ab.serve(svc, lambda req: b"again"):  # the name is free again
        assert run_call(nodes.aa.call, nodes.b.node_id, svc, b"") == b"again"


# ---- the README's example ----

def test_the_readme_async_rpc_example_type_checks_against_the_stubs(tmp_path):
    from test_readme import blocks, strict_type_check

    (code,) = [c for _, c in blocks() if "AsyncZuraRpc(" in c]
    strict_type_check(code, tmp_path)
