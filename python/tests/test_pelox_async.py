"""The asyncio log file and its tail: the shared core file, the awaitable
tail, close and aclose, cancellation, and an item taken by a step whose
awaitable was cancelled before it got it."""

import asyncio

import pytest

from zav import _zav
from zav._zav import AsyncPeloxFile, AsyncPeloxTailIter, Pelox, PeloxError, PeloxFile

BOUND = 20.0


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, BOUND))


async def until(predicate):
    for _ in range(int(BOUND / 0.01)):
        if predicate():
            return
        await asyncio.sleep(0.01)
    raise AssertionError("not reached in time")


def test_constructor_and_shared_file():
    f = Pelox().open_file("a/b")
    for bad in (None, 1, "a/b", object()):
        with pytest.raises(TypeError):
            AsyncPeloxFile(bad)
    a = AsyncPeloxFile(file=f)
    assert a.append(b"x") == 0 and f.append(b"y") == 1
    assert len(a) == len(f) == 2
    assert [e.payload for e in a.read_range(0, 10)] == [b"x", b"y"]
    assert a.append_batch([]) is None
    a.sync()
    with pytest.raises(TypeError):
        AsyncPeloxTailIter()
    a.close()
    with pytest.raises(PeloxError, match="^append: file closed$"):
        f.append(b"z")
    AsyncPeloxFile(f)  # over a closed file too


def test_tail_subscribes_at_the_call_and_follows():
    async def main():
        f = Pelox().open_file("a/t")
        a = AsyncPeloxFile(f)
        a.append(b"0")
        pending = a.tail()  # subscribed now, whether or not it is awaited at once
        await asyncio.sleep(0)
        f.append(b"1")
        it = await pending
        assert it.__aiter__() is it
        got = [(await it.__anext__()).payload for _ in range(2)]
        assert got == [b"0", b"1"]
        later = asyncio.ensure_future(it.__anext__())
        await asyncio.sleep(0)
        f.append(b"2")
        assert (await later).seq == 2
        ahead = await a.tail(from_seq=5)
        for i in range(3, 7):
            a.append(b"%d" % i)
        assert [(await ahead.__anext__()).seq for _ in range(2)] == [5, 6]
        a.close()
        assert [e.seq async for e in it] == [3, 4, 5, 6]  # queued before the close, then the end
        closed_tail = await a.tail()
        with pytest.raises(StopAsyncIteration):
            await closed_tail.__anext__()

    run(main())


def test_lag_is_reported_once():
    async def main():
        f = Pelox().open_file("a/lag")
        f.append_batch([b"x"] * 1025)
        it = await AsyncPeloxFile(f).tail()
        with pytest.raises(PeloxError) as e:
            await it.__anext__()
        assert str(e.value) == "tail: tail subscriber lagged; stream disconnected"
        with pytest.raises(StopAsyncIteration):
            await it.__anext__()
        # Overflow of an unread tail: its events, then the lag.
        g = Pelox().open_file("a/lag2")
        slow = await AsyncPeloxFile(g).tail()
        for _ in range(1025):
            g.append(b"y")
        for _ in range(1024):
            await slow.__anext__()
        with pytest.raises(PeloxError, match="lagged"):
            await slow.__anext__()
        with pytest.raises(StopAsyncIteration):
            await slow.__anext__()

    run(main())


def test_close_aclose_and_cancel_stop_the_iterator():
    async def main():
        f = Pelox().open_file("a/c")
        a = AsyncPeloxFile(f)
        it = await a.tail()
        waiting = asyncio.ensure_future(it.__anext__())
        await asyncio.sleep(0.01)
        it.close()
        with pytest.raises(StopAsyncIteration):
            await waiting
        it.close()
        assert await it.aclose() is None
        assert await it.aclose() is None
        f.append(b"late")
        with pytest.raises(StopAsyncIteration):
            await it.__anext__()

        # A step cancelled while it waits closes the iterator for everyone.
        it = await a.tail(100)
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(it.__anext__(), 0.05)
        f.append(b"after")
        with pytest.raises(StopAsyncIteration):
            await it.__anext__()

        # Two steps in flight take two different events.
        it = await a.tail(f.append(b"p"))
        first, second = it.__anext__(), it.__anext__()
        f.append(b"q")
        assert sorted([(await first).payload, (await second).payload]) == [b"p", b"q"]

    run(main())


def test_aclose_without_a_loop_still_closes():
    f = Pelox().open_file("a/n")

    async def open_tail():
        return await AsyncPeloxFile(f).tail()

    it = asyncio.run(open_tail())
    with pytest.raises(RuntimeError):
        it.aclose()
    with pytest.raises(RuntimeError):
        AsyncPeloxFile(f).tail()

    async def step():
        f.append(b"x")
        with pytest.raises(StopAsyncIteration):
            await it.__anext__()

    run(step())


def test_an_item_taken_for_a_cancelled_step_goes_to_the_next():
    # The step completes with the event, and its future is cancelled while
    # the event is on its way to it: the event must not be lost.
    async def main():
        f = Pelox().open_file("a/keep")
        it = await AsyncPeloxFile(f).tail()
        _zav._testing.hold_watch_deliveries(True)
        try:
            step = it.__anext__()
            f.append(b"kept")
            await until(lambda: _zav._testing.held_watch_deliveries() == 1)
            step.cancel()
        finally:
            _zav._testing.hold_watch_deliveries(False)
        with pytest.raises(asyncio.CancelledError):
            await step
        await asyncio.sleep(0)  # the cancelled future's callbacks run at the loop's next turn
        f.append(b"next")
        assert (await it.__anext__()).payload == b"kept"
        assert (await it.__anext__()).payload == b"next"

    run(main())
