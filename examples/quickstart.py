"""A first look at zav's event bus.

1. An in-memory bus (no backend): ingest a large batch of JSON events,
   flush, and look at the counters and the rate.
2. The same events through a bus backed by Redis Streams, on a private
   redis-server this script starts: read them back page by page with the
   cursor, then only some of them with a filter.

Run it with `make demo`.
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from types import TracebackType

import zav
from zav import StoredEvent, Zav

COUNT = 200_000
KINDS = ["view", "click", "purchase", "signup"]


def make_events(n: int) -> list[str]:
    return [json.dumps({"n": i, "kind": KINDS[i % len(KINDS)], "user": f"u{i % 997}"}) for i in range(n)]


def in_memory(events: list[str]) -> None:
    print(f"== 1. In-memory bus (zav {zav.__version__}) ==")
    with Zav(num_shards=4) as bus:
        start = time.perf_counter()
        accepted = bus.ingest_raw_batch(events)
        bus.flush()  # a delivery barrier within fixed time limits
        elapsed = time.perf_counter() - start
        print(f"ingested {accepted:,} events into {bus.num_shards()} shards and flushed in {elapsed * 1000:.0f} ms")
        print(f"  rate: {accepted / elapsed:,.0f} events/s")
        print(f"  {bus.stats()}")
    print()


class PrivateRedis:
    """redis-server on a free loopback port, no persistence, removed on exit."""

    def __init__(self) -> None:
        server = shutil.which("redis-server")
        if server is None:
            raise SystemExit("redis-server is not installed (run scripts/bootstrap)")
        self.dir = tempfile.mkdtemp(prefix="zav-demo-")
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.proc = subprocess.Popen(
            [server, "--port", str(self.port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
             "--dir", self.dir],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not self._answers():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise SystemExit("redis-server did not start")
            time.sleep(0.02)

    def _answers(self) -> bool:
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.2) as s:
                s.sendall(b"PING\r\n")
                return s.recv(16).startswith(b"+PONG")
        except OSError:
            return False

    def close(self) -> None:
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self) -> "PrivateRedis":
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.close()


def through_redis(events: list[str]) -> None:
    print("== 2. Redis-backed bus ==")
    with PrivateRedis() as redis:
        url = f"redis://127.0.0.1:{redis.port}"
        print(f"started a private redis-server at {url}")
        with Zav(num_shards=4, redis_url=url) as bus:
            start = time.perf_counter()
            bus.ingest_raw_batch(events)
            bus.flush()
            elapsed = time.perf_counter() - start
            print(f"ingested {len(events):,} events (one Redis stream per shard) and flushed in {elapsed * 1000:.0f} ms")

            # Page through everything: each response carries the cursor for the next page.
            # flush waits only within fixed limits, so the last batches may still be on
            # their way to Redis: a consumer simply keeps polling from its cursor.
            cursor: str | None = None
            pages, seen = 0, 0
            deadline = time.monotonic() + 10
            while True:
                page = bus.poll(10_000, cursor=cursor)
                if pages == 0:
                    print(f"first page: {page}")
                    for event in page.events[:3]:
                        print(f"  {event}  raw={event.raw}")
                pages += 1
                seen += len(page)
                cursor = page.next_id
                if not page.has_more:
                    if seen >= len(events) or time.monotonic() > deadline:
                        break
                    time.sleep(0.01)
            print(f"read back {seen:,} events in {pages} polls of at most 10,000")

            # Only the purchases, ordered by insertion time across shards.
            wanted = json.dumps({"path": "kind", "value": "purchase"})
            cursor = None
            purchases: list[StoredEvent] = []
            while True:
                page = bus.poll(10_000, cursor=cursor, filter=wanted, ordering="insertion_ts")
                purchases += page.events
                cursor = page.next_id
                if not page.has_more:
                    break
            print(f"filter {wanted}: {len(purchases):,} events, e.g. {purchases[0].parse()}")
            print(f"  {bus.stats()}")
    print("stopped the redis-server")


def main() -> int:
    events = make_events(COUNT)
    in_memory(events)
    through_redis(events)
    return 0


if __name__ == "__main__":
    sys.exit(main())
