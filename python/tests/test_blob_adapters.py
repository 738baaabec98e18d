"""Python objects and file-system stores as blob adapters: the registry,
publish and resolve, and the drain at interpreter exit."""

import asyncio
import os
import subprocess
import sys
import threading
import uuid

import pytest

from zav import _zav
from zav._zav import (
    BlobError,
    BlobRef,
    async_blob_publish,
    async_blob_resolve,
    blob_adapter_ids,
    blob_adapter_registered,
    blob_publish,
    blob_resolve,
    register_blob_adapter,
    register_filesystem_blob_adapter,
    unregister_blob_adapter,
)

MAGIC = bytes([0xB0, 0xB1, 0xB2, 0xB3])
BACKEND = "blob backend error: "


@pytest.fixture
def ids():
    made = []

    def fresh(prefix="t"):
        made.append(f"{prefix}-{uuid.uuid4().hex}")
        return made[-1]

    yield fresh
    for i in made:
        unregister_blob_adapter(i)


class Store:
    """A dict-backed adapter; `fetch` returns what `shape` makes of the bytes."""

    def __init__(self, shape=bytes):
        self.blobs = {}
        self.shape = shape
        self.fetches = 0
        self.threads = set()

    def store(self, ref, data):
        self.threads.add(threading.current_thread().name)
        self.blobs[ref.uri] = data

    def fetch(self, ref):
        self.fetches += 1
        return self.shape(self.blobs[ref.uri])

    def fetch_range(self, ref, start, end):
        return self.blobs[ref.uri][start:end]

    def exists(self, ref):
        return ref.uri in self.blobs


class AsyncStore(Store):
    async def store(self, ref, data):
        await asyncio.sleep(0)
        self.threads.add(threading.current_thread().name)
        self.blobs[ref.uri] = data

    async def fetch(self, ref):
        await asyncio.sleep(0)
        self.fetches += 1
        return self.shape(self.blobs[ref.uri])


def returning(value):
    """An adapter whose fetch returns `value` (or raises it) whatever is stored."""

    class Fixed(Store):
        def fetch(self, ref):
            if isinstance(value, BaseException):
                raise value
            return value

    class AsyncFixed(Store):
        async def fetch(self, ref):
            if isinstance(value, BaseException):
                raise value
            return value

    return Fixed, AsyncFixed


@pytest.mark.parametrize("kind", ["sync", "async"])
@pytest.mark.parametrize(
    "returned, expected",
    [
        (b"hello", b"hello"),
        (bytearray(b"hello"), b"hello"),
        (list(b"hello"), b"hello"),
        ("hello", BACKEND + "fetch return: TypeError: "),
        (None, BACKEND + "fetch return: TypeError: "),
        (42, BACKEND + "fetch return: TypeError: "),
        (KeyError("x"), BACKEND + "fetch: KeyError: 'x'"),
        (ValueError("bad"), BACKEND + "fetch: ValueError: bad"),
    ],
)
def test_fetch_result_matrix(ids, kind, returned, expected):
    sync_cls, async_cls = returning(returned)
    aid = ids()
    register_blob_adapter(aid, (sync_cls if kind == "sync" else async_cls)())
    payload = blob_publish(aid, "mem:h", b"hello")
    if isinstance(expected, bytes):
        assert blob_resolve(aid, payload) == expected
    else:
        with pytest.raises(BlobError) as e:
            blob_resolve(aid, payload)
        assert e.value.args[0].startswith(expected), e.value.args[0]
        if not expected.endswith(": "):
            assert e.value.args[0] == expected


@pytest.mark.parametrize(
    "store_result",
    [42, None, "ignored"],
)
def test_store_result_is_ignored(ids, store_result):
    class S(Store):
        def store(self, ref, data):
            super().store(ref, data)
            return store_result

    aid = ids()
    register_blob_adapter(aid, S())
    assert blob_resolve(aid, blob_publish(aid, "mem:a", b"abc")) == b"abc"


def test_plain_store_returning_a_future_succeeds_unawaited(ids):
    loop = asyncio.new_event_loop()
    try:
        futures = []

        class S(Store):
            def store(self, ref, data):
                super().store(ref, data)
                futures.append(loop.create_future())
                return futures[-1]

        aid = ids()
        register_blob_adapter(aid, S())
        blob_publish(aid, "mem:f", b"x")
        assert len(futures) == 1 and not futures[0].done()
    finally:
        loop.close()


def test_none_instance_fails_each_operation_by_name(ids):
    aid = ids()
    register_blob_adapter(aid, None)
    with pytest.raises(BlobError) as e:
        blob_publish(aid, "mem:n", b"x")
    assert e.value.args[0].startswith(BACKEND + "store: AttributeError: ")
    fetching = ids()
    register_blob_adapter(fetching, Store())
    payload = blob_publish(fetching, "mem:n", b"x")
    with pytest.raises(BlobError) as e:
        blob_resolve(aid, payload)
    assert e.value.args[0].startswith(BACKEND + "fetch: AttributeError: ")
    assert unregister_blob_adapter(aid) is True
    assert unregister_blob_adapter(aid) is False


def test_async_adapters_share_one_loop_thread(ids):
    a, b = AsyncStore(), AsyncStore()
    ida, idb = ids(), ids()
    register_blob_adapter(ida, a)
    register_blob_adapter(idb, b)
    before = {t.name for t in threading.enumerate()}
    payloads = [blob_publish(ida, "mem:0", b"zero")]
    errors = []
    results = []

    def worker(i):
        try:
            adapter = ida if i % 2 else idb
            p = blob_publish(adapter, f"mem:{i}", bytes([i]) * 100)
            results.append(blob_resolve(adapter, p) == bytes([i]) * 100)
        except Exception as exc:  # noqa: BLE001
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(32)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not errors and results == [True] * 32
    assert len(a.threads | b.threads) == 1
    assert blob_resolve(ida, payloads[0]) == b"zero"
    new = {t.name for t in threading.enumerate()} - before
    assert len(new & (a.threads | b.threads)) <= 1


def test_registry_functions(ids, tmp_path):
    aid, fid = ids(), ids()
    register_blob_adapter(aid, Store())
    root = tmp_path / "missing" / "root"
    register_filesystem_blob_adapter(fid, str(root))
    assert not root.exists()
    assert blob_adapter_registered(aid) and blob_adapter_registered(fid)
    assert {aid, fid} <= set(blob_adapter_ids())
    for again in (lambda: register_blob_adapter(aid, None), lambda: register_filesystem_blob_adapter(aid, "/x")):
        with pytest.raises(BlobError) as e:
            again()
        assert e.value.args == ("blob adapter id already registered: " + aid,)
    assert blob_resolve(aid, blob_publish(aid, "mem:k", b"kept")) == b"kept"
    with pytest.raises(TypeError):
        register_filesystem_blob_adapter(ids(), tmp_path)
    with pytest.raises(TypeError):
        register_blob_adapter(b"id", Store())
    register_blob_adapter("", Store())
    try:
        assert blob_adapter_registered("")
    finally:
        assert unregister_blob_adapter("")
    assert not blob_adapter_registered(ids())


def test_filesystem_round_trip_and_scheme(ids, tmp_path):
    fid = ids()
    register_filesystem_blob_adapter(fid, str(tmp_path / "store"))
    for data in (b"", b"x" * 100_000):
        payload = blob_publish(fid, "file:blob", data)
        assert payload[:4] == MAGIC and BlobRef.from_encoded(payload).size == len(data)
        assert blob_resolve(fid, payload) == data
    for uri in ("zura:blob", "no-scheme"):
        with pytest.raises(BlobError) as e:
            blob_publish(fid, uri, b"x")
        assert e.value.args == ("blob scheme not supported: " + uri,)
    sid = ids()
    register_blob_adapter(sid, Store())
    assert blob_publish(sid, "no-scheme", b"x")[:4] == MAGIC


@pytest.mark.parametrize(
    "adapter_id, shown",
    [
        ("xyz", '"xyz"'),
        ('a"b', '"a\\"b"'),
        ("a\\b", '"a\\\\b"'),
        ("a\nb", '"a\\nb"'),
        ("e\u0301", '"e\\u{301}"'),
    ],
)
def test_unregistered_id_key_error(adapter_id, shown):
    message = f"blob adapter {shown} not registered"
    calls = [
        lambda: blob_publish(adapter_id, "u", b"x"),
        lambda: blob_resolve(adapter_id, b"inline"),
        lambda: async_blob_publish(adapter_id, "u", b"x"),
        lambda: async_blob_resolve(adapter_id, b"inline"),
    ]
    for call in calls:
        with pytest.raises(KeyError) as e:
            call()
        assert e.value.args == (message,)


def test_resolve_payload_table(ids):
    store = Store()
    aid = ids()
    register_blob_adapter(aid, store)
    for inline in (b"", b"ab", b"abcd", b"\xb0\xb1\xb2\xb4rest"):
        assert blob_resolve(aid, inline) == inline
    assert store.fetches == 0
    for payload, message in (
        (MAGIC, "blob ref decode failed: frame too short for version byte: 4 bytes"),
        (MAGIC + b"\x09", "blob ref version 9 not supported"),
    ):
        with pytest.raises(BlobError) as e:
            blob_resolve(aid, payload)
        assert e.value.args == (message,)
    with pytest.raises(BlobError, match="^blob ref decode failed: small frame too short: "):
        blob_resolve(aid, MAGIC + b"\x01" + bytes(10))
    for bad in (bytearray(b"x"), memoryview(b"x"), "x"):
        with pytest.raises(TypeError) as e:
            blob_publish(aid, "u", bad)
        assert "while processing 'data'" in e.value.__notes__
    with pytest.raises(TypeError) as e:
        blob_publish(aid, b"u", b"x")
    assert "while processing 'uri'" in e.value.__notes__

    class Sub(bytes):
        pass

    assert blob_resolve(aid, blob_publish(aid, "mem:s", Sub(b"sub"))) == b"sub"


def test_tampering_adapter_and_tree_refusal(ids):
    class Tamper(Store):
        def fetch(self, ref):
            return b"altered"

    aid, honest = ids(), ids()
    register_blob_adapter(aid, Tamper())
    register_blob_adapter(honest, Store())
    payload = blob_publish(aid, "mem:t", b"original")
    expected = BlobRef.from_encoded(payload).hash.hex()
    got = BlobRef.from_encoded(blob_publish(honest, "mem:t", b"altered")).hash.hex()
    with pytest.raises(BlobError) as e:
        blob_resolve(aid, payload)
    assert e.value.args == (f"blob hash mismatch (expected {expected}, got {got})",)

    tree = BlobRef.tree_from_parts("mem:t", bytes(32), 10, 1).encode()
    with pytest.raises(BlobError) as e:
        blob_resolve(aid, tree)
    assert e.value.args[0].startswith("blob backend error: resolve_payload: BlobRef::Tree")
    failing = ids()
    register_blob_adapter(failing, returning(KeyError("gone"))[0]())
    with pytest.raises(BlobError) as e:
        blob_resolve(failing, tree)
    assert e.value.args == (BACKEND + "fetch: KeyError: 'gone'",)


def test_async_forms(ids):
    store = Store()
    aid = ids()
    register_blob_adapter(aid, store)

    async def main():
        p = await async_blob_publish(aid, "mem:a", b"async")
        assert p == blob_publish(aid, "mem:a", b"async")
        assert await async_blob_resolve(aid, p) == b"async"
        with pytest.raises(BlobError):
            await async_blob_resolve(aid, MAGIC)
        # Dropped unawaited: the store still happens.
        async_blob_publish(aid, "mem:dropped", b"d")
        for _ in range(2000):
            if "mem:dropped" in store.blobs:
                break
            await asyncio.sleep(0.005)
        assert store.blobs.get("mem:dropped") == b"d"

    asyncio.run(main())
    with pytest.raises(RuntimeError):
        async_blob_publish(aid, "mem:x", b"x")


def test_adapter_seen_by_the_core_registry(ids):
    aid = ids()
    register_blob_adapter(aid, Store())
    assert aid in blob_adapter_ids()


def test_exit_drains_with_a_slow_call_running(tmp_path):
    code = f"""
import sys, threading, time
from zav._zav import register_blob_adapter, register_filesystem_blob_adapter, blob_publish
started = threading.Event()
class Slow:
    def store(self, ref, data):
        started.set()
        time.sleep(30)
register_filesystem_blob_adapter("fs", {str(tmp_path)!r})
register_blob_adapter("slow", Slow())
threading.Thread(target=lambda: blob_publish("slow", "u", b"x"), daemon=True).start()
assert started.wait(30)
"""
    env = dict(os.environ, ZAV_PY_TRACE_ATEXIT="")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)
    assert out.returncode == 0, out.stderr
    assert "zav.py: atexit blob-adapter drain \u2014 total=2 drained=2 missing=0\n" in out.stderr


def test_drain_counts_only_what_is_left():
    code = """
from zav import _zav
_zav.register_blob_adapter("a", None)
_zav.register_filesystem_blob_adapter("b", "/nonexistent")
assert _zav.unregister_blob_adapter("a")
"""
    env = dict(os.environ, ZAV_PY_TRACE_ATEXIT="")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stderr.count("zav.py: atexit blob-adapter drain \u2014 total=1 drained=1 missing=0\n") == 1
    quiet = {k: v for k, v in env.items() if k != "ZAV_PY_TRACE_ATEXIT"}
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=quiet)
    assert out.returncode == 0 and out.stderr == ""


def core(aid, op, ref, **kw):
    return _zav._testing.blob_core_call(aid, op, ref, **kw)


REF = BlobRef("mem:r", bytes(32), 11)


@pytest.mark.parametrize("kind", ["sync", "async"])
@pytest.mark.parametrize(
    "returned, outcome",
    [(True, True), (False, False), (1, "exists return"), (None, "exists return"), (KeyError("k"), "exists: KeyError: 'k'")],
)
def test_core_sees_python_exists(ids, kind, returned, outcome):
    def plain(self, ref):
        if isinstance(returned, BaseException):
            raise returned
        return returned

    async def coro(self, ref):
        return plain(self, ref)

    cls = type("E", (Store,), {"exists": plain if kind == "sync" else coro})
    aid = ids()
    register_blob_adapter(aid, cls())
    if isinstance(outcome, bool):
        assert core(aid, "exists", REF)[0] is outcome
    else:
        with pytest.raises(BlobError) as e:
            core(aid, "exists", REF)
        assert e.value.args[0].startswith(BACKEND + outcome), e.value.args[0]


def test_core_sees_numpy_bool_exists(ids):
    np = pytest.importorskip("numpy")

    class N(Store):
        def exists(self, ref):
            return np.bool_(True)

    aid = ids()
    register_blob_adapter(aid, N())
    assert core(aid, "exists", REF)[0] is True


def test_core_operations_through_a_python_adapter(ids):
    store = Store()
    store.blobs["mem:r"] = b"hello world"
    aid = ids()
    register_blob_adapter(aid, store)
    assert core(aid, "fetch_range", REF, start=2, end=5)[2] == [b"llo"]
    assert core(aid, "fetch_range", REF, start=5, end=2)[2] == [b""]  # the length is not checked
    assert core(aid, "fetch_stream", REF)[2] == [b"hello world"]
    for hint in (None, 0, 11, 1 << 30):
        store.blobs.clear()
        core(aid, "store_stream", REF, chunks=[b"ab", b"", b"cd"], hint=hint)
        assert store.blobs == {"mem:r": b"abcd"}

    # The defaults never call the object: a None instance serves them.
    none = ids()
    register_blob_adapter(none, None)
    for op in ("delete", "prefetch", "list"):
        assert core(none, op, REF) == (False, 0, [])
    assert core(none, "stat", REF) == (False, 11, [])
    assert core(none, "stat", BlobRef.tree_from_parts("t", bytes(32), 99, 1)) == (True, 99, [])
    for op in ("fetch_range", "fetch_stream", "store_stream", "exists"):
        with pytest.raises(BlobError) as e:
            core(none, op, REF)
        name = {"fetch_stream": "fetch", "store_stream": "store"}.get(op, op)
        assert e.value.args[0].startswith(f"{BACKEND}{name}: AttributeError: "), e.value.args[0]


def test_cancelled_async_publish_stays_cancelled(ids):
    gate = threading.Event()

    class Slow(Store):
        def store(self, ref, data):
            gate.wait(60)
            super().store(ref, data)

    aid = ids()
    register_blob_adapter(aid, Slow())
    errors = []

    async def main():
        asyncio.get_running_loop().set_exception_handler(lambda loop, ctx: errors.append(ctx))
        fut = async_blob_publish(aid, "mem:c", b"x")
        fut.cancel()
        gate.set()
        with pytest.raises(asyncio.CancelledError):
            await fut
        assert fut.cancelled()
        await asyncio.sleep(0.05)

    asyncio.run(main())
    assert errors == []


def test_large_stores_through_a_python_adapter_survive():
    # Each store hands a 4 MiB buffer to the Python side; in a child, so that
    # a fault in releasing it fails this test rather than the worker.
    code = """
import os
from zav._zav import blob_publish, blob_resolve, register_blob_adapter
class S:
    def store(self, ref, data): pass
    def fetch(self, ref): return b"x"
register_blob_adapter("big", S())
for i in range(24):
    blob_publish("big", f"u{i}", os.urandom(4 << 20))
print("ok")
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0 and out.stdout == "ok\n", (out.returncode, out.stderr[-2000:])
