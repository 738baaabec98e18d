"""Running Python coroutines for the core on the dispatcher loop: outcomes,
cancellation both ways, and the one dispatcher thread."""

import asyncio
import subprocess
import sys
import threading

import pytest

from zav import _zav



def dispatch_wait(coro, timeout_ms=10_000):
    """Bounded, so that a lost outcome fails the test instead of hanging it."""
    return _zav._testing.dispatch_wait(coro, timeout_ms)


async def returns(v):
    await asyncio.sleep(0)
    return v


async def raises():
    await asyncio.sleep(0)
    raise ValueError("handler failed")


async def cancels_itself():
    asyncio.current_task().cancel()
    await asyncio.sleep(0)


def test_outcomes_reach_the_caller_unchanged():
    marker = object()
    assert dispatch_wait(returns(marker)) is marker
    assert dispatch_wait(returns(None)) is None
    with pytest.raises(ValueError, match="^handler failed$") as info:
        dispatch_wait(raises())
    assert info.value.__traceback__ is not None
    with pytest.raises(RuntimeError, match="^async handler coroutine was cancelled$"):
        dispatch_wait(cancels_itself())


def test_abandoning_the_wait_cancels_the_coroutine():
    started, cancelled = threading.Event(), threading.Event()

    async def forever():
        started.set()
        try:
            await asyncio.sleep(60)
        except asyncio.CancelledError:
            cancelled.set()
            raise

    with pytest.raises(TimeoutError):
        dispatch_wait(forever(), timeout_ms=200)
    assert started.is_set()
    assert cancelled.wait(10)


def test_a_busy_loop_queues_the_next_coroutine():
    release = threading.Event()
    results = []

    async def slow():
        while not release.is_set():
            await asyncio.sleep(0.01)
        return "slow"

    t = threading.Thread(target=lambda: results.append(dispatch_wait(slow(), timeout_ms=10_000)))
    t.start()
    assert dispatch_wait(returns("quick"), timeout_ms=10_000) == "quick"
    release.set()
    t.join(10)
    assert results == ["slow"]


def test_coroutines_run_on_the_dispatcher_thread():
    async def where():
        return threading.current_thread().name

    assert dispatch_wait(where()) == "zav-py-async-dispatcher"


FIRST_DISPATCH = r"""
import __main__, asyncio, threading
import zav
from zav import _zav

def dispatchers():
    return [t for t in threading.enumerate() if t.name == "zav-py-async-dispatcher"]

assert dispatchers() == []
async def one():
    return 1
assert _zav._testing.dispatch_wait(one()) == 1
assert len(dispatchers()) == 1 and dispatchers()[0].daemon
assert _zav._testing.dispatch_wait(one()) == 1
assert len(dispatchers()) == 1
assert not hasattr(__main__, "_loop") and not hasattr(__main__, "_runner")
print("ok")
"""


def test_the_first_dispatch_starts_the_one_dispatcher_thread():
    out = subprocess.run([sys.executable, "-c", FIRST_DISPATCH], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


testing = _zav._testing


def test_cancelling_a_guarded_awaitable_cancels_its_call():
    async def main():
        pending, done = testing.next_cancel_token(), testing.next_cancel_token()
        assert 0 < pending < done
        await asyncio.wait_for(testing.guarded_sleep(1, done), 10)
        task = asyncio.ensure_future(testing.guarded_sleep(60_000, pending))
        await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        for _ in range(500):
            if testing.token_cancelled(pending):
                break
            await asyncio.sleep(0.01)
        return testing.token_cancelled(pending), testing.token_cancelled(done)

    assert asyncio.run(asyncio.wait_for(main(), 20)) == (True, False)
