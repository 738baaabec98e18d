"""Awaitables: core work on the shared runtime completing asyncio futures,
and cancellation from Python reaching the core task."""

import asyncio
import gc
import subprocess
import sys
import time
import weakref

import pytest

from zav import _zav

T = _zav._testing
BOUND = 10  # seconds; every wait below is bounded so a hang fails


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, BOUND))


async def eventually(predicate, what):
    deadline = time.monotonic() + BOUND
    while not predicate():
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}")
        await asyncio.sleep(0.005)


def test_resolves_with_the_core_result():
    async def main():
        probe = T.Probe()
        fut = T.sleep_then(20, b"payload", probe)
        assert isinstance(fut, asyncio.Future) and not fut.done()
        value = await fut
        return value, probe

    value, probe = run(main())
    assert value == b"payload"
    assert probe.started and probe.completed and probe.stopped


def test_fails_with_the_core_error():
    async def main():
        with pytest.raises(RuntimeError) as info:
            await T.fail_after(10, "core said no")
        return info.value

    err = run(main())
    assert str(err) == "core said no"
    assert err.kind == "test"


def test_a_fault_in_the_core_task_is_reported_not_lost():
    async def main():
        with pytest.raises(RuntimeError) as info:
            await T.panic_after(5, "invariant broken")
        return info.value

    assert str(run(main())) == "async task panicked: invariant broken"


def test_work_starts_without_being_awaited():
    async def main():
        probe = T.Probe()
        fut = T.sleep_then(1, b"x", probe)
        await eventually(lambda: probe.completed, "the core task")
        await asyncio.sleep(0)
        return fut

    fut = run(main())
    assert fut.done() and fut.result() == b"x"


def test_no_running_loop_is_refused_before_any_work():
    probe = T.Probe()
    with pytest.raises(RuntimeError, match="no running event loop"):
        T.sleep_then(1, b"x", probe)
    time.sleep(0.05)
    assert not probe.started


async def _cancel_directly(fut):
    fut.cancel()
    with pytest.raises(asyncio.CancelledError):
        await fut


async def _time_out_the_waiter(fut):
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(fut, 0.05)


@pytest.mark.parametrize("cancel", [_cancel_directly, _time_out_the_waiter], ids=["cancel", "wait_for-timeout"])
def test_cancelling_the_future_stops_the_core_task(cancel):
    async def main():
        probe = T.Probe()
        fut = T.sleep_then(60_000, b"never", probe)
        await eventually(lambda: probe.started, "the core task to start")
        await cancel(fut)
        await eventually(lambda: probe.stopped, "the core task to stop")
        return probe

    probe = run(main())
    assert not probe.completed


def test_cancelled_before_the_core_task_runs():
    async def main():
        probes = [T.Probe() for _ in range(50)]
        futs = [T.sleep_then(60_000, b"x", p) for p in probes]
        for f in futs:
            f.cancel()
        await eventually(lambda: all(p.stopped or not p.started for p in probes), "every core task to stop")
        await asyncio.sleep(0.05)
        return probes

    for p in run(main()):
        assert not p.completed
        assert p.stopped or not p.started


def test_cancelled_future_is_released():
    async def main():
        probe = T.Probe()
        fut = T.sleep_then(60_000, b"x", probe)
        ref = weakref.ref(fut)
        await eventually(lambda: probe.started, "the core task to start")
        fut.cancel()
        del fut
        await eventually(lambda: probe.stopped, "the core task to stop")

        def gone():
            gc.collect()
            return ref() is None

        await eventually(gone, "the future to be released")

    run(main())


def test_many_at_once_each_gets_its_own_result():
    async def main():
        futs = [T.sleep_then(i % 7, str(i).encode()) for i in range(300)]
        return await asyncio.gather(*futs)

    assert run(main()) == [str(i).encode() for i in range(300)]


def test_loop_closed_before_completion_is_harmless():
    probe = T.Probe()

    async def main():
        T.sleep_then(100, b"late", probe)

    asyncio.run(main())  # returns at once and closes its loop
    deadline = time.monotonic() + BOUND
    while not probe.stopped and time.monotonic() < deadline:
        time.sleep(0.01)
    assert probe.completed and probe.stopped
    time.sleep(0.05)  # the completion hand-off runs against a closed loop
    assert run(T_sleep_then_again()) == b"still works"


async def T_sleep_then_again():
    return await T.sleep_then(1, b"still works")


def test_loops_on_two_threads_each_complete_their_own():
    import threading

    results = {}

    def worker(name):
        async def main():
            loop = asyncio.get_running_loop()
            value = await T.sleep_then(20, name.encode())
            return value, loop

        value, loop = asyncio.run(asyncio.wait_for(main(), BOUND))
        results[name] = (value, loop, threading.get_ident())

    threads = [threading.Thread(target=worker, args=(n,)) for n in ("a", "b")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(BOUND)
    assert sorted(results) == ["a", "b"]
    assert results["a"][0] == b"a" and results["b"][0] == b"b"
    assert results["a"][1] is not results["b"][1]


def test_a_burst_of_completions_does_not_take_a_thread_each():
    import pathlib

    def threads_named(name):
        n = 0
        for comm in pathlib.Path("/proc/self/task").glob("*/comm"):
            try:
                n += comm.read_text().strip() == name
            except OSError:  # the thread ended meanwhile
                pass
        return n

    async def main():
        return await asyncio.gather(*[T.sleep_then(5, b"x") for _ in range(500)])

    before = threads_named("zav-py-async")
    assert run(main()) == [b"x"] * 500
    # Reactor workers plus a handful of blocking-pool threads, not hundreds.
    assert threads_named("zav-py-async") - before < 50


EXIT_WITH_WORK_IN_FLIGHT = r"""
import asyncio
from zav import _zav

async def main():
    for i in range(1000):
        _zav._testing.sleep_then(i % 10, b"x")
    await asyncio.sleep(0.003)

asyncio.run(main())
"""


def test_interpreter_exit_with_work_in_flight_is_clean():
    # Completions race the interpreter's shutdown: none may attach to a
    # finalising interpreter. The race is timing-dependent, hence the repeats.
    for _ in range(8):
        out = subprocess.run([sys.executable, "-c", EXIT_WITH_WORK_IN_FLIGHT], capture_output=True, timeout=60)
        assert (out.returncode, out.stderr) == (0, b"")
