"""The log file and the task store from Python, each beside its floor in the
same run: batch appends against the core's own append loop driven from C++,
single appends against a bound call that only takes its bytes, and a task
query against the same filter written in Python. Every figure is the median
of three runs, printed with its peer and the ratio.

Run through `make bench` (pinned to two cores) or directly with the built
module on PYTHONPATH."""

import statistics
import sys
import tempfile
import time

from zav import _zav
from zav._zav import Pelox, TasksAdapter


def median3(run):
    return statistics.median(run() for _ in range(3))


def row(name, ours, peer_name, peer, unit):
    print(f"{name:<44} ours {ours:>14,.1f} {unit:<6} {peer_name:<30} {peer:>14,.1f} {unit:<6} ratio {ours / peer:6.2f}")
    sys.stdout.flush()


def bench_append_batch(label, pelox, persistent, size, rounds):
    payloads = [bytes([i % 251]) * size for i in range(1000)]
    batch_bytes = 1000 * size
    counter = iter(range(10**9))

    def fresh():
        return pelox.open_file(f"bench/{label}-{size}-{next(counter)}", persistent=persistent)

    def ours():
        f = fresh()
        start = time.perf_counter()
        for _ in range(rounds):
            f.append_batch(payloads)
        rate = rounds * batch_bytes / (time.perf_counter() - start)
        f.close()
        return rate

    def core():
        f = fresh()
        rate = rounds * batch_bytes / _zav._testing.core_append_batch_seconds(f, payloads, rounds)
        f.close()
        return rate

    row(f"append_batch 1000 x {size} B ({label}{', no fsync' if persistent else ''})", median3(ours) / 1e6, "core append_batch from C++",
        median3(core) / 1e6, "MB/s")


def bench_append_single():
    payload = b"x" * 64
    calls = 300_000

    def ours():
        f = Pelox().open_file(f"bench/single-{time.perf_counter_ns()}")
        append = f.append
        start = time.perf_counter()
        for _ in range(calls):
            append(payload)
        return calls / (time.perf_counter() - start)

    def noop():
        take = _zav._testing.take_bytes
        start = time.perf_counter()
        for _ in range(calls):
            take(payload)
        return calls / (time.perf_counter() - start)

    def core():
        f = Pelox().open_file(f"bench/core-single-{time.perf_counter_ns()}")
        return calls / _zav._testing.core_append_seconds(f, payload, calls)

    row("append (64 B, memory)", median3(ours), "bound no-op taking bytes", median3(noop), "call/s")
    row("append (64 B, memory)", median3(ours), "core append from C++", median3(core), "call/s")


def bench_list_tasks():
    n = 100_000
    t = TasksAdapter.open(Pelox(), 1)
    words = ["alpha", "Report", "beta", "gamma", "weekly report", "delta"]
    rows = []
    seq = 0
    for i in range(n):
        title = f"{words[i % len(words)]} {i}"
        seq = t.create(i, title, i * 7 % 1_000_003)
        rows.append((i, title, "pending", i * 7 % 1_000_003, i * 7 % 1_000_003))
    t.wait_for_seq(seq)

    def ours():
        start = time.perf_counter()
        for _ in range(5):
            got = t.list_tasks(title_contains="RePoRt", order_by="created_desc", limit=50)
        assert len(got) == 50
        return 5 / (time.perf_counter() - start)

    def python():
        start = time.perf_counter()
        for _ in range(5):
            needle = "RePoRt".lower()
            kept = [r for r in rows if needle in r[1].lower()]
            kept.sort(key=lambda r: r[3], reverse=True)
            got = kept[:50]
        assert len(got) == 50
        return 5 / (time.perf_counter() - start)

    row("list_tasks needle+order+limit, 100k tasks", median3(ours), "the same filter in Python", median3(python),
        "q/s")
    t.close()


def main():
    bench_append_batch("memory", Pelox(), False, 64, 200)
    bench_append_batch("memory", Pelox(), False, 4096, 10)
    with tempfile.TemporaryDirectory() as d:
        disk = Pelox(d)
        bench_append_batch("disk", disk, True, 64, 100)
        bench_append_batch("disk", disk, True, 4096, 5)
    bench_append_single()
    bench_list_tasks()


if __name__ == "__main__":
    main()
