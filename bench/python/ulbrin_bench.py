"""The query runner from Python beside the same plan executed from C++ in
the same run, and beside the plain Python reference of the operators
(tests/ulbrin/query_oracle.py): a filter with a grouped aggregate, and a
hash join, over ROWS in-memory rows. Then the fold-query client's uncached
query beside a bare ZuraRpc unary call of the same request and reply size,
between two meshes on 127.0.0.1 in this process.

Our figures and their C++ or RPC peers are medians of alternating runs; the
reference runs once.
Run through `make bench` (pinned to two cores) or directly with the built
module on PYTHONPATH. ROWS (environment) scales the query figures."""

import importlib.util
import json
import os
import pathlib
import statistics
import sys
import threading
import time

from zav import _zav
from zav._zav import FoldQueryClient, InMemoryChainReader, Predicate, ZavZura, ZuraQuery, ZuraQueryRunner, ZuraRpc

ROWS = int(os.environ.get("ROWS", "1000000"))
FOLD_CALLS = 3000

_spec = importlib.util.spec_from_file_location(
    "query_oracle", pathlib.Path(__file__).resolve().parents[2] / "tests" / "ulbrin" / "query_oracle.py")
oracle = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(oracle)


def median_secs(fn, runs=3):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def paired_secs(ours, peer, runs=5):
    """Medians of alternating runs, so that a busy moment of the machine
    falls on both sides alike."""
    a, b = [], []
    for _ in range(runs):
        for fn, out in ((ours, a), (peer, b)):
            t = time.perf_counter()
            fn()
            out.append(time.perf_counter() - t)
    return statistics.median(a), statistics.median(b)


def report(name, ours, peer, peer_name, goal):
    ratio = peer / ours
    verdict = "ok" if ratio >= goal else "BELOW GOAL"
    print(f"{name:<44} ours {ours * 1e3:9.1f} ms  {peer_name} {peer * 1e3:9.1f} ms  ratio {ratio:6.2f} "
          f"(goal >= {goal}) {verdict}")


def query_figures():
    reader = InMemoryChainReader()
    payloads = [json.dumps({"v": i % 100, "s": "x"}).encode() for i in range(ROWS)]
    half = ROWS // 2
    for i, p in enumerate(payloads):
        reader.append(1, i, p)
    for i in range(half):
        reader.append(2, i, payloads[i])
        reader.append(3, i, payloads[i])
    runner = ZuraQueryRunner(reader)

    filtered = ZuraQuery.filter(ZuraQuery.between(1, 0, ROWS), Predicate.numeric_at_least("v", 50))
    aggregate = ZuraQuery.avg(filtered, "v", ["origin"])
    join = ZuraQuery.join(ZuraQuery.between(2, 0, half), ZuraQuery.between(3, 0, half), "inner", "seq")

    for name, query in (("filter + grouped avg", aggregate), ("hash join on seq", join)):
        ours, native = paired_secs(lambda: runner.execute(query),
                                   lambda: _zav._testing.ulbrin_execute_native(runner, query))
        report(f"{name}, {ROWS} rows, vs C++", ours, native, "C++", 0.8)
        rows = [[1 if name.startswith("filter") else 2, i, p.hex()] for i, p in enumerate(
            payloads if name.startswith("filter") else payloads[:half])]
        if name.startswith("filter"):
            wire = {"nodes": [{"kind": "numeric_at_least", "key": {"axis": "brimholt", "key": "v"},
                               "threshold": 50.0}], "root_idx": 0}

            def reference():
                kept = oracle.run({"op": "filter", "rows": rows, "predicate": wire})
                oracle.run({"op": "avg", "rows": [[o, s, p.hex()] for o, s, p in kept], "group": "origin",
                            "path": "v"})
        else:
            right = [[3, s, p] for _, s, p in rows]

            def reference():
                oracle.run({"op": "join", "left": rows, "right": right, "kind": "inner", "key": "seq",
                            "strategy": "sort_merge"})
        ref = median_secs(reference, runs=1)
        report(f"{name}, {ROWS} rows, vs Python reference", ours, ref, "ref", 20)


def fold_figures():
    psk = "42" * 32
    a, b = ZavZura("127.0.0.1:0", psk), ZavZura("127.0.0.2:0", psk)
    t = threading.Thread(target=b.accept, args=(a.node_id,))
    t.start()
    a.connect(b.local_addr, b.public_key, b.node_id)
    t.join(30)
    a.start()
    b.start()
    # One summary with a few buckets; the bare service answers the same bytes.
    reply = bytes([0, 1, 0, 7, 9, 3]) + b"".join(bytes([len(n)]) + n.encode() + bytes([5]) for n in ("a", "bb", "ccc"))
    server = ZuraRpc(b)
    handles = [server.serve("fold.query", lambda req: reply), server.serve("bare", lambda req: reply)]
    try:
        fold = FoldQueryClient(a).with_ttl(0)
        rpc = ZuraRpc(a)
        target = b.node_id
        request = bytes([7, 0])
        for _ in range(200):  # warm both paths
            fold.query_latest(target, 7)
            rpc.call(target, "bare", request)
        ours, bare = paired_secs(lambda: [fold.query_latest(target, 7) for _ in range(FOLD_CALLS)],
                                 lambda: [rpc.call(target, "bare", request) for _ in range(FOLD_CALLS)], runs=3)
        report(f"fold query_latest uncached x{FOLD_CALLS} vs ZuraRpc", ours, bare, "rpc", 0.8)
    finally:
        for h in handles:
            h.close()
        a.shutdown()
        b.shutdown()


if __name__ == "__main__":
    print(f"python {sys.version.split()[0]}")
    fold_figures()
    query_figures()
