"""Unary RPC from Python between two processes, beside grpcio with the same
payloads in the same run: calls per second and the median latency, blocking
at concurrency 1 (`ZuraRpc`) and from asyncio at concurrency 64
(`AsyncZuraRpc`). Each figure is the median of three blocks; our blocks and
the peer's alternate.

Both servers run in child processes on 127.0.0.1 and echo the request: ours
a mesh node serving a plain handler, the peer a grpc.aio server with a
generic bytes-in, bytes-out handler (no generated code). The client runs in
this process. Run through `make bench` (pinned to two cores) or directly
with the built module on PYTHONPATH; without grpcio its rows are skipped."""

import asyncio
import json
import secrets
import statistics
import subprocess
import sys
import time

from zav._zav import AsyncZuraRpc, ZavZura, ZuraRpc

try:
    import grpc
    import grpc.aio
except ImportError:
    grpc = None

PAYLOADS = [64, 4096]
BLOCKING_CALLS = 2000
ASYNC_CONCURRENCY = 64
ASYNC_CALLS = 64 * 60
METHOD = "/bench.Echo/Echo"

OUR_SERVER = r"""
import json, sys
from zav._zav import ZavZura, ZuraRpc

psk, caller = sys.argv[1], int(sys.argv[2])
mesh = ZavZura("127.0.0.1:0", psk)
print(json.dumps({"addr": mesh.local_addr, "key": mesh.public_key, "id": mesh.node_id}), flush=True)
mesh.accept(caller)
mesh.start()
handle = ZuraRpc(mesh).serve("echo", lambda req: req, handler_timeout_ms=0)
print("serving", flush=True)
sys.stdin.read()
handle.close()
mesh.shutdown()
"""

PEER_SERVER = r"""
import asyncio, sys
import grpc, grpc.aio

METHOD = sys.argv[1]


async def echo(request, context):
    return request


class Echo(grpc.GenericRpcHandler):
    def service(self, details):
        if details.method == METHOD:
            return grpc.unary_unary_rpc_method_handler(echo)
        return None


async def main():
    server = grpc.aio.server()
    server.add_generic_rpc_handlers((Echo(),))
    port = server.add_insecure_port("127.0.0.1:0")
    await server.start()
    print(port, flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    await server.stop(None)


asyncio.run(main())
"""


def median3(values):
    return statistics.median(values)


def row(name, ours, peer_name, peer, unit, higher_is_better=True):
    if peer is None:
        print(f"{name:<40} ours {ours:>12,.1f} {unit:<7}")
    else:
        ratio = ours / peer if higher_is_better else peer / ours
        print(f"{name:<40} ours {ours:>12,.1f} {unit:<7} {peer_name:<14} {peer:>12,.1f} {unit:<7} "
              f"ratio {ratio:6.2f}")
    sys.stdout.flush()


class Block:
    """One timed block: calls per second and the median latency in µs."""

    def __init__(self, calls, seconds, latencies):
        self.rate = calls / seconds
        self.p50_us = statistics.median(latencies) * 1e6


def blocking_block(call, payload, calls):
    latencies = []
    start = time.perf_counter()
    for _ in range(calls):
        t0 = time.perf_counter()
        reply = call(payload)
        latencies.append(time.perf_counter() - t0)
    seconds = time.perf_counter() - start
    assert reply == payload
    return Block(calls, seconds, latencies)


async def async_block(call, payload, calls, concurrency):
    latencies = []
    per_worker = calls // concurrency

    async def worker():
        for _ in range(per_worker):
            t0 = time.perf_counter()
            reply = await call(payload)
            latencies.append(time.perf_counter() - t0)
            assert reply == payload

    start = time.perf_counter()
    await asyncio.gather(*(worker() for _ in range(concurrency)))
    return Block(per_worker * concurrency, time.perf_counter() - start, latencies)


class OurServer:
    def __init__(self):
        psk = secrets.token_hex(32)
        self.mesh = ZavZura("127.0.0.1:0", psk)
        self.proc = subprocess.Popen([sys.executable, "-c", OUR_SERVER, psk, str(self.mesh.node_id)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        info = json.loads(self.proc.stdout.readline())
        self.mesh.connect(info["addr"], info["key"], info["id"])
        assert self.proc.stdout.readline() == "serving\n"
        self.mesh.start()
        self.target = info["id"]
        self.rpc = ZuraRpc(self.mesh)
        self.arpc = AsyncZuraRpc(self.mesh)
        assert self.rpc.call(self.target, "echo", b"warm") == b"warm"

    def blocking(self, payload):
        return self.rpc.call(self.target, "echo", payload)

    def awaitable(self, payload):
        return self.arpc.call(self.target, "echo", payload)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(60)
        self.mesh.shutdown()


class PeerServer:
    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, "-c", PEER_SERVER, METHOD], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.address = f"127.0.0.1:{int(self.proc.stdout.readline())}"
        self.channel = grpc.insecure_channel(self.address)
        self.stub = self.channel.unary_unary(METHOD)
        assert self.stub(b"warm", wait_for_ready=True, timeout=30) == b"warm"

    def blocking(self, payload):
        return self.stub(payload)

    def close(self):
        self.channel.close()
        self.proc.stdin.close()
        self.proc.wait(60)


def bench_blocking(ours, peer):
    for size in PAYLOADS:
        payload = b"x" * size
        mine, theirs = [], []
        for _ in range(3):
            mine.append(blocking_block(ours.blocking, payload, BLOCKING_CALLS))
            if peer:
                theirs.append(blocking_block(peer.blocking, payload, BLOCKING_CALLS))
        report(f"blocking, concurrency 1, {size} B", mine, theirs)


def bench_async(ours, peer):
    async def main():
        channel = stub = None
        if peer:
            channel = grpc.aio.insecure_channel(peer.address)
            stub = channel.unary_unary(METHOD)
            assert await stub(b"warm", wait_for_ready=True, timeout=30) == b"warm"
        assert await ours.awaitable(b"warm") == b"warm"
        try:
            for size in PAYLOADS:
                payload = b"x" * size
                mine, theirs = [], []
                for _ in range(3):
                    mine.append(await async_block(ours.awaitable, payload, ASYNC_CALLS, ASYNC_CONCURRENCY))
                    if stub:
                        theirs.append(await async_block(stub, payload, ASYNC_CALLS, ASYNC_CONCURRENCY))
                report(f"asyncio, concurrency {ASYNC_CONCURRENCY}, {size} B", mine, theirs)
        finally:
            if channel:
                await channel.close()

    asyncio.run(main())


def report(name, mine, theirs):
    peer_rate = median3(b.rate for b in theirs) if theirs else None
    peer_p50 = median3(b.p50_us for b in theirs) if theirs else None
    row(f"{name}: calls/s", median3(b.rate for b in mine), "grpcio", peer_rate, "calls/s")
    row(f"{name}: p50", median3(b.p50_us for b in mine), "grpcio", peer_p50, "us", higher_is_better=False)


def main():
    print(f"unary RPC between two processes, python {sys.version.split()[0]}")
    if grpc is None:
        print("grpcio rows skipped: python3-grpcio is not installed")
    ours = OurServer()
    peer = PeerServer() if grpc is not None else None
    try:
        bench_blocking(ours, peer)
        bench_async(ours, peer)
    finally:
        if peer:
            peer.close()
        ours.close()


if __name__ == "__main__":
    main()
