"""The task store from Python: commands and queries against a pure-Python
model, snapshots, read-your-writes waits, watches (blocking and asyncio),
and the adapter's lifetime."""

import asyncio
import gc
import random
import signal
import subprocess
import sys
import threading
import time

import pytest

from zav import _zav
from zav._zav import AsyncTasksAdapter, MirvanError, Pelox, TasksAdapter, WriteToken

BOUND = 20.0
ORIGIN = 0xABC

TITLES = ["Weekly Report", "report draft", "İstanbul trip", "STRASSE ẞ", "\u212a-band", "kilo", "ΟΔΟΣ", "οδος",
          "plain", "", "Straße"]
NEEDLES = ["", "report", "rEpOrT", "İ", "i̇", "ẞ", "ß", "\u212a", "k", "ΟΔΟΣ", "οδος", "zzz", "a"]


def joined(thread):
    thread.join(BOUND)
    assert not thread.is_alive()


def open_tasks(pelox=None, origin=ORIGIN):
    return TasksAdapter.open(pelox or Pelox(), origin)


# ---- the model ----


class Model:
    def __init__(self):
        self.tasks = {}

    def apply(self, op, *args):
        if op == "create":
            i, title, now = args
            self.tasks[i] = dict(id=i, title=title, status="pending", created_ns=now, updated_ns=now)
        elif op == "rename":
            i, title, now = args
            if i in self.tasks:
                self.tasks[i].update(title=title, updated_ns=now)
        elif op == "complete":
            i, now = args
            if i in self.tasks:
                self.tasks[i].update(status="completed", updated_ns=now)
        elif op == "delete":
            self.tasks.pop(args[0], None)


def ascii_fold(text):
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in text)


def matches(needle, title):
    low = needle.lower()
    if low.isascii():  # compared in place, folding A-Z only
        return low in ascii_fold(title)
    return low in title.lower()


ORDERS = {"id_asc": ("id", False), "id_desc": ("id", True), "created_asc": ("created_ns", False),
          "created_desc": ("created_ns", True), "updated_asc": ("updated_ns", False),
          "updated_desc": ("updated_ns", True)}


def query(model, status=None, title_contains=None, created_after_ns=None, created_before_ns=None,
          updated_after_ns=None, updated_before_ns=None, order_by="id_asc", limit=None):
    out = []
    for t in model.tasks.values():
        if status is not None and t["status"] != status.lower():
            continue
        if created_after_ns is not None and t["created_ns"] < created_after_ns:
            continue
        if created_before_ns is not None and t["created_ns"] > created_before_ns:
            continue
        if updated_after_ns is not None and t["updated_ns"] < updated_after_ns:
            continue
        if updated_before_ns is not None and t["updated_ns"] > updated_before_ns:
            continue
        if title_contains is not None and not matches(title_contains, t["title"]):
            continue
        out.append(t)
    key, reverse = ORDERS[order_by.lower()]
    out.sort(key=lambda t: (t[key], t["id"]) if not reverse else (-t[key], t["id"]))
    return out if limit is None else out[:limit]


def as_dicts(tasks):
    return [dict(id=t.id, title=t.title, status=t.status, created_ns=t.created_ns, updated_ns=t.updated_ns)
            for t in tasks]


def ids(tasks):
    return [t.id for t in tasks]


def random_writes(adapter, model, rng, n):
    seq = None
    for _ in range(n):
        i = rng.randrange(40)
        now = rng.randrange(100)
        op = rng.choice(["create", "create", "rename", "complete", "delete"])
        if op == "create":
            args = (i, rng.choice(TITLES), now)
        elif op == "rename":
            args = (i, rng.choice(TITLES), now)
        elif op == "complete":
            args = (i, now)
        else:
            args = (i,)
        seq = getattr(adapter, op)(*args)
        model.apply(op, *args)
    return seq


def test_queries_follow_the_model():
    rng = random.Random(58)
    t = open_tasks()
    model = Model()
    t.wait_for_seq(random_writes(t, model, rng, 400))
    assert t.count() == len(model.tasks)
    for _ in range(300):
        f = {}
        if rng.random() < 0.4:
            f["status"] = rng.choice(["pending", "COMPLETED", "Pending"])
        if rng.random() < 0.6:
            f["title_contains"] = rng.choice(NEEDLES)
        for k in ("created_after_ns", "created_before_ns", "updated_after_ns", "updated_before_ns"):
            if rng.random() < 0.3:
                f[k] = rng.randrange(100)
        f["order_by"] = rng.choice(list(ORDERS) + ["ID_DESC"])
        if rng.random() < 0.4:
            f["limit"] = rng.randrange(6)
        got = as_dicts(t.list_tasks(**f))
        want = query(model, **f)
        if f["order_by"].lower().startswith("id"):
            assert got == want, f
        else:  # only id orders are total: compare the sort keys, then the set
            key = ORDERS[f["order_by"].lower()][0]
            assert [x[key] for x in got] == [x[key] for x in want], f
            if "limit" not in f:
                assert sorted(ids_of(got)) == sorted(ids_of(want)), f
    assert sorted(ids(t.list_tasks())) == sorted(model.tasks)


def ids_of(dicts):
    return [d["id"] for d in dicts]


@pytest.mark.parametrize("needle,title,match", [
    ("rEpOrT", "Weekly Report", True),
    ("İ", "i̇stanbul", True),       # U+0130 lower-cases to i + combining dot
    ("ẞ", "straße", True),
    ("\u212a", "kilo", True),       # the Kelvin sign lower-cases to ASCII k
    ("k", "\u212a-band", False),    # an ASCII needle folds A-Z only
    ("ΟΔΟΣ", "οδος", True),         # final sigma
    ("é", "CAFÉ", True),
])
def test_needles(needle, title, match):
    t = open_tasks()
    t.wait_for_seq(t.create(1, title, 1))
    assert bool(t.list_tasks(title_contains=needle)) == match == matches(needle, title)


def test_filter_words_and_bounds():
    t = open_tasks()
    t.create(1, "a", 10)
    t.create(2, "b", 20)
    t.wait_for_seq(t.complete(2, 30))
    assert ids(t.list_tasks(status="PENDING")) == [1]
    assert ids(t.list_tasks(created_after_ns=10, created_before_ns=20, order_by="id_asc")) == [1, 2]
    assert ids(t.list_tasks(updated_after_ns=11, updated_before_ns=10)) == []
    assert t.list_tasks(limit=0) == [] and len(t.list_tasks(limit=9)) == 2
    with pytest.raises(ValueError) as e:
        t.list_tasks(status="Done", order_by="nope")
    assert str(e.value) == "invalid status \"done\" (expected 'pending' or 'completed')"
    with pytest.raises(ValueError) as e:
        t.list_tasks(order_by="ID")
    assert str(e.value) == ("invalid order_by \"id\" (expected one of "
                            "id_asc|id_desc|created_asc|created_desc|updated_asc|updated_desc)")
    for kwargs, error in ((dict(limit=-1), OverflowError), (dict(limit=2**32), OverflowError),
                          (dict(status=1), TypeError), (dict(created_after_ns=-1), OverflowError)):
        with pytest.raises(error):
            t.list_tasks(**kwargs)
    with pytest.raises(ValueError):
        t.watch_tasks(status="done")
    task = t.list_tasks(order_by="id_asc")[0]
    assert repr(task) == 'Task(id=1, title="a", status="pending", created_ns=10, updated_ns=10)'


def test_commands_repr_and_close():
    t = open_tasks()
    assert t.count() == 0 and t.snapshot() == (t.snapshot()[0], None)
    s = t.create(7, 'say "hi"\n', 100)
    assert isinstance(s, int)
    t.wait_for_seq(t.rename(99, "nobody", 1))
    (task,) = t.list_tasks()
    assert (task.created_ns, task.updated_ns) == (100, 100)
    assert repr(task) == 'Task(id=7, title="say \\"hi\\"\\n", status="pending", created_ns=100, updated_ns=100)'
    t.close()
    t.close()
    with pytest.raises(MirvanError) as e:
        t.create(8, "x", 1)
    assert str(e.value) == "create failed: adapter closed"
    with pytest.raises(MirvanError, match="^delete failed: adapter closed$"):
        t.delete(7)
    assert t.count() == 1
    with pytest.raises(TypeError):
        TasksAdapter()
    with pytest.raises(TypeError):
        TasksAdapter.open(Pelox(), 1, persistent=1)
    with pytest.raises(MirvanError) as e:
        TasksAdapter.open(Pelox(), 1, persistent=True)
    assert str(e.value) == ("TasksAdapter open failed: pelox: channel error: "
                            "config.persistent=true requires Pelox::with_persistent_dir(...)")


def test_snapshot_round_trip_and_bad_snapshots():
    rng = random.Random(7)
    t = open_tasks()
    model = Model()
    t.wait_for_seq(random_writes(t, model, rng, 100))
    state, last = t.snapshot()
    restored = TasksAdapter.open_from_snapshot(Pelox(), ORIGIN, state, last)
    assert as_dicts(restored.list_tasks(order_by="id_asc")) == as_dicts(t.list_tasks(order_by="id_asc"))
    # New writes after a restore are folded and numbered on.
    restored.wait_for_seq(restored.create(1000, "new", 1))
    assert 1000 in ids(restored.list_tasks())
    with pytest.raises(MirvanError) as e:
        TasksAdapter.open_from_snapshot(Pelox(), ORIGIN, state, 2**64 - 1)
    assert str(e.value).endswith("snapshot last_seq at u64::MAX; cannot resume")
    with pytest.raises(MirvanError) as e:
        TasksAdapter.open_from_snapshot(Pelox(), ORIGIN, b"")
    assert str(e.value).startswith("TasksAdapter open_from_snapshot failed: pelox: encode failed: tasks snapshot unwrap: ")
    with pytest.raises(TypeError):
        TasksAdapter.open_from_snapshot(Pelox(), ORIGIN, bytearray(state))


# ---- waits ----


def test_zero_deadline_table():
    p = Pelox()
    t = open_tasks(p)
    seq = t.create(1, "a", 1)
    t.wait_for_seq(seq)
    t.wait_for_token(WriteToken(ORIGIN, seq), 0)
    t.wait_for_token(WriteToken(ORIGIN, seq), deadline_ms=2**64 - 1)  # no overflow
    cases = [
        (t, WriteToken(ORIGIN, seq + 100), "read-your-writes wait timed out"),
        (t, WriteToken(0x1F, seq), "token origin 000000000000001f != adapter origin 0000000000000abc"),
    ]
    stopped = open_tasks(Pelox())
    stopped.close()
    cases.append((stopped, WriteToken(ORIGIN, 0), "fold task stopped before applying any event"))
    t2 = open_tasks(p, ORIGIN)  # the same channel: folded through what t wrote
    t2.close()
    cases.append((t2, WriteToken(ORIGIN, seq + 5), f"fold task stopped before reaching token seq (applied through {seq})"))
    for adapter, token, text in cases:
        for deadline in (0, 50):
            if deadline and "timed out" not in text and "origin" not in text:
                deadline = 2**64 - 1  # a stopped fold answers at once whatever the deadline
            try:
                adapter.wait_for_token(token, deadline)
            except MirvanError as e:
                assert str(e) == "wait_for_token: " + text
            else:
                raise AssertionError((token, text))
    with pytest.raises(MirvanError) as e:
        stopped.wait_for_seq(3)
    assert str(e.value) == "wait_for_seq: fold task stopped; folded_through=None"
    with pytest.raises(MirvanError) as e:
        t2.wait_for_seq(seq + 1)
    assert str(e.value) == f"wait_for_seq: fold task stopped; folded_through=Some({seq})"
    t2.wait_for_seq(seq)  # folded before the stop
    for bad, error in (((1, None), TypeError), (("1",), TypeError), ((1, -1), OverflowError)):
        with pytest.raises(error):
            t.wait_for_token(WriteToken(ORIGIN, 0) if bad[0] == 1 else bad[0], *bad[1:])


def test_a_corrupt_foreign_event_does_not_stall_waits():
    p = Pelox()
    t = open_tasks(p)
    raw = p.open_file("mirvan/tasks")
    raw.append(b"\xff" * 7)  # not an event anybody can decode
    seq = t.create(5, "after", 3)
    t.wait_for_token(WriteToken(ORIGIN, seq), 5000)
    t.wait_for_token(WriteToken(ORIGIN, seq), 0)
    assert ids(t.list_tasks()) == [5]
    again = open_tasks(p)
    assert ids(again.list_tasks()) == [5]


def test_close_ends_waits_on_both_siblings():
    t = open_tasks()
    seq = t.create(1, "a", 1)
    t.wait_for_seq(seq)
    errors = []

    def wait():
        try:
            t.wait_for_seq(seq + 10)
        except MirvanError as e:
            errors.append(str(e))

    waiter = threading.Thread(target=wait)
    waiter.start()

    async def async_side():
        a = AsyncTasksAdapter(tasks=t)
        pending = a.wait_for_seq(seq + 10)
        token = a.wait_for_token(WriteToken(ORIGIN, seq + 10), 2**64 - 1)
        await asyncio.sleep(0.01)
        a.close()
        for fut in (pending, token):
            with pytest.raises(MirvanError) as e:
                await fut
            errors.append(str(e.value))
        assert not a.is_running() and not t.is_running()

    asyncio.run(asyncio.wait_for(async_side(), BOUND))
    joined(waiter)
    assert sorted(errors) == sorted([f"wait_for_seq: fold task stopped; folded_through=Some({seq})"] * 2 +
                                    [f"wait_for_token: fold task stopped before reaching token seq (applied through {seq})"])


def test_async_adapter_plain_methods_and_waits():
    async def main():
        t = open_tasks()
        a = AsyncTasksAdapter(t)
        for bad in (None, 1, a):
            with pytest.raises(TypeError):
                AsyncTasksAdapter(bad)
        seq = a.create(1, "x", 1)
        assert isinstance(seq, int)
        assert await a.wait_for_seq(seq) is None
        assert a.count() == t.count() == 1 and ids(a.list_tasks()) == [1]
        assert await a.wait_for_token(WriteToken(ORIGIN, seq), 0) is None
        # The zero-deadline outcome is fixed at the call: a write folded
        # before the await does not change it.
        early = a.wait_for_token(WriteToken(ORIGIN, seq + 1), 0)
        t.wait_for_seq(t.create(2, "y", 2))
        with pytest.raises(MirvanError, match="^wait_for_token: read-your-writes wait timed out$"):
            await early
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(a.wait_for_token(WriteToken(ORIGIN, 10**6), 60000), 0.05)
        with pytest.raises(OverflowError):
            a.wait_for_seq(-1)
        with pytest.raises(TypeError):
            a.wait_for_token(WriteToken(ORIGIN, 1), None)
        return a

    a = asyncio.run(asyncio.wait_for(main(), BOUND))
    with pytest.raises(RuntimeError):
        a.wait_for_seq(1)


# ---- watches ----


def test_blocking_watch_and_snapshot_and_watch():
    t = open_tasks()
    it = t.watch_tasks(status="pending")
    assert iter(it) is it and next(it) == []
    t.create(1, "a", 1)
    assert ids(next(it)) == [1]
    snap, it2 = t.snapshot_and_watch_tasks(title_contains="A")
    assert ids(snap) == [1]
    got = []
    reader = threading.Thread(target=lambda: got.append(next(it2)))
    reader.start()
    t.create(2, "also a", 2)
    joined(reader)
    assert sorted(ids(got[0])) == [1, 2]
    it.close()
    it.close()
    with pytest.raises(StopIteration):
        next(it)


def test_writer_thread_against_snapshot_and_watch():
    t = open_tasks()
    snap, it = t.snapshot_and_watch_tasks(order_by="id_asc")
    assert snap == []
    rng = random.Random(3)
    last_seq = []

    def writer():
        model = Model()
        last_seq.append(random_writes(t, model, rng, 500))

    w = threading.Thread(target=writer)
    w.start()
    joined(w)
    t.wait_for_seq(last_seq[0])
    want = as_dicts(t.list_tasks(order_by="id_asc"))
    batch = None
    for _ in range(1000):
        batch = as_dicts(next(it))
        if batch == want:
            break
    assert batch == want


@pytest.mark.parametrize("closer", ["iterator", "adapter"])
def test_a_blocked_reader_ends_when_closed_from_another_thread(closer):
    t = open_tasks()
    _, it = t.snapshot_and_watch_tasks()
    ends = []

    def read():
        for _ in it:
            pass
        ends.append(True)

    r = threading.Thread(target=read)
    r.start()
    (it if closer == "iterator" else t).close()
    joined(r)
    assert ends == [True]


def test_async_watches():
    async def main():
        t = open_tasks()
        a = AsyncTasksAdapter(t)
        it = await a.watch_tasks(order_by="id_asc")
        assert it.__aiter__() is it and await it.__anext__() == []
        snap, it2 = await a.snapshot_and_watch_tasks()
        assert snap == []
        # Two steps in flight: whichever takes the lock first gets the next
        # result, the other the one after.
        steps = {it.__anext__(), it.__anext__()}
        a.create(1, "x", 1)
        done, pending = await asyncio.wait(steps, return_when=asyncio.FIRST_COMPLETED)
        assert [ids(d.result()) for d in done] == [[1]]
        a.create(2, "y", 2)
        assert ids(await pending.pop()) == [1, 2]
        # A step cancelled while it waits closes the iterator.
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(it.__anext__(), 0.05)
        await a.wait_for_seq(a.create(3, "z", 3))
        with pytest.raises(StopAsyncIteration):
            await it.__anext__()
        _, it2 = await a.snapshot_and_watch_tasks()
        waiting = asyncio.ensure_future(it2.__anext__())
        await asyncio.sleep(0.01)
        it2.close()
        with pytest.raises(StopAsyncIteration):
            await waiting
        assert await it2.aclose() is None
        with pytest.raises(ValueError):
            a.watch_tasks(status="done")
        # A closed adapter ends its watches.
        _, it3 = await a.snapshot_and_watch_tasks()
        pending = asyncio.ensure_future(it3.__anext__())
        await asyncio.sleep(0.01)
        t.close()
        with pytest.raises(StopAsyncIteration):
            await pending
        return it3

    it3 = asyncio.run(asyncio.wait_for(main(), BOUND))
    with pytest.raises(RuntimeError):
        it3.aclose()


def test_a_batch_taken_for_a_cancelled_step_goes_to_the_next():
    async def main():
        t = open_tasks()
        a = AsyncTasksAdapter(t)
        _, it = await a.snapshot_and_watch_tasks()
        _zav._testing.hold_watch_deliveries(True)
        try:
            step = it.__anext__()
            a.create(1, "x", 1)
            for _ in range(int(BOUND / 0.01)):
                if _zav._testing.held_watch_deliveries() == 1:
                    break
                await asyncio.sleep(0.01)
            step.cancel()
        finally:
            _zav._testing.hold_watch_deliveries(False)
        with pytest.raises(asyncio.CancelledError):
            await step
        await asyncio.sleep(0)
        assert ids(await it.__anext__()) == [1]

    asyncio.run(asyncio.wait_for(main(), BOUND))


# ---- lifetime ----


def test_dropped_adapters_leave_no_fold_behind():
    p = Pelox()
    gc.collect()
    before = _zav._testing.live_fold_tasks()
    for _ in range(1000):
        t = TasksAdapter.open(p, 1)
        a = AsyncTasksAdapter(t)
        it = t.watch_tasks()
        del t, a, it
    for _ in range(int(BOUND / 0.01)):
        if _zav._testing.live_fold_tasks() <= before:
            break
        threading.Event().wait(0.01)
    assert _zav._testing.live_fold_tasks() <= before
    # A watch still holding one keeps it folding: another writer's task
    # reaches it.
    t = TasksAdapter.open(p, 1)
    it = t.watch_tasks(order_by="id_asc")
    del t
    gc.collect()
    first = next(it)
    TasksAdapter.open(p, 2).create(10**6, "seen", 1)
    for _ in range(100):
        batch = next(it)
        if 10**6 in ids(batch):
            break
    assert ids(batch)[-1] == 10**6 and len(batch) == len(first) + 1



INTERRUPTED = r"""
from zav._zav import Pelox, TasksAdapter
p = Pelox()
t = TasksAdapter.open(p, 1)
tail = p.open_file("some/log").tail()
for name, wait in (("wait_for_seq", lambda: t.wait_for_seq(10**9)), ("tail", lambda: next(tail)),
                   ("watch", lambda: next(t.snapshot_and_watch_tasks()[1]))):
    try:
        print("ready", flush=True)
        wait()
    except KeyboardInterrupt:
        print("interrupted", name, flush=True)
"""


def test_ctrl_c_ends_blocking_waits():
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED], stdout=subprocess.PIPE, text=True)
    try:
        for name in ("wait_for_seq", "tail", "watch"):
            assert child.stdout.readline() == "ready\n"
            time.sleep(0.2)  # most likely blocked by now; an earlier signal ends the same way
            child.send_signal(signal.SIGINT)
            assert child.stdout.readline() == f"interrupted {name}\n"
        assert child.wait(BOUND) == 0
    finally:
        child.kill()
