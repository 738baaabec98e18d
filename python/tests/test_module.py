"""The module as an import sees it: what it adds and in which order, the
exception classes, re-import, the package around it."""

import ast
import ctypes
import inspect
import os
import pathlib
import subprocess
import sys

import pytest

import zav
from zav import _zav

# What the module adds today, in registration order: the stubs' __all__,
# which type checkers read and which must match the module exactly.
STUB = pathlib.Path(__file__).resolve().parents[1] / "zav" / "_zav.pyi"
EXPECTED_ALL = next(ast.literal_eval(node.value) for node in ast.parse(STUB.read_text()).body
                    if isinstance(node, ast.Assign) and [t.id for t in node.targets] == ["__all__"])

CONSTANTS = {
    "GATEWAY_DELEGATION_CHANNEL": "zav.mcp.capability-invoke",
    "BRIMHOLT_BLOB_TREE_SUPPORTED": "brimholt:blob-tree-supported",
    "BRIMHOLT_BLOB_CDC_SUPPORTED": "brimholt:blob-cdc-supported",
    "BRIMHOLT_BLOB_ERASURE_SUPPORTED": "brimholt:blob-erasure-supported",
    "BRIMHOLT_BLOB_BANDWIDTH_CLASS_SUPPORTED": "brimholt:blob-bandwidth-class-supported",
}

EXCEPTIONS = [
    ("ChannelError", Exception,
     "Raised when a channel operation fails for a reason other than auth: invalid name / visibility, "
     "unknown channel, rate limit, transport failure. Authorization-specific rejections raise the "
     "subclass `ChannelAuthError`."),
    ("ChannelAuthError", "ChannelError",
     "Raised when a Subscribe / Unsubscribe is rejected because the publisher's ACL denied the "
     "subscriber. Subclass of `ChannelError`."),
    ("BackpressureError", Exception,
     "Raised when a stream's per-stream in-flight window is full. The caller's events were NOT sent "
     "\u2014 decide whether to drop, retry, or buffer at the app layer. See send_with_retry / "
     "send_blocking for two built-in policies."),
    ("NotConnectedError", Exception,
     "Raised when a stream's peer session is gone (never connected, disconnected, or the stream "
     "was closed)."),
]


def test_all_lists_every_public_name_in_registration_order():
    assert EXPECTED_ALL[:8] == ["Zav", "IngestResult", "StoredEvent", "PollResponse", "Stats", "ZavKeypair",
                                "RedisStreamDedup", "generate_zav_keypair"]
    assert _zav.__all__ == EXPECTED_ALL
    public = {n for n in vars(_zav) if not n.startswith("_")}
    assert public == set(EXPECTED_ALL)
    assert "_testing" not in _zav.__all__


def test_constants():
    for name, value in CONSTANTS.items():
        assert getattr(_zav, name) == value


@pytest.mark.parametrize("name, base, doc", EXCEPTIONS, ids=[e[0] for e in EXCEPTIONS])
def test_exception_classes(name, base, doc):
    cls = getattr(_zav, name)
    base = getattr(_zav, base) if isinstance(base, str) else base
    assert cls.__bases__ == (base,)
    assert cls.__module__ == "_zav"
    assert cls.__name__ == cls.__qualname__ == name
    assert cls.__doc__ == doc
    err = cls("it failed")
    assert err.args == ("it failed",) and str(err) == "it failed"


def test_channel_auth_error_is_caught_as_channel_error_and_the_others_are_not():
    with pytest.raises(_zav.ChannelError):
        raise _zav.ChannelAuthError("denied")
    for other in (_zav.BackpressureError, _zav.NotConnectedError):
        with pytest.raises(other):
            try:
                raise other("x")
            except _zav.ChannelError:
                pytest.fail(f"{other.__name__} caught as ChannelError")


# Counts the threads named "zav-py-async" once that count has reached
# `expected` (threads name themselves once running) or a deadline has passed.
COUNT_WORKERS = r"""
import pathlib, time

def workers(name="zav-py-async"):
    n = 0
    for t in pathlib.Path("/proc/self/task").iterdir():
        try:
            n += (t / "comm").read_text().strip() == name
        except OSError:
            pass
    return n

def settled_workers(expected, name="zav-py-async"):
    deadline = time.monotonic() + 10
    while workers(name) != expected and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.1)  # late threads of a second runtime would show up now
    return workers(name)
"""

# Prints the shared runtime's workers, then a mesh's; pinned to one CPU
# first when asked, as `taskset -c` would.
WORKERS = COUNT_WORKERS + r"""
import os, sys
if sys.argv[1] == "pinned":
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
import zav
from zav._zav import ZavZura
env = os.environ.get("ZAV_RT_THREADS")
print(settled_workers(int(env or len(os.sched_getaffinity(0)))))
mesh = ZavZura("127.0.0.1:0", "ab" * 32)
print(settled_workers(int(env or min(2, len(os.sched_getaffinity(0)))), "zav-zura"))
mesh.shutdown()
"""


@pytest.mark.parametrize(
    "threads, pinned, shared, mesh",
    [
        (None, False, len(os.sched_getaffinity(0)), min(2, len(os.sched_getaffinity(0)))),
        (None, True, 1, 1),
        ("3", False, 3, 3),
        ("3", True, 3, 3),
    ],
)
def test_runtimes_are_sized_from_the_usable_cpus(threads, pinned, shared, mesh):
    # Counted in a fresh process before any awaitable: the blocking pool,
    # started on demand, carries the same name. The shared runtime has one
    # worker per CPU the process may use, a mesh at most two of its own.
    env = dict(os.environ)
    env.pop("ZAV_RT_THREADS", None)
    if threads:
        env["ZAV_RT_THREADS"] = threads
    out = subprocess.run([sys.executable, "-c", WORKERS, "pinned" if pinned else "free"], capture_output=True,
                         text=True, timeout=60, env=env)
    assert out.returncode == 0, out.stderr
    assert [int(n) for n in out.stdout.split()] == [shared, mesh]


REIMPORT = COUNT_WORKERS + r"""
import asyncio, importlib, os, sys
import zav._zav as first

expected = int(os.environ.get("ZAV_RT_THREADS") or len(os.sched_getaffinity(0)))
assert settled_workers(expected) == expected
del sys.modules["zav._zav"]
second = importlib.import_module("zav._zav")
assert second is not first
assert second.__all__ == first.__all__, (second.__all__, first.__all__)
for name in first.__all__:
    a, b = getattr(first, name), getattr(second, name)
    if isinstance(a, type):
        assert a is b, name
    elif callable(a):  # functions are made afresh for each module object
        assert a.__qualname__ == b.__qualname__, name
    else:
        assert a == b, name
assert second._testing.Probe is first._testing.Probe
assert second.__version__ == first.__version__
assert settled_workers(expected) == expected

async def main():
    probe = second._testing.Probe()
    return await asyncio.wait_for(second._testing.sleep_then(1, b"again", probe), 10), probe
value, probe = asyncio.run(main())
assert value == b"again" and probe.completed
print("ok")
"""


def test_reimport_reregisters_the_same_objects_on_the_same_runtime():
    out = subprocess.run([sys.executable, "-c", REIMPORT], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


def test_package_reexports_the_core():
    assert zav.__all__ == _zav.__all__
    for name in _zav.__all__:
        assert getattr(zav, name) is getattr(_zav, name)
    assert zav.__version__ == _zav.__version__ == "0.1.0"
    namespace = {}
    exec("from zav import *", namespace)
    assert sorted(n for n in namespace if n != "__builtins__") == sorted(_zav.__all__)


def test_stubs_cover_every_public_name():
    stub = pathlib.Path(zav.__file__).with_name("_zav.pyi")
    tree = ast.parse(stub.read_text())
    declared = set()
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            declared.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            declared.add(node.target.id)
    assert set(_zav.__all__) <= declared
    assert (pathlib.Path(zav.__file__).with_name("py.typed")).exists()


def _parameters(signature):
    """Names and whether each has a default, from "(a, b=None)" text."""
    fn = ast.parse(f"def f{signature.replace('$self', 'self')}: pass").body[0].args
    names = [a.arg for a in fn.args]
    with_default = set(names[len(names) - len(fn.defaults):])
    return [(n, n in with_default) for n in names]


def _text_signature(cls, name):
    if name == "__init__":  # the class docstring's first line: "Zav(num_shards=None, ...)"
        first = cls.__doc__.split("\n", 1)[0]
        assert first.startswith(cls.__name__ + "("), first
        return "(self, " + first[len(cls.__name__) + 1:]
    return getattr(cls, name).__text_signature__


def test_classes_show_their_constructor_signature():
    # Read from the type's own doc slot, not its __doc__ attribute.
    assert _zav.ZuraRpc.__text_signature__ == "(zura)"
    assert _zav.Cancellable.__text_signature__ == "()"
    text = _zav.ZavZura.__text_signature__
    assert text is not None and text.startswith("(bind_addr, psk, heartbeat_interval_ms=None, ")
    assert text.endswith(", subnet_exports=None)")
    for cls in (_zav.ZavZura, _zav.ZuraRpc, _zav.Cancellable):
        first = cls.__doc__.split("\n", 1)[0]
        assert first == cls.__name__ + cls.__text_signature__


def test_stub_methods_match_the_text_signatures():
    # stubtest cannot read pybind11 methods (python/stubtest_allowlist.txt):
    # compare the stubs with the signatures the methods carry.
    stub = pathlib.Path(zav.__file__).with_name("_zav.pyi")
    checked = 0
    for node in ast.parse(stub.read_text()).body:
        if not isinstance(node, ast.ClassDef) or not hasattr(_zav, node.name):
            continue
        cls = getattr(_zav, node.name)
        for item in node.body:
            if not isinstance(item, ast.FunctionDef) or any(
                    isinstance(d, ast.Name) and d.id == "property" for d in item.decorator_list):
                continue
            text = _text_signature(cls, item.name)
            if text is None:  # __iter__, __len__, ...: slots without text signatures
                continue
            names = [a.arg for a in item.args.args]
            defaults = set(names[len(names) - len(item.args.defaults):])
            assert [(n, n in defaults) for n in names] == _parameters(text), (node.name, item.name)
            checked += 1
    assert checked >= 15


def test_python_module_carries_the_c_interface_of_the_same_core():
    # One process-wide core: the C functions live in the extension module too.
    lib = ctypes.CDLL(_zav.__file__)
    lib.zav_version.restype = ctypes.c_char_p
    assert lib.zav_version().decode() == _zav.__version__


def test_text_signatures_come_from_the_docstrings():
    sig = inspect.signature(_zav._testing.sleep_then)
    assert str(sig) == "(ms, value, probe=None)"
    assert not _zav._testing.sleep_then.__doc__.startswith("sleep_then(")


def test_exit_hook_runs_at_interpreter_exit_without_being_a_module_attribute():
    env = dict(os.environ, ZAV_PY_TRACE_ATEXIT="1")
    code = "import zav._zav as m; assert not hasattr(m, '_drain_blob_adapters')"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stderr.count("zav.py: atexit blob-adapter drain \u2014 total=0 drained=0 missing=0\n") == 1
    quiet = {k: v for k, v in env.items() if k != "ZAV_PY_TRACE_ATEXIT"}
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=quiet)
    assert out.returncode == 0 and "blob-adapter drain" not in out.stderr
