"""The memory store from Python: commands and the twelve filters against a
pure-Python model, snapshots, read-your-writes waits and their bound,
watches (blocking and asyncio) and the adapter's lifetime."""

import asyncio
import gc
import random
import threading

import pytest

from zav import _zav
from zav._zav import AsyncMemoriesAdapter, MemoriesAdapter, MirvanError, Pelox, WriteToken

BOUND = 20.0
ORIGIN = 0xABC

CONTENTS = ["Weekly Report", "say hello", "İstanbul trip", "STRASSE ẞ", "\u212a-band", "kilo", "äpfel", "plain",
            "", "Straße"]
NEEDLES = ["", "report", "HELLO", "İ", "i̇", "ẞ", "ß", "\u212a", "k", "ÄPFEL", "zzz", "a"]
TAGS = ["a", "b", "c", ""]
SOURCES = ["agent", "user", "Agent"]


def joined(thread):
    thread.join(BOUND)
    assert not thread.is_alive()


def open_mem(pelox=None, origin=ORIGIN):
    return MemoriesAdapter.open(pelox or Pelox(), origin)


class Model:
    def __init__(self):
        self.mems = {}

    def apply(self, op, *args):
        if op == "store":
            i, content, tags, source, now = args
            old = self.mems.get(i)
            self.mems[i] = dict(id=i, content=content, tags=list(tags), source=source,
                                created_ns=old["created_ns"] if old else now, updated_ns=now,
                                pinned=old["pinned"] if old else False)
        elif op == "retag":
            i, tags, now = args
            if i in self.mems:
                self.mems[i].update(tags=list(tags), updated_ns=now)
        elif op in ("pin", "unpin"):
            i, now = args
            if i in self.mems:
                self.mems[i].update(pinned=op == "pin", updated_ns=now)
        elif op == "delete":
            self.mems.pop(args[0], None)


def ascii_fold(text):
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in text)


def matches(needle, content):
    low = needle.lower()
    if low.isascii():
        return low in ascii_fold(content)
    return low in content.lower()


ORDERS = {"id_asc": ("id", False), "id_desc": ("id", True), "created_asc": ("created_ns", False),
          "created_desc": ("created_ns", True), "updated_asc": ("updated_ns", False),
          "updated_desc": ("updated_ns", True)}


def query(model, source=None, content_contains=None, tag=None, any_tag=None, all_tags=None, pinned=None,
          created_after_ns=None, created_before_ns=None, updated_after_ns=None, updated_before_ns=None,
          order_by="id_asc", limit=None):
    out = []
    for m in model.mems.values():
        if source is not None and m["source"] != source:
            continue
        if content_contains is not None and not matches(content_contains, m["content"]):
            continue
        if tag is not None and tag not in m["tags"]:
            continue
        if any_tag and not any(t in m["tags"] for t in any_tag):
            continue
        if all_tags and not all(t in m["tags"] for t in all_tags):
            continue
        if pinned is not None and m["pinned"] != pinned:
            continue
        for key, bound, lower in (("created_ns", created_after_ns, True), ("created_ns", created_before_ns, False),
                                  ("updated_ns", updated_after_ns, True), ("updated_ns", updated_before_ns, False)):
            if bound is not None and (m[key] < bound if lower else m[key] > bound):
                break
        else:
            out.append(m)
    key, reverse = ORDERS[order_by.lower()]
    out.sort(key=lambda m: m["id"])
    out.sort(key=lambda m: m[key], reverse=reverse)
    return out if limit is None else out[:limit]


def as_dicts(mems):
    return [dict(id=m.id, content=m.content, tags=m.tags, source=m.source, created_ns=m.created_ns,
                 updated_ns=m.updated_ns, pinned=m.pinned) for m in mems]


def ids(mems):
    return [m.id for m in mems]


def random_writes(adapter, model, rng, n):
    seq = None
    for _ in range(n):
        i = rng.randrange(40)
        now = rng.randrange(100)
        op = rng.choice(["store", "store", "retag", "pin", "unpin", "delete"])
        if op == "store":
            args = (i, rng.choice(CONTENTS), rng.sample(TAGS, rng.randrange(3)), rng.choice(SOURCES), now)
        elif op == "retag":
            args = (i, rng.sample(TAGS, rng.randrange(3)), now)
        elif op in ("pin", "unpin"):
            args = (i, now)
        else:
            args = (i,)
        seq = getattr(adapter, op)(*args)
        model.apply(op, *args)
    return seq


def by_id(rows):
    return sorted(rows, key=lambda m: m["id"])


def test_queries_follow_the_model():
    rng = random.Random(7)
    m = open_mem()
    model = Model()
    seq = random_writes(m, model, rng, 400)
    m.wait_for_token(WriteToken(ORIGIN, seq), 10_000)
    assert m.count() == len(model.mems)
    filters = [dict(), dict(source="agent"), dict(tag=""), dict(tag="a"), dict(any_tag=[]), dict(all_tags=[]),
               dict(any_tag=["a", "c"]), dict(all_tags=["a", "b"]), dict(pinned=True), dict(pinned=False),
               dict(created_after_ns=50), dict(created_before_ns=50), dict(updated_after_ns=30, updated_before_ns=60)]
    filters += [dict(content_contains=n) for n in NEEDLES]
    for f in filters:
        for order in ORDERS:
            for limit in (None, 0, 3, 1000):
                got = m.list_memories(**f, order_by=order.upper(), limit=limit)
                want = query(model, **f, order_by=order, limit=limit)
                if order.startswith("id"):
                    assert as_dicts(got) == want, (f, order, limit)
                else:  # equal keys keep the state's unspecified order
                    key = ORDERS[order][0]
                    assert [g[key] for g in as_dicts(got)] == [w[key] for w in want], (f, order, limit)
                    if limit is None:
                        assert by_id(as_dicts(got)) == by_id(want)
        assert by_id(as_dicts(m.list_memories(**f))) == by_id(query(model, **f))
    # the snapshot reopens the same state
    state, last = m.snapshot()
    again = MemoriesAdapter.open_from_snapshot(Pelox(), ORIGIN, state, last)
    assert as_dicts(again.list_memories(order_by="id_asc")) == as_dicts(m.list_memories(order_by="id_asc"))


@pytest.mark.parametrize("needle,content,match", [
    ("HELLO", "say hello", True), ("", "", True), ("ÄPFEL", "äpfel", True), ("İ", "i̇stanbul", True),
    ("İ", "istanbul", False), ("ẞ", "STRASSE ß", True), ("\u212a", "k", True), ("k", "\u212a", False),
    ("K", "kilo", True)])
def test_needles(needle, content, match):
    m = open_mem()
    m.wait_for_seq(m.store(1, content, [], "s", 1))
    assert ids(m.list_memories(content_contains=needle)) == ([1] if match else [])


def test_commands_values_and_argument_errors():
    m = open_mem()
    s1 = m.store(1, 'a "q"\nb', ["x", "", "x"], "src", 5)
    s2 = m.pin(1, 6)
    assert s2 > s1
    m.wait_for_token(WriteToken(ORIGIN, s2))
    (mem,) = m.list_memories()
    assert repr(mem) == ('Memory(id=1, content="a \\"q\\"\\nb", tags=["x", "", "x"], source="src", pinned=true, '
                         'created_ns=5, updated_ns=6)')
    t1 = mem.tags
    t1.append("z")
    assert mem.tags == ["x", "", "x"] and mem.tags is not t1
    assert m.list_memories(created_after_ns=5, created_before_ns=5) and m.list_memories(tag="")
    with pytest.raises(ValueError, match='^invalid order_by "newest"$'):
        m.list_memories(order_by="Newest")
    for kw in (dict(limit=-1), dict(limit=2**32), dict(created_after_ns=2**64)):
        with pytest.raises(OverflowError):
            m.list_memories(**kw)
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        m.store(2, "c", "a", "s", 1)
    for kw in ("any_tag", "all_tags"):
        with pytest.raises(TypeError):
            m.list_memories(**{kw: "a"})
    with pytest.raises(TypeError):
        MemoriesAdapter.open_from_snapshot(Pelox(), 1, bytearray(b"x"))
    with pytest.raises(MirvanError, match="^MemoriesAdapter open_from_snapshot failed: "):
        MemoriesAdapter.open_from_snapshot(Pelox(), 1, b"garbage")
    with pytest.raises(MirvanError, match="snapshot last_seq at u64::MAX; cannot resume$"):
        MemoriesAdapter.open_from_snapshot(Pelox(), 1, m.snapshot()[0], 2**64 - 1)
    with pytest.raises(MirvanError, match="^MemoriesAdapter open failed: pelox: "):
        MemoriesAdapter.open(Pelox(), 1, persistent=True)
    assert MemoriesAdapter.open(Pelox(), 1).snapshot()[1] is None
    m.close()
    m.close()
    for op, args in (("store", (3, "c", [], "s", 1)), ("retag", (1, [], 1)), ("pin", (1, 1)),
                     ("unpin", (1, 1)), ("delete", (1,))):
        with pytest.raises(MirvanError, match=f"^{op} failed: adapter closed$"):
            getattr(m, op)(*args)
    assert ids(m.list_memories()) == [1]


def test_zero_deadline_and_wrong_origin():
    m = open_mem(origin=1)
    seq = m.store(1, "x", [], "s", 1)
    wrong = "wait_for_token: token origin 00000000000000ff != adapter origin 0000000000000001"
    for deadline in (0, 1000):
        with pytest.raises(MirvanError, match=f"^{wrong}$"):
            m.wait_for_token(WriteToken(255, seq), deadline)
    m.wait_for_seq(seq)
    m.wait_for_token(WriteToken(1, seq), 0)
    with pytest.raises(MirvanError, match="^wait_for_token: read-your-writes wait timed out$"):
        m.wait_for_token(WriteToken(1, seq + 100), 0)
    with pytest.raises(TypeError):
        m.wait_for_token((1, seq))


def test_a_corrupt_foreign_event_does_not_stall_waits():
    p = Pelox()
    m = open_mem(p)
    p.open_file("mirvan/memories").append(b"\xff" * 7)
    seq = m.store(5, "after", [], "s", 3)
    m.wait_for_token(WriteToken(ORIGIN, seq), 5000)
    assert ids(m.list_memories()) == [5]
    assert ids(open_mem(p).list_memories()) == [5]


def test_the_token_wait_bound_and_close_on_both_siblings():
    async def main():
        m = open_mem()
        a = AsyncMemoriesAdapter(m)
        seq = m.store(1, "x", [], "s", 1)
        await a.wait_for_seq(seq)
        far = WriteToken(ORIGIN, seq + 10)
        # The waits start in no set order: whichever comes last is refused.
        waits = [a.wait_for_token(far, 2**40) for _ in range(1025)]
        (refused,), _ = await asyncio.wait(waits, return_when=asyncio.FIRST_COMPLETED)
        with pytest.raises(MirvanError, match="^wait_for_token: read-your-writes wait-queue saturated; retry later$"):
            refused.result()
        await asyncio.sleep(0.05)
        waits.remove(refused)
        assert not any(w.done() for w in waits)
        with pytest.raises(MirvanError, match="timed out$"):
            await a.wait_for_token(far, 0)  # a poll takes no place
        # A wait cancelled by its time-out gives its place back.
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(waits.pop(), 0.05)
        for _ in range(int(BOUND / 0.01)):
            probe = a.wait_for_token(far, 2**40)
            await asyncio.sleep(0.01)
            if not probe.done():
                waits.append(probe)
                break
            probe.exception()
        else:
            pytest.fail("the cancelled wait kept its place")
        errors = []

        def blocking():
            try:
                m.wait_for_seq(seq + 10)
            except MirvanError as e:
                errors.append(str(e))

        th = threading.Thread(target=blocking)
        th.start()
        seq_wait = a.wait_for_seq(seq + 10)
        await asyncio.sleep(0.01)
        m.close()
        results = await asyncio.gather(*waits, seq_wait, return_exceptions=True)
        await asyncio.get_running_loop().run_in_executor(None, joined, th)
        stopped = f"wait_for_token: fold task stopped before reaching token seq (applied through {seq})"
        assert {str(r) for r in results[:-1]} == {stopped}
        assert str(results[-1]) == errors[0] == f"wait_for_seq: fold task stopped; folded_through=Some({seq})"
        assert not a.is_running()

    asyncio.run(asyncio.wait_for(main(), BOUND * 3))


def test_writer_thread_against_snapshot_and_watch():
    m = open_mem()
    snap, it = m.snapshot_and_watch_memories(tag="a", order_by="updated_desc", limit=50)
    assert snap == []
    def writer():
        rng = random.Random(3)
        for k in range(300):
            m.store(rng.randrange(60), "c", rng.sample(TAGS, 2), "s", k)
        m.store(10**6, "last", ["a"], "s", 10**6)

    th = threading.Thread(target=writer)
    th.start()
    last = None
    for batch in it:
        last = batch
        if batch and batch[0].id == 10**6:  # the last write: every earlier one is folded
            break
    joined(th)
    assert as_dicts(last) == as_dicts(m.list_memories(tag="a", order_by="updated_desc", limit=50))
    it.close()
    with pytest.raises(StopIteration):
        next(it)


def test_watch_shapes():
    m = open_mem()
    it = m.watch_memories(source="nobody")
    assert iter(it) is it and next(it) == []
    for i in (3, 1, 2):
        seq = m.store(i, "c", [], "s", i)
    m.wait_for_seq(seq)
    snap, it2 = m.snapshot_and_watch_memories(limit=2)
    assert ids(snap) == [1, 2]  # id order without an order, and the lowest ids under a limit
    m.store(0, "c", [], "s", 9)
    assert ids(next(it2)) == [0, 1]
    with pytest.raises(ValueError):
        m.watch_memories(order_by="nope")
    it.close()
    it.close()
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)


@pytest.mark.parametrize("closer", ["iterator", "adapter"])
def test_a_blocked_reader_ends_on_close(closer):
    m = open_mem()
    _, it = m.snapshot_and_watch_memories()
    ended = threading.Event()

    def reader():
        for _ in it:
            pass
        ended.set()

    th = threading.Thread(target=reader)
    th.start()
    threading.Event().wait(0.05)
    (it if closer == "iterator" else m).close()
    assert ended.wait(BOUND)
    joined(th)


def test_async_watches_end_on_adapter_close():
    async def main():
        m = open_mem()
        a = AsyncMemoriesAdapter(m)
        it = await a.watch_memories()
        assert await it.__anext__() == []
        m.store(1, "x", [], "s", 1)
        assert ids(await it.__anext__()) == [1]
        snap, it2 = await a.snapshot_and_watch_memories()
        assert ids(snap) == [1]
        pending = asyncio.ensure_future(it2.__anext__())
        await asyncio.sleep(0.01)
        a.close()
        with pytest.raises(StopAsyncIteration):
            await asyncio.wait_for(pending, BOUND)
        with pytest.raises(StopAsyncIteration):
            await it.__anext__()
        await it.aclose()

    asyncio.run(asyncio.wait_for(main(), BOUND))


def test_a_batch_taken_for_a_cancelled_step_goes_to_the_next():
    async def main():
        m = open_mem()
        a = AsyncMemoriesAdapter(m)
        _, it = await a.snapshot_and_watch_memories()
        _zav._testing.hold_watch_deliveries(True)
        try:
            step = it.__anext__()
            a.store(1, "x", [], "s", 1)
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


def test_dropped_handles_leave_no_fold_behind():
    p = Pelox()
    gc.collect()
    before = _zav._testing.live_fold_tasks()
    for _ in range(300):
        m = MemoriesAdapter.open(p, 1)
        a = AsyncMemoriesAdapter(m)
        it = m.watch_memories()
        del m, a, it
    for _ in range(int(BOUND / 0.01)):
        if _zav._testing.live_fold_tasks() <= before:
            break
        threading.Event().wait(0.01)
    assert _zav._testing.live_fold_tasks() <= before
