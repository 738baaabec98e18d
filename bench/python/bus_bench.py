"""The event bus from Python, each path beside the peer a user would
otherwise reach for, measured in the same run: every figure is the median of
three runs, printed with its peer and the ratio.

Run through `make bench` (pinned to two cores) or directly with the built
module on PYTHONPATH. A section that needs redis-server starts its own on a
free loopback port and stops it afterwards."""

import collections
import json
import os
import queue
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from zav._zav import Zav, generate_zav_keypair

EVENTS = [json.dumps({"seq": i, "kind": "bench", "user": f"u{i % 97}"}) for i in range(1000)]


def median3(run):
    return statistics.median(run() for _ in range(3))


def row(name, ours, peer_name, peer, unit, higher_is_better=True):
    ratio = ours / peer if higher_is_better else peer / ours
    print(f"{name:<44} ours {ours:>12,.1f} {unit:<8} {peer_name:<28} {peer:>12,.1f} {unit:<8} ratio {ratio:6.2f}")
    sys.stdout.flush()


def rate(calls, items_per_call, fn, arg):
    """Calls of one bound method, the loop as bare as Python allows."""
    start = time.perf_counter()
    for _ in range(calls):
        fn(arg)
    return calls * items_per_call / (time.perf_counter() - start)


# ---- ingest on the no-op backend ----

def bench_ingest():
    bus = Zav(num_shards=4, ring_buffer_capacity=1 << 16, backpressure_mode="drop_oldest")
    try:
        text = EVENTS[7]
        ours = median3(lambda: rate(500_000, 1, bus.ingest_raw, text))
        q = queue.SimpleQueue()

        def put_and_empty():
            r = rate(500_000, 1, q.put, text)
            while not q.empty():
                q.get_nowait()
            return r

        row("ingest_raw (no-op backend)", ours, "queue.SimpleQueue.put", median3(put_and_empty), "ev/s")

        ours = median3(lambda: rate(500, 1000, bus.ingest_raw_batch, EVENTS))
        d = collections.deque(maxlen=1 << 16)
        row("ingest_raw_batch(1000) (no-op backend)", ours, "deque.extend",
            median3(lambda: rate(500, 1000, d.extend, EVENTS)), "ev/s")
    finally:
        bus.shutdown()


# ---- an idle bus ----

def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def cores_over(seconds):
    c0, t0 = cpu_seconds(), time.monotonic()
    time.sleep(seconds)
    return (cpu_seconds() - c0) / (time.monotonic() - t0)


def bench_idle():
    for shards in (4, 16):
        bus = Zav(num_shards=shards)
        try:
            time.sleep(0.2)
            ours = median3(lambda: cores_over(1.0))
        finally:
            bus.shutdown()
        peer = median3(lambda: cores_over(1.0))
        # Cores used: lower is better; the peer is the process doing nothing.
        print(f"{'idle Zav(num_shards=' + str(shards) + ')':<44} ours {ours:>12.3f} cores    "
              f"{'time.sleep alone':<28} {peer:>12.3f} cores    goal <= 0.05 with 4 shards")
        sys.stdout.flush()


# ---- Redis ----

class RedisServer:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="zav-pybench-")
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        self.port = s.getsockname()[1]
        s.close()
        self.proc = subprocess.Popen(
            ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
             "--dir", self.dir], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.02)
        raise RuntimeError("redis-server did not start")

    @property
    def url(self):
        return f"redis://127.0.0.1:{self.port}"

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)
        shutil.rmtree(self.dir, ignore_errors=True)


def switches():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_nvcsw + r.ru_nivcsw


def bench_redis():
    try:
        import redis
    except ImportError:
        print("redis section skipped: redis-py is not installed (Debian python3-redis)")
        return
    if shutil.which("redis-server") is None:
        print("redis section skipped: redis-server is not installed")
        return
    server = RedisServer()
    try:
        client = redis.Redis(host="127.0.0.1", port=server.port)
        bus = Zav(num_shards=4, redis_url=server.url, redis_prefix="pb")
        try:
            calls = 2000

            def empty_poll():
                start = time.perf_counter()
                for _ in range(calls):
                    bus.poll(100)
                return (time.perf_counter() - start) / calls * 1e6

            def empty_xread():
                streams = {f"pb:shard:{i}": "0-0" for i in range(4)}
                start = time.perf_counter()
                for _ in range(calls):
                    client.xread(streams, count=100)
                return (time.perf_counter() - start) / calls * 1e6

            s0 = switches()
            ours = median3(empty_poll)
            cs = (switches() - s0) / (3 * calls)
            peer = median3(empty_xread)
            row("one empty poll over Redis (4 shards)", ours, "redis-py XREAD (4 streams)", peer, "us",
                higher_is_better=False)
            print(f"{'':<44} {cs:.1f} context switches per empty poll; goal <= 1.5x XREAD's time")

            total = 40_000
            for _ in range(total // 1000):
                bus.ingest_raw_batch(EVENTS)
            bus.flush()

            def output_bytes():
                return int(client.info("stats")["total_net_output_bytes"])

            def read_back():
                got, cursor = 0, None
                start = time.perf_counter()
                while True:
                    r = bus.poll(1000, cursor=cursor)
                    got += len(r.events)
                    cursor = r.next_id
                    if not r.has_more:
                        break
                assert got == total, got
                return total / (time.perf_counter() - start)

            def xrange_paging():
                got = 0
                start = time.perf_counter()
                for i in range(4):
                    key, lo = f"pb:shard:{i}", "-"
                    while True:
                        page = client.xrange(key, min=lo, max="+", count=1000)
                        got += len(page)
                        if len(page) < 1000:
                            break
                        lo = "(" + page[-1][0].decode()
                assert got == total, got
                return total / (time.perf_counter() - start)

            b0 = output_bytes()
            ours = median3(read_back)
            ours_bytes = (output_bytes() - b0) / 3
            b0 = output_bytes()
            peer = median3(xrange_paging)
            peer_bytes = (output_bytes() - b0) / 3
            row("poll(1000) read-back over Redis", ours, "redis-py XRANGE paging", peer, "ev/s")
            print(f"{'':<44} server sent {ours_bytes / total:.0f} B/event to us, "
                  f"{peer_bytes / total:.0f} B/event to XRANGE paging ({ours_bytes / peer_bytes:.2f}x)")
        finally:
            bus.shutdown()
    finally:
        server.close()


# ---- the UDP backend ----

def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


UDP_SENDER = r"""
import json, sys, time
from zav._zav import Zav
bind, peer, pub, psk, batches, pace = sys.argv[1:7]
pace = float(pace)  # events per second; 0 sends as fast as it can
events = [json.dumps({"seq": i, "kind": "bench", "user": f"u{i % 97}"}) for i in range(1000)]
with Zav(num_shards=4, zav_bind_addr=bind, zav_peer_addr=peer, zav_role="initiator", zav_psk=psk,
         zav_peer_public_key=pub) as b:
    sent, start = 0, time.perf_counter()
    for _ in range(int(batches)):
        sent += b.ingest_raw_batch(events)
        if pace:
            ahead = start + sent / pace - time.perf_counter()
            if ahead > 0:
                time.sleep(ahead)
    b.flush()
    print(sent, sent / (time.perf_counter() - start), flush=True)
    sys.stdin.readline()
"""


def bench_udp():
    # As fast as the sender goes, then paced at the goal's rate.
    udp_run(300, 0)
    udp_run(1000, 1_000_000)


def udp_run(batches, pace):
    psk = "5a" * 32
    keys = generate_zav_keypair()
    runs = []
    for _ in range(3):
        a, b = free_udp_port(), free_udp_port()
        child = subprocess.Popen(
            [sys.executable, "-c", UDP_SENDER, f"127.0.0.1:{b}", f"127.0.0.1:{a}", keys.public_key, psk, str(batches),
             str(pace)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=dict(os.environ))
        try:
            responder = Zav(num_shards=4, zav_bind_addr=f"127.0.0.1:{a}", zav_peer_addr=f"127.0.0.1:{b}",
                            zav_psk=psk, zav_role="responder", zav_secret_key=keys.secret_key,
                            zav_public_key=keys.public_key)
            try:
                got, cursor, quiet_since = 0, None, time.monotonic()
                first = None
                while time.monotonic() - quiet_since < 2.0:
                    r = responder.poll(10_000, cursor=cursor)
                    # One read of the page: every read builds a new list.
                    events = r.events
                    if events:
                        first = first or time.perf_counter()
                        got += len(events)
                        cursor = r.next_id
                        quiet_since = time.monotonic()
                        last = time.perf_counter()
                    else:
                        time.sleep(0.001)
                sent, send_rate = child.stdout.readline().split()
                stats = responder.stats()
                runs.append((int(sent), got, float(send_rate), got / (last - first) if first and got else 0.0,
                             stats.inbound_dropped if hasattr(stats, "inbound_dropped") else None,
                             stats.datagrams_dropped if hasattr(stats, "datagrams_dropped") else None))
            finally:
                responder.shutdown()
        finally:
            child.stdin.close()
            child.wait(30)
    sent = sum(r[0] for r in runs)
    got = sum(r[1] for r in runs)
    title = "UDP backend from Python, 1000-event batches" + (f", paced {pace / 1e6:g} M/s" if pace else "")
    print(f"{title:<44} sent {statistics.median(r[2] for r in runs):>12,.1f} ev/s, "
          f"received {statistics.median(r[3] for r in runs):,.1f} ev/s, "
          f"received/sent {got / sent:.3f}" + (" (goal >= 0.90)" if pace else ""))
    print(f"{'':<44} sent {sent}, polled {got}, lost {sent - got} ({100 * (sent - got) / sent:.2f}%); "
          f"stats() shows inbound_dropped {sum(r[4] or 0 for r in runs)}, datagrams_dropped "
          f"{sum(r[5] or 0 for r in runs)}" + ("" if runs[0][4] is not None else " (not in this build)"))


SECTIONS = {"ingest": bench_ingest, "idle": bench_idle, "redis": bench_redis, "udp": bench_udp}

if __name__ == "__main__":
    for name in sys.argv[1:] or SECTIONS:
        SECTIONS[name]()
