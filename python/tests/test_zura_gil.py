"""The interpreter lock against the mesh's waits, on runtimes of two workers:
Python callbacks keep completing on the blocking pool and other threads keep
running while a thread sits in publish, subscribe_channel or shutdown.

The run is a child process with a time-out, so a hang fails the test instead
of hanging the suite."""

from test_zura import STRESS_PRELUDE, run_stress_child

STRESS = STRESS_PRELUDE + r"""
TIMEOUT = "channel: connection error: membership ack timeout (5s) for channel stress/silent"

stop = threading.Event()
counts = {"awaited": 0, "dispatched": 0, "spun": 0, "published": 0}


def awaiting():
    # Each completion is handed back through the blocking pool, which needs
    # the interpreter lock.
    async def one():
        while not stop.is_set():
            assert await _zav._testing.sleep_then(1, b"x") == b"x"
            counts["awaited"] += 1

    async def main():
        await asyncio.gather(*(one() for _ in range(4)))

    asyncio.run(main())


def dispatching():
    async def coro(n):
        await asyncio.sleep(0.001)
        return n

    while not stop.is_set():
        assert _zav._testing.dispatch_wait(coro(7), 10000) == 7
        counts["dispatched"] += 1


def spinning():
    while not stop.is_set():
        counts["spun"] += 1
        time.sleep(0.0005)


# Daemons, so that a failed check ends the run instead of leaving it waiting.
workers = [threading.Thread(target=f, daemon=True) for f in (awaiting, dispatching, spinning)]
for w in workers:
    w.start()


def progress_during(call, *args):
    before = dict(counts)
    out = call(*args)
    return out, {k: counts[k] - before[k] for k in counts}


publisher = ZavZura("127.0.0.1:0", PSK)
subscriber = ZavZura("127.0.0.2:0", PSK)
silent = ZavZura("127.0.0.3:0", PSK)
pair(publisher, subscriber)
pair(silent, subscriber)
for m in (publisher, subscriber, silent):
    m.start()
silent_id = silent.node_id
silent.shutdown()  # the subscriber keeps its session: a request to it goes unanswered

publisher.register_channel("stress/news")
for i in range(50):
    subscriber.subscribe_channel(publisher.node_id, "stress/news")
    report = publisher.publish("stress/news", b"%d" % i, on_failure="collect")
    assert report["delivered"] == 1, report
    if i % 10 == 9:
        subscriber.unsubscribe_channel(publisher.node_id, "stress/news")

# A subscribe that waits out the whole acknowledgement time-out, while
# another thread publishes and tries to shut the waiting mesh down.
borrowed = []


def meanwhile():
    time.sleep(1)
    try:
        subscriber.shutdown()
        borrowed.append("shut down")
    except RuntimeError as e:
        borrowed.append(str(e))
    deadline = time.monotonic() + 2
    while time.monotonic() < deadline:
        publisher.publish("stress/news", b"meanwhile")
        counts["published"] += 1


helper = threading.Thread(target=meanwhile, daemon=True)
helper.start()


def silent_subscribe():
    try:
        subscriber.subscribe_channel(silent_id, "stress/silent")
    except _zav.ChannelError as e:
        return str(e)


text, moved = progress_during(silent_subscribe)
helper.join(30)
assert text == TIMEOUT, text
assert borrowed == ["Already borrowed"], borrowed
assert all(moved[k] > 0 for k in moved), moved

# The shutdowns wait for the nodes' loops while the callbacks go on.
publisher.shutdown()
subscriber.shutdown()
stop.set()
for w in workers:
    w.join(30)
    assert not w.is_alive()
print("ok", counts, flush=True)
"""


def test_callbacks_and_other_threads_run_while_a_thread_waits_on_the_mesh():
    run_stress_child(STRESS, 120)
