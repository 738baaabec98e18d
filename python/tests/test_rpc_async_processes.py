"""AsyncZuraRpc across two processes, and the interpreter lock under mixed
awaitable and blocking RPC load on runtimes of two workers. Each child runs
with a time-out, so a hang fails the test instead of hanging the suite."""

import asyncio
import queue
import threading

import pytest

from test_rpc import WAIT, server_error, server_process
from test_zura import STRESS_PRELUDE, run_stress_child
from zav._zav import AsyncZuraRpc, RpcServerError, RpcTimeoutError

SERVER = r"""
import asyncio, json, sys
from zav._zav import AsyncZuraRpc, RpcAppError, RpcCancelledError, ZavZura

psk, caller = sys.argv[1], int(sys.argv[2])
mesh = ZavZura("127.0.0.2:0", psk)
print(json.dumps({"addr": mesh.local_addr, "key": mesh.public_key, "id": mesh.node_id}), flush=True)
mesh.accept(caller)
mesh.start()
rpc = AsyncZuraRpc(mesh)


async def echo(req):
    await asyncio.sleep(0)
    return b"echo:" + req


async def fail(req):
    raise RpcAppError(0x8000, b"\xff" + req)


async def stuck(req):
    try:
        await asyncio.sleep(60)
    except asyncio.CancelledError:
        print("stuck cancelled:", req.decode(), flush=True)
        raise
    return b""


async def count(req, sink):
    for i in range(int(req)):
        sink.send(b"%d" % i)
        await asyncio.sleep(0)


async def upload(stream):
    # The caller's cancel reaches the coroutine (cancelled where it waits) or
    # the stream (RpcCancelledError), never as the end of the upload.
    try:
        return b"+".join(await asyncio.to_thread(list, stream))
    except (RpcCancelledError, asyncio.CancelledError):
        print("upload cancelled", flush=True)
        raise


async def reverse(stream, sink):
    while (chunk := await asyncio.to_thread(next, stream, None)) is not None:
        sink.send(chunk[::-1])


handles = [
    rpc.serve("echo", echo),
    rpc.serve("fail", fail),
    rpc.serve("stuck", stuck, handler_timeout_ms=0),
    rpc.serve("slow", stuck, handler_timeout_ms=100),
    rpc.serve_streaming("count", count),
    rpc.serve_client_stream("upload", upload),
    rpc.serve_duplex("reverse", reverse),
]
print("serving", flush=True)
sys.stdin.read()  # until the caller closes it
for h in handles:
    h.close()
mesh.shutdown()
print("done", flush=True)
"""


@pytest.fixture(scope="module")
def remote():
    """A caller mesh here and a server in a child process, whose output
    lines arrive on a queue."""
    with server_process(SERVER) as (mesh, server, child):
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(line) for line in child.stdout], daemon=True).start()
        yield AsyncZuraRpc(mesh), server, lines


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, WAIT))


async def child_said(lines, line):
    """Until the child prints `line` (other handlers print too)."""
    while (got := await asyncio.to_thread(lines.get, timeout=WAIT)) != line + "\n":
        pass


def test_four_modes_across_processes(remote):
    rpc, server, _ = remote

    async def main():
        assert await rpc.call(server, "echo", b"hi") == b"echo:hi"
        assert [c async for c in await rpc.call_streaming(server, "count", b"3")] == [b"0", b"1", b"2"]
        up = await rpc.call_client_stream(server, "upload", {"request_window_initial": 2})
        for part in (b"a", b"b", b"c"):
            await up.send(part)
        assert await up.finish() == b"a+b+c"
        sink, stream = (await rpc.call_duplex(server, "reverse")).into_split()

        async def send():
            for part in (b"ab", b"cd"):
                await sink.send(part)
            await sink.finish()

        sending = asyncio.ensure_future(send())
        assert [c async for c in stream] == [b"ba", b"dc"]
        await sending
        replies = await asyncio.gather(*(rpc.call(server, "echo", b"%d" % i) for i in range(64)))
        assert replies == [b"echo:%d" % i for i in range(64)]

    run(main())


def test_a_binary_app_error_body_and_the_limits_across_processes(remote):
    rpc, server, _ = remote

    async def main():
        with pytest.raises(RpcServerError) as info:
            await rpc.call(server, "fail", b"\xfe")
        assert info.value.args == (server_error(0x8000, "\ufffd\ufffd"),)
        with pytest.raises(RpcServerError) as info:
            await rpc.call(server, "slow", b"")
        assert info.value.args == (server_error(6, "Python async handler did not respond within 100 ms"),)
        with pytest.raises(RpcTimeoutError):
            await rpc.call(server, "stuck", b"", {"deadline_ms": 200})

    run(main())


def test_a_cancel_from_asyncio_reaches_the_remote_handler(remote):
    rpc, server, lines = remote

    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(rpc.call(server, "stuck", b"wait_for"), 0.5)
        await child_said(lines, "stuck cancelled: wait_for")

    run(main())


def test_an_abandoned_upload_is_an_error_for_the_remote_handler(remote):
    rpc, server, lines = remote

    async def main():
        up = await rpc.call_client_stream(server, "upload")
        await up.send(b"partial")
        await up.aclose()
        await child_said(lines, "upload cancelled")

    run(main())


STRESS = STRESS_PRELUDE + r"""
from zav._zav import AsyncZuraRpc, RpcServerError, ZuraRpc

caller, server = ZavZura("127.0.0.1:0", PSK), ZavZura("127.0.0.2:0", PSK)
pair(caller, server)
caller.start()
server.start()
ac, rc, srv = AsyncZuraRpc(caller), ZuraRpc(caller), AsyncZuraRpc(server)

stop = threading.Event()
counts = {"async_unary": 0, "blocking_unary": 0, "stream": 0, "duplex": 0, "cancelled": 0, "spun": 0}
lock = threading.Lock()


def bump(key, n=1):
    with lock:
        counts[key] += n


async def echo(req):
    await asyncio.sleep(0)
    return req


async def count(req, sink):
    for _ in range(5):
        sink.send(b"x")


async def stuck(req):
    await asyncio.sleep(60)
    return b""


def reverse(stream, sink):
    for chunk in stream:
        sink.send(chunk[::-1])


handles = [srv.serve("echo", echo), srv.serve("plain", lambda req: req), srv.serve_streaming("count", count),
           srv.serve("stuck", stuck, handler_timeout_ms=0), srv.serve_duplex("dup", reverse)]
sid = server.node_id


async def unary_wave():
    while not stop.is_set():
        replies = await asyncio.gather(*(ac.call(sid, "echo", b"%d" % i) for i in range(64)))
        assert replies == [b"%d" % i for i in range(64)]
        bump("async_unary", 64)


async def streams():
    while not stop.is_set():
        assert [c async for c in await ac.call_streaming(sid, "count", b"")] == [b"x"] * 5
        bump("stream")


async def duplexes():
    while not stop.is_set():
        sink, stream = (await ac.call_duplex(sid, "dup")).into_split()
        await sink.send(b"ab")
        assert await stream.__anext__() == b"ba"
        await sink.finish()
        assert [c async for c in stream] == []
        bump("duplex")


async def cancelling():
    while not stop.is_set():
        try:
            await asyncio.wait_for(ac.call(sid, "stuck", b""), 0.01)
        except asyncio.TimeoutError:
            bump("cancelled")


def loop_thread():
    async def main():
        await asyncio.gather(unary_wave(), streams(), duplexes(), cancelling())

    asyncio.run(main())


def blocking():
    while not stop.is_set():
        assert rc.call(sid, "plain", b"b") == b"b"
        bump("blocking_unary")


def spinning():
    while not stop.is_set():
        bump("spun")
        time.sleep(0.0005)


# One call to each service first: a burst of first calls before the server
# has pinned this node's identity trips its membership rate limit.
async def warm():
    for svc in ("echo", "plain"):
        assert await ac.call(sid, svc, b"w") == b"w"
    try:
        await asyncio.wait_for(ac.call(sid, "stuck", b""), 0.5)
    except asyncio.TimeoutError:
        pass
    assert [c async for c in await ac.call_streaming(sid, "count", b"")] == [b"x"] * 5
    call = await ac.call_duplex(sid, "dup")
    await call.finish_sending()
    assert [c async for c in call] == []


asyncio.run(warm())
workers = [threading.Thread(target=f, daemon=True) for f in (loop_thread, loop_thread, blocking, spinning)]
for w in workers:
    w.start()
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    with lock:
        if counts["async_unary"] >= 2000 and counts["blocking_unary"] >= 100 and counts["stream"] >= 50 and \
                counts["duplex"] >= 50 and counts["cancelled"] >= 50:
            break
    time.sleep(0.05)
stop.set()
for w in workers:
    w.join(30)
    assert not w.is_alive()
for h in handles:
    h.close()
caller.shutdown()
server.shutdown()
assert all(v > 0 for v in counts.values()), counts
print("ok", counts, flush=True)
"""


def test_awaitable_and_blocking_calls_share_the_interpreter_on_two_workers():
    run_stress_child(STRESS, 180)
