"""Ctrl-C during the blocking calls of `Zav`: a child process makes the call
against a backend that answers nothing (a redis-server stopped with SIGSTOP,
or a UDP peer that is not there) and gets SIGINT. The call must end with
KeyboardInterrupt at once instead of when the backend's time-outs run out,
leave the object in a sound state, and the process must exit quietly."""

import json
import os
import queue
import signal
import subprocess
import sys
import threading
import time

import pytest

# Far beyond the bounds below: a call that ignored Ctrl-C would still be
# waiting when they run out.
LONG_MS = 120_000
# How long an interrupted call may take to end, on a loaded machine.
PROMPT = 4.0

CHILD = r"""
import json, pathlib, signal, sys, time
from zav import Zav

case, url = sys.argv[1], sys.argv[2]
LONG = int(sys.argv[3])
redis = dict(redis_url=url, redis_connect_timeout_ms=LONG, redis_command_timeout_ms=LONG)

def say(*words, **values):
    print(" ".join(words), json.dumps(values), flush=True)

def wait_for(word):
    line = sys.stdin.readline().strip()
    assert line == word, line

def threads():
    names = []
    for comm in pathlib.Path("/proc/self/task").glob("*/comm"):
        try:
            names.append(comm.read_text().strip())
        except OSError:
            pass
    return names

def call(what, fn):
    say("calling", what=what)
    try:
        fn()
    except KeyboardInterrupt:
        return True
    return False

if case == "construct":
    say("ready")
    wait_for("go")
    interrupted = call("Zav()", lambda: Zav(num_shards=2, **redis))
    import gc; gc.collect()
    say("interrupted" if interrupted else "returned", bus_threads=threads().count("zav-bus"))
elif case == "handshake":
    interrupted = call("Zav()", lambda: Zav(num_shards=1, zav_bind_addr="127.0.0.1:0", zav_peer_addr=url,
                                           zav_psk="5a" * 32, zav_role="initiator", zav_peer_public_key="11" * 32))
    import gc; gc.collect()
    say("interrupted" if interrupted else "returned", bus_threads=threads().count("zav-bus"))
elif case in ("poll", "flush", "shutdown"):
    b = Zav(num_shards=1, ring_buffer_capacity=2**21, **redis)
    b.ingest_raw_batch(['{"before": %d}' % i for i in range(10)])
    b.flush()
    deadline = time.monotonic() + 10
    while len(b.poll(100)) < 10 and time.monotonic() < deadline:
        time.sleep(0.01)
    say("ready")
    wait_for("go")
    if case == "flush":
        # Enough that the stalled backend leaves events in the ring.
        b.ingest_raw_batch(["{}"] * 1_200_000)
    elif case == "shutdown":
        b.ingest_raw_batch(["{}"] * 1000)
    interrupted = call(case, getattr(b, case) if case != "poll" else lambda: b.poll(100))
    say("interrupted" if interrupted else "returned", repr=repr(b))
    wait_for("resumed")
    # The bus (or what is left of it) still works once the backend answers.
    if case == "shutdown":
        say("done", stats=repr(b.stats()), repr=repr(b))
    else:
        say("done", seen=len(b.poll(100)), repr=repr(b))
        b.shutdown()
elif case == "handler":
    # Signal handlers that use the bus during its own blocking calls.
    b = Zav(num_shards=1, **redis)
    say("ready")
    wait_for("go")
    seen = {}
    def during_poll(sig, frame):
        seen["repr"] = repr(b)
        b.shutdown()
    signal.signal(signal.SIGUSR1, during_poll)
    say("calling", what="poll")
    try:
        b.poll(10)
        say("returned")
    except RuntimeError as e:
        say("refused", message=str(e), repr=seen["repr"])
    b.ingest_raw("{}")
    def during_shutdown(sig, frame):
        seen["repr"] = repr(b)
        seen["stats"] = repr(b.stats())
        try:
            b.flush()
        except RuntimeError as e:
            seen["flush"] = str(e)
        seen["shutdown"] = b.shutdown()
        raise KeyboardInterrupt
    signal.signal(signal.SIGUSR1, during_shutdown)
    say("calling", what="shutdown")
    try:
        b.shutdown()
    except KeyboardInterrupt:
        say("interrupted", **seen)
elif case == "with":
    b = Zav(num_shards=1, ring_buffer_capacity=2**21, **redis)
    with b:
        say("ready")
        wait_for("go")
        b.ingest_raw_batch(["{}"] * 1_200_000)
        say("calling", what="flush")
        b.flush()
"""


class Child:
    """The child process, with its stdout read line by line on a thread so
    that every read is bounded."""

    def __init__(self, case, target):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        self.proc = subprocess.Popen([sys.executable, "-c", CHILD, case, target, str(LONG_MS)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=env)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def expect(self, word, timeout=60):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            pytest.fail(f"no {word!r} from the child within {timeout} s")
        if line is None:
            pytest.fail(f"the child ended before {word!r}:\n{self.stderr()}")
        got, _, values = line.partition(" ")
        assert got == word, (line, self.stderr() if got == "" else "")
        return json.loads(values)

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def interrupt_during(self, sig=signal.SIGINT):
        """Waits for the child to start its call, lets it block, sends `sig`;
        returns when it was sent."""
        self.expect("calling")
        time.sleep(0.3)
        start = time.monotonic()
        self.proc.send_signal(sig)
        return start

    def stderr(self):
        if self.proc.poll() is None:
            return ""
        return self.proc.stderr.read()

    def finish(self, timeout=30):
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            pytest.fail("the child did not exit")
        return self.proc.returncode, self.proc.stderr.read()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


ALARMING = ["lost sys.stderr", "Exception ignored", "FATAL", "terminate called", "Fatal Python error"]


def assert_quiet(stderr):
    for text in ALARMING:
        assert text not in stderr, stderr


@pytest.fixture
def child():
    made = []

    def make(case, target):
        made.append(Child(case, target))
        return made[-1]

    yield make
    for c in made:
        c.kill()


def test_construction_waiting_for_a_stalled_redis(child, redis_server):
    c = child("construct", redis_server.url)
    c.expect("ready")
    redis_server.pause()
    c.send("go")
    start = c.interrupt_during()
    values = c.expect("interrupted", timeout=PROMPT + 30)
    assert time.monotonic() - start < PROMPT
    # The runtime built for the object is gone with it.
    assert values["bus_threads"] == 0
    redis_server.resume()
    code, err = c.finish()
    assert code == 0, err
    assert_quiet(err)


def test_construction_waiting_for_a_handshake(child, free_port):
    c = child("handshake", f"127.0.0.1:{free_port('udp')}")
    start = c.interrupt_during()
    values = c.expect("interrupted", timeout=PROMPT + 30)
    assert time.monotonic() - start < PROMPT
    assert values["bus_threads"] == 0
    code, err = c.finish()
    assert code == 0, err
    assert_quiet(err)


@pytest.mark.parametrize("call", ["poll", "flush", "shutdown"])
def test_blocking_calls_against_a_stalled_redis(child, redis_server, call):
    c = child(call, redis_server.url)
    c.expect("ready", timeout=120)
    redis_server.pause()
    c.send("go")
    start = c.interrupt_during()
    values = c.expect("interrupted", timeout=PROMPT + 120)
    assert time.monotonic() - start < PROMPT
    # An interrupted poll or flush leaves the bus open; an interrupted
    # shutdown leaves it shut down.
    assert values["repr"] == ("Zav(shutdown)" if call == "shutdown" else "Zav(active)")
    redis_server.resume()
    c.send("resumed")
    values = c.expect("done", timeout=60)
    if call == "shutdown":
        assert values["stats"].startswith("Stats(events_ingested=1010,")
    else:
        # The connection carries on in step: the events flushed before the
        # stall come back.
        assert values["seen"] >= 10 and values["repr"] == "Zav(active)"
    code, err = c.finish()
    assert code == 0, err
    assert_quiet(err)


def test_leaving_a_with_block_after_ctrl_c_does_not_wait_for_a_stalled_backend(child, redis_server):
    c = child("with", redis_server.url)
    c.expect("ready", timeout=120)
    redis_server.pause()
    c.send("go")
    start = c.interrupt_during()
    code, err = c.finish(timeout=PROMPT + 60)
    # Flush interrupted, then shutdown given up once the backend took nothing
    # for a second.
    assert time.monotonic() - start < PROMPT + 2
    assert code == -signal.SIGINT, err
    assert err.rstrip().splitlines()[-2:] == [
        "KeyboardInterrupt",
        "zav: shutdown after KeyboardInterrupt stopped waiting for the backend; events it had not taken are lost",
    ], err
    assert_quiet(err)


def test_signal_handlers_may_use_the_bus_inside_its_blocking_calls(child, redis_server):
    # The call holds the bus's lock while the handler runs on the same
    # thread: what would wait for that lock is refused or answered instead.
    c = child("handler", redis_server.url)
    c.expect("ready")
    redis_server.pause()
    c.send("go")
    c.interrupt_during(signal.SIGUSR1)
    values = c.expect("refused", timeout=PROMPT + 30)
    assert values == {"message": "shutdown() called from a signal handler during flush() or poll() of the same bus",
                      "repr": "Zav(active)"}
    c.interrupt_during(signal.SIGUSR1)
    values = c.expect("interrupted", timeout=PROMPT + 30)
    assert values.pop("stats").startswith("Stats(events_ingested=1,")
    assert values == {"repr": "Zav(shutdown)", "flush": "EventBus has been shut down", "shutdown": None}
    redis_server.resume()
    code, err = c.finish()
    assert code == 0, err
    assert_quiet(err)
