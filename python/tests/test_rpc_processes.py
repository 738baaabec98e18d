"""ZuraRpc across two processes, and the interpreter lock under RPC load on
runtimes of two workers. Each child runs with a time-out, so a hang fails
the test instead of hanging the suite."""

import threading

import pytest

from test_rpc import server_error, server_process
from test_zura import STRESS_PRELUDE, run_stress_child
from zav._zav import Cancellable, RpcCancelledError, RpcServerError, RpcTimeoutError, ZuraRpc

SERVER = r"""
import json, sys, threading
from zav._zav import RpcAppError, RpcCancelledError, ZavZura, ZuraRpc

psk, caller = sys.argv[1], int(sys.argv[2])
mesh = ZavZura("127.0.0.2:0", psk)
print(json.dumps({"addr": mesh.local_addr, "key": mesh.public_key, "id": mesh.node_id}), flush=True)
mesh.accept(caller)
mesh.start()
rpc = ZuraRpc(mesh)
stuck = threading.Event()


def fail(req):
    raise RpcAppError(0x8000, b"\xff" + req)


def upload(stream):
    try:
        return b"+".join(stream)
    except RpcCancelledError:
        print("upload cancelled", flush=True)
        raise


def duplex(stream, sink):
    for chunk in stream:
        sink.send(chunk[::-1])


handles = [
    rpc.serve("echo", lambda req: b"echo:" + req),
    rpc.serve("fail", fail),
    rpc.serve("stuck", lambda req: stuck.wait(60) and b"", handler_timeout_ms=60_000),
    rpc.serve("slow", lambda req: stuck.wait(60) and b"", handler_timeout_ms=100),
    rpc.serve_streaming("count", lambda req, sink: [sink.send(b"%d" % i) for i in range(int(req))] and None),
    rpc.serve_client_stream("upload", upload),
    rpc.serve_duplex("reverse", duplex),
]
print("serving", flush=True)
sys.stdin.read()  # until the caller closes it
stuck.set()
for h in handles:
    h.close()
mesh.shutdown()
print("done", flush=True)
"""


@pytest.fixture(scope="module")
def remote():
    """A caller mesh here and a server in a child process."""
    with server_process(SERVER) as (mesh, server, child):
        yield ZuraRpc(mesh), server, child


def test_four_modes_across_processes(remote):
    rpc, server, _ = remote
    assert rpc.call(server, "echo", b"hi") == b"echo:hi"
    assert list(rpc.call_streaming(server, "count", b"3")) == [b"0", b"1", b"2"]
    up = rpc.call_client_stream(server, "upload", {"request_window_initial": 2})
    for part in (b"a", b"b", b"c"):
        up.send(part)
    assert up.finish() == b"a+b+c"
    sink, stream = rpc.call_duplex(server, "reverse").into_split()
    for part in (b"ab", b"cd"):
        sink.send(part)
    sink.finish()
    assert list(stream) == [b"ba", b"dc"]


def test_a_binary_app_error_body_arrives_as_text_with_replacements(remote):
    rpc, server, _ = remote
    with pytest.raises(RpcServerError) as info:
        rpc.call(server, "fail", b"\xfe")
    assert info.value.args == (server_error(0x8000, "\ufffd\ufffd"),)


def test_deadline_cancel_and_time_limit_across_processes(remote):
    rpc, server, _ = remote
    with pytest.raises(RpcTimeoutError):
        rpc.call(server, "stuck", b"", {"deadline_ms": 200})
    with pytest.raises(RpcServerError) as info:
        rpc.call(server, "slow", b"")
    assert info.value.args == (server_error(6, "Python handler did not respond within 100 ms"),)

    c = Cancellable()
    caught = []

    def call():
        try:
            rpc.call(server, "stuck", b"", {"cancel": c})
        except RpcCancelledError as e:
            caught.append(e)

    t = threading.Thread(target=call)
    t.start()
    t.join(0.3)  # the call is on its way; the cancel ends it wherever it is
    c.cancel()
    t.join(30)
    assert not t.is_alive() and len(caught) == 1


def test_a_cancelled_upload_is_an_error_for_the_remote_handler(remote):
    rpc, server, child = remote
    up = rpc.call_client_stream(server, "upload")
    up.send(b"partial")
    up.close()
    assert child.stdout.readline() == "upload cancelled\n"


STRESS = STRESS_PRELUDE + r"""
from zav._zav import RpcServerError, ZuraRpc

caller, server = ZavZura("127.0.0.1:0", PSK), ZavZura("127.0.0.2:0", PSK)
pair(caller, server)
caller.start()
server.start()
rc, rs = ZuraRpc(caller), ZuraRpc(server)

stop = threading.Event()
stuck = threading.Event()
counts = {"unary": 0, "stream": 0, "duplex": 0, "observed": 0, "timed_out": 0, "awaited": 0, "spun": 0}
lock = threading.Lock()


def bump(key):
    with lock:
        counts[key] += 1


def observed(event):
    bump("observed")


rc.set_observer(observed)


def echo(stream, sink):
    for chunk in stream:
        sink.send(chunk)


handles = [
    rs.serve("echo", lambda req: req),
    rs.serve("stuck", lambda req: stuck.wait(60) and b"", handler_timeout_ms=20),
    rs.serve_streaming("count", lambda req, sink: [sink.send(b"x") for _ in range(5)] and None),
    rs.serve_duplex("dup", echo),
]


def unary():
    while not stop.is_set():
        assert rc.call(server.node_id, "echo", b"u") == b"u"
        bump("unary")


def streaming():
    while not stop.is_set():
        assert len(list(rc.call_streaming(server.node_id, "count", b""))) == 5
        bump("stream")


def duplex():
    while not stop.is_set():
        call = rc.call_duplex(server.node_id, "dup")
        call.send(b"d")
        assert next(call) == b"d"
        call.finish_sending()
        assert list(call) == []
        bump("duplex")


def timing_out():
    # Each of these leaves a handler thread stuck until the end of the run;
    # they stay well below the handler pool's cap, which the other
    # services' handlers share.
    for _ in range(30):
        if stop.is_set():
            break
        try:
            rc.call(server.node_id, "stuck", b"")
        except RpcServerError:
            bump("timed_out")


def awaiting():
    # Awaitable completions come back through the shared runtime's blocking
    # pool: stuck handlers must not hold them up.
    async def main():
        while not stop.is_set():
            assert await _zav._testing.sleep_then(1, b"a") == b"a"
            bump("awaited")

    asyncio.run(main())


def spinning():
    while not stop.is_set():
        bump("spun")
        time.sleep(0.0005)


workers = [threading.Thread(target=f, daemon=True)
           for f in (unary, unary, streaming, duplex, timing_out, timing_out, awaiting, spinning)]
for w in workers:
    w.start()
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    with lock:
        if counts["unary"] >= 200 and counts["stream"] >= 50 and counts["duplex"] >= 50 and \
                counts["timed_out"] >= 40 and counts["observed"] >= 100 and counts["awaited"] >= 100:
            break
    time.sleep(0.05)
stop.set()
for w in workers:
    w.join(30)
    assert not w.is_alive()
stuck.set()
for h in handles:
    h.close()
caller.shutdown()
server.shutdown()
assert all(v > 0 for v in counts.values()), counts
print("ok", counts, flush=True)
"""


def test_calls_handlers_and_observer_share_the_interpreter_on_two_workers():
    run_stress_child(STRESS, 180)
