"""The memory store and the database bundle from Python, each beside its
peer in the same run: a memory query against the same filter written in
Python over tuples, and a bundle snapshot and restore against pickling the
same records as tuples. Every figure is the median of three runs, printed
with its peer and the ratio.

Run through `make bench` (pinned to two cores) or directly with the built
module on PYTHONPATH."""

import pickle
import statistics
import sys
import time

from zav._zav import MemoriesAdapter, Pelox, WriteToken, ZavDb

N = 100_000
WORDS = ["alpha", "Report", "beta", "gamma", "weekly report", "delta", "notes", "plan", "draft", "misc"]
TAGS = ["work", "home", "ideas", "urgent", "later", "misc"]


def median3(run):
    return statistics.median(run() for _ in range(3))


def row(name, ours, peer_name, peer, unit):
    print(f"{name:<44} ours {ours:>14,.1f} {unit:<6} {peer_name:<30} {peer:>14,.1f} {unit:<6} ratio {ours / peer:6.2f}")
    sys.stdout.flush()


def memory_record(i):
    return (i, f"{WORDS[i % len(WORDS)]} {i}", [TAGS[i % len(TAGS)], TAGS[i * 7 % len(TAGS)]], "bench",
            i * 7 % 1_000_003, i * 13 % 1_000_003, i % 5 == 0)


def fill_memories(m, n):
    seq = 0
    for i in range(n):
        r = memory_record(i)
        seq = m.store(r[0], r[1], r[2], r[3], r[4])
    return seq


def bench_list_memories():
    m = MemoriesAdapter.open(Pelox(), 1)
    m.wait_for_token(WriteToken(1, fill_memories(m, N)), 600_000)
    # As the fold keeps them: created and updated both at the store's time.
    rows = [(r[0], r[1], r[2], r[3], r[4], r[4], False) for r in map(memory_record, range(N))]

    def ours():
        start = time.perf_counter()
        for _ in range(5):
            got = m.list_memories(tag="urgent", content_contains="RePoRt", order_by="created_desc")
        return len(got), 5 / (time.perf_counter() - start)

    def python():
        start = time.perf_counter()
        for _ in range(5):
            needle = "RePoRt".lower()
            kept = [r for r in rows if "urgent" in r[2] and needle in r[1].lower()]
            kept.sort(key=lambda r: r[4], reverse=True)
        return len(kept), 5 / (time.perf_counter() - start)

    n_ours, _ = ours()
    n_python, _ = python()
    assert n_ours == n_python and n_ours > 0, (n_ours, n_python)
    row(f"list_memories tag+needle+order ({n_ours} of 100k)", median3(lambda: ours()[1]), "the same filter in Python",
        median3(lambda: python()[1]), "q/s")
    m.close()


def bench_bundle():
    db = ZavDb.open(origin_hash=2, with_tasks=True, with_memories=True)
    tseq = 0
    for i in range(N):
        tseq = db.tasks.create(i, f"{WORDS[i % len(WORDS)]} {i}", i)
    mseq = fill_memories(db.memories, N)
    db.tasks.wait_for_token(WriteToken(2, tseq), 600_000)
    db.memories.wait_for_token(WriteToken(2, mseq), 600_000)
    records = ([(t.id, t.title, t.status, t.created_ns, t.updated_ns) for t in db.tasks.list_tasks()],
               [(x.id, x.content, x.tags, x.source, x.created_ns, x.updated_ns, x.pinned)
                for x in db.memories.list_memories()])

    def ours():
        start = time.perf_counter()
        bundle = db.snapshot()
        again = ZavDb.open_from_snapshot(bundle, origin_hash=2, with_tasks=True, with_memories=True)
        took = time.perf_counter() - start
        assert again.tasks.count() == N and again.memories.count() == N
        again.close()
        return 1 / took

    def peer():
        start = time.perf_counter()
        again = pickle.loads(pickle.dumps(records, protocol=pickle.HIGHEST_PROTOCOL))
        took = time.perf_counter() - start
        assert len(again[0]) == N and len(again[1]) == N
        return 1 / took

    row("ZavDb snapshot + open_from_snapshot, 2x100k", median3(ours), "pickle dumps + loads of tuples", median3(peer),
        "op/s")
    db.close()


def main():
    bench_list_memories()
    bench_bundle()


if __name__ == "__main__":
    main()
