"""ZuraRpc: construction, unary calls, the options dictionary, Cancellable,
the exception family and the serve methods, against real nodes on
127.0.0.1 in this process.

The helpers at the top are shared by the other test_rpc_* files."""

import contextlib
import itertools
import json
import subprocess
import sys
import threading
import time

import pytest

from test_zura import PSK, pair
from zav import _zav
from zav._zav import (
    Cancellable,
    RpcAppError,
    RpcCancelledError,
    RpcError,
    RpcNoRouteError,
    RpcServerError,
    RpcTimeoutError,
    ServeHandle,
    ZavZura,
    ZuraRpc,
)

WAIT = 30  # seconds: a generous bound for anything that should happen at once
_names = itertools.count()


def fresh(prefix="svc"):
    """A service name no other test on the same node uses."""
    return f"{prefix}{next(_names)}"


def started_nodes(count):
    """`count` started meshes; the first is paired with each of the others."""
    meshes = [ZavZura(f"127.0.0.{i + 1}:0", PSK) for i in range(count)]
    for other in meshes[1:]:
        pair(meshes[0], other)
    for m in meshes:
        m.start()
    return meshes


class Nodes:
    """A caller mesh `a` and a server mesh `b`, each with its ZuraRpc."""

    def __init__(self, meshes):
        self.meshes = meshes
        self.a, self.b = meshes[0], meshes[1]
        self.ra, self.rb = ZuraRpc(self.a), ZuraRpc(self.b)

    def shutdown(self):
        for m in self.meshes:
            m.shutdown()


@pytest.fixture(scope="module")
def nodes():
    n = Nodes(started_nodes(2))
    yield n
    n.shutdown()


@contextlib.contextmanager
def server_process(script):
    """A started caller mesh here, connected to the mesh that `script` serves
    in a child process: yields (mesh, the server's node id, the child). The
    script prints its address, key and id as JSON, accepts the caller whose
    id it is given, prints "serving" and ends when its standard input
    closes; it must then exit cleanly."""
    mesh = ZavZura("127.0.0.1:0", PSK)
    child = subprocess.Popen([sys.executable, "-c", script, PSK, str(mesh.node_id)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        info = json.loads(child.stdout.readline())
        mesh.connect(info["addr"], info["key"], info["id"])
        assert child.stdout.readline() == "serving\n"
        mesh.start()
        yield mesh, info["id"], child
    finally:
        child.stdin.close()
        try:
            child.wait(60)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
            mesh.shutdown()
    assert child.returncode == 0, child.stderr.read()


def wait_until(predicate, what):
    deadline = time.monotonic() + WAIT
    while not predicate():
        assert time.monotonic() < deadline, what
        time.sleep(0.01)


def server_error(status, message):
    return f"zrpc:server_error: status=0x{status:04x} message={message}"


class Gate:
    """Lets a handler tell the test it has started, then holds it until the
    test opens the gate."""

    def __init__(self):
        self.entered = threading.Event()
        self.opened = threading.Event()

    def hold(self):
        self.entered.set()
        assert self.opened.wait(WAIT)

    def wait_entered(self):
        assert self.entered.wait(WAIT), "the handler never started"


def in_thread(fn, *args):
    """Runs fn(*args) on a thread; join() gives its result or raises its
    exception."""
    box = {}

    def run():
        try:
            box["value"] = fn(*args)
        except BaseException as e:  # noqa: BLE001 - handed to the test
            box["error"] = e

    t = threading.Thread(target=run, daemon=True)
    t.start()

    class Joined:
        @staticmethod
        def join():
            t.join(WAIT)
            assert not t.is_alive(), "the call never returned"
            if "error" in box:
                raise box["error"]
            return box.get("value")

    return Joined


# ---- construction ----

def test_construction_takes_only_a_running_mesh():
    with pytest.raises(TypeError) as info:
        ZuraRpc(42)
    assert info.value.__notes__ == ["while processing 'zura'"]
    mesh = ZavZura("127.0.0.1:0", PSK)
    kept = ZuraRpc(mesh)
    mesh.shutdown()
    with pytest.raises(RuntimeError, match="^ZuraNode has been shut down$"):
        ZuraRpc(mesh)
    with pytest.raises(RuntimeError, match="^ZuraNode has been shut down$"):
        ZuraRpc(zura=mesh)
    # Built before the shutdown, it stays usable on the stopped node.
    assert kept.find_service_nodes("anything") == []
    assert isinstance(kept.metrics_snapshot().services, list)


def test_call_object_classes_are_not_module_attributes():
    for name in ("ClientStreamCall", "DuplexCall", "DuplexSink", "DuplexStream", "RequestStreamRecv",
                 "ResponseSinkSend"):
        assert not hasattr(_zav, name)
    with pytest.raises(TypeError):
        ServeHandle()


# ---- unary calls ----

def test_unary_round_trip_by_node_and_by_service(nodes):
    svc = fresh("echo")
    with nodes.rb.serve(svc, lambda req: b"re:" + req):
        assert nodes.ra.call(nodes.b.node_id, svc, b"hi") == b"re:hi"
        assert nodes.ra.call(nodes.b.node_id, svc, b"", {}) == b"re:"
        assert nodes.ra.call(target_node_id=nodes.b.node_id, service=svc, request=b"x", opts=None) == b"re:x"
        wait_until(lambda: nodes.ra.find_service_nodes(svc) == [nodes.b.node_id], "the service was not announced")
        assert nodes.ra.call_service(svc, b"s") == b"re:s"


@pytest.mark.parametrize("reply", [b"", bytearray(b"ab"), [104, 105]])
def test_a_handler_may_return_any_bytes_like(nodes, reply):
    svc = fresh()
    with nodes.rb.serve(svc, lambda req: reply):
        assert nodes.ra.call(nodes.b.node_id, svc, b"") == bytes(reply)


def test_two_threads_call_through_one_object_at_once(nodes):
    svc = fresh()
    both = threading.Barrier(2, timeout=WAIT)

    def handler(req):
        both.wait()  # each call only finishes once the other has reached its handler
        return req

    with nodes.rb.serve(svc, handler):
        calls = [in_thread(nodes.ra.call, nodes.b.node_id, svc, b"%d" % i) for i in range(2)]
        assert sorted(c.join() for c in calls) == [b"0", b"1"]


@pytest.mark.parametrize("args, error", [
    ((-1, "s", b""), OverflowError),
    ((2**64, "s", b""), OverflowError),
    (("1", "s", b""), TypeError),
    ((1, b"s", b""), TypeError),
    ((1, "s", bytearray(b"x")), TypeError),
    ((1, "s", "text"), TypeError),
    ((1, "s", b"", []), TypeError),
    ((1, "s", b"", (("k", 1),)), TypeError),
])
def test_call_arguments_are_converted_before_anything_is_sent(nodes, args, error):
    with pytest.raises(error):
        nodes.ra.call(*args)


def test_the_largest_node_id_is_accepted_and_unknown_nodes_have_no_route(nodes):
    with pytest.raises(RpcNoRouteError, match=r"^zrpc:no_route: target=0xffffffffffffffff reason="):
        nodes.ra.call(2**64 - 1, "echo", b"")


def test_call_service_without_a_provider_has_no_route(nodes):
    assert nodes.ra.find_service_nodes("nobody-serves-this") == []
    with pytest.raises(RpcNoRouteError, match=r"^zrpc:no_route: target=0x0 reason=."):
        nodes.ra.call_service("nobody-serves-this", b"")


def test_a_deadline_bounds_a_call_that_is_never_answered(nodes):
    svc = fresh()
    gate = Gate()
    with nodes.rb.serve(svc, lambda req: gate.hold() or b"late"):
        try:
            with pytest.raises(RpcTimeoutError, match=r"^zrpc:timeout: elapsed_ms=\d+$"):
                nodes.ra.call(nodes.b.node_id, svc, b"", {"deadline_ms": 200})
        finally:
            gate.opened.set()


def test_a_deadline_beyond_the_clock_means_none(nodes):
    svc = fresh()
    with nodes.rb.serve(svc, lambda req: req):
        assert nodes.ra.call(nodes.b.node_id, svc, b"ok", {"deadline_ms": 2**64 - 1}) == b"ok"


# ---- options ----

@pytest.mark.parametrize("opts, error, message", [
    ({"deadline_ms": None}, TypeError, "deadline_ms must be int: TypeError: "),
    ({"deadline_ms": "5"}, TypeError, "deadline_ms must be int: TypeError: "),
    ({"deadline_ms": -1}, TypeError, "deadline_ms must be int: OverflowError: "),
    ({"stream_window": "x"}, TypeError, "stream_window must be int: TypeError: "),
    ({"stream_window_initial": 2**32}, TypeError, "stream_window_initial must be int: OverflowError: "),
    ({"request_window": -1}, TypeError, "request_window must be int: OverflowError: "),
    ({"request_window_initial": 1.5}, TypeError, "request_window_initial must be int: TypeError: "),
    ({"request_headers": "x-a"}, TypeError, "request_headers must be List[Tuple[str, bytes]]: "),
    ({"request_headers": [["x-a", b"1"]]}, TypeError, "request_headers must be List[Tuple[str, bytes]]: "),
    ({"request_headers": [("x-a", b"1", b"2")]}, TypeError, "request_headers must be List[Tuple[str, bytes]]: "),
    ({"request_headers": [(1, b"1")]}, TypeError, "request_headers must be List[Tuple[str, bytes]]: "),
    ({"cancel": 42}, TypeError,
     "opts['cancel'] must be a zav.Cancellable: 'int' object is not an instance of 'Cancellable'"),
    ({"cancel_token": -1}, TypeError, "opts['cancel_token'] must be a non-negative int: OverflowError: "),
    ({"cancel_token": "1"}, TypeError, "opts['cancel_token'] must be a non-negative int: TypeError: "),
    ({"cancel_token": 0}, ValueError,
     "opts['cancel_token'] == 0 is the 'no token' sentinel; pass None or omit the key instead"),
    ({"cancel": Cancellable(), "cancel_token": 5}, ValueError,
     "opts['cancel'] and opts['cancel_token'] are mutually exclusive; pass one or the other"),
    # The exclusivity check comes first, even before the Cancellable's type.
    ({"cancel": 42, "cancel_token": 5}, ValueError, "opts['cancel'] and opts['cancel_token'] are mutually"),
])
def test_invalid_options_are_refused_with_their_key(nodes, opts, error, message):
    with pytest.raises(error) as info:
        nodes.ra.call(nodes.b.node_id, "unserved", b"", opts)
    assert str(info.value).startswith(message), str(info.value)


def test_options_that_pass(nodes):
    svc = fresh()

    class Opts(dict):
        pass

    with nodes.rb.serve(svc, lambda req: req):
        for opts in ({"foo": 1}, Opts(deadline_ms=10_000), {"cancel": Cancellable(), "cancel_token": None},
                     {"cancel": None, "cancel_token": 7}, {"request_headers": [("x-a", b"1"), ("x-b", [50])]},
                     {"stream_window_initial": 4, "stream_window": "ignored"}):
            assert nodes.ra.call(nodes.b.node_id, svc, b"p", opts) == b"p"


def test_a_refused_option_leaves_the_cancellable_unarmed(nodes):
    svc = fresh()
    gate = Gate()
    c = Cancellable()
    with nodes.rb.serve(svc, lambda req: gate.hold() or b"done"):
        with pytest.raises(TypeError):
            nodes.ra.call(nodes.b.node_id, svc, b"", {"cancel": c, "deadline_ms": "x"})
        gate.opened.set()
        assert not c.is_cancelled()
        assert nodes.ra.call(nodes.b.node_id, svc, b"") == b"done"


# ---- Cancellable ----

def test_a_cancel_from_another_thread_aborts_a_blocked_call(nodes):
    svc = fresh()
    gate = Gate()
    c = Cancellable()
    with nodes.rb.serve(svc, lambda req: gate.hold() or b"late"):
        try:
            call = in_thread(nodes.ra.call, nodes.b.node_id, svc, b"", {"cancel": c})
            gate.wait_entered()
            c.cancel()
            with pytest.raises(RpcCancelledError) as info:
                call.join()
            assert info.value.args == ("zrpc:cancelled: call cancelled by caller",)
        finally:
            gate.opened.set()
    assert c.is_cancelled()


def test_a_cancelled_object_cancels_every_later_call(nodes):
    svc = fresh()
    c = Cancellable()
    c.cancel()
    c.cancel()
    assert c.is_cancelled()
    with nodes.rb.serve(svc, lambda req: req):
        for _ in range(2):
            with pytest.raises(RpcCancelledError):
                nodes.ra.call(nodes.b.node_id, svc, b"", {"cancel": c})


def test_cancel_after_a_finished_call_affects_no_call(nodes):
    svc = fresh()
    c = Cancellable()
    with nodes.rb.serve(svc, lambda req: req):
        assert nodes.ra.call(nodes.b.node_id, svc, b"1", {"cancel": c}) == b"1"
        c.cancel()
        assert c.is_cancelled()
        assert nodes.ra.call(nodes.b.node_id, svc, b"2") == b"2"


def test_an_older_call_finishing_leaves_the_newer_call_cancellable(nodes):
    svc = fresh()
    first, second = Gate(), Gate()
    gates = iter([first, second])
    lock = threading.Lock()

    def handler(req):
        with lock:
            gate = next(gates)
        gate.hold()
        return req

    c = Cancellable()
    with nodes.rb.serve(svc, handler):
        try:
            older = in_thread(nodes.ra.call, nodes.b.node_id, svc, b"older", {"cancel": c})
            first.wait_entered()
            newer = in_thread(nodes.ra.call, nodes.b.node_id, svc, b"newer", {"cancel": c})
            second.wait_entered()
            first.opened.set()
            assert older.join() == b"older"  # its disarm must not disarm the newer call
            c.cancel()
            with pytest.raises(RpcCancelledError):
                newer.join()
        finally:
            first.opened.set()
            second.opened.set()


# ---- the exception family ----

def test_the_exception_family():
    family = [_zav.RpcNoRouteError, _zav.RpcTimeoutError, _zav.RpcServerError, _zav.RpcTransportError,
              _zav.RpcCodecError, _zav.RpcAppError, _zav.RpcCancelledError, _zav.RpcCapabilityDeniedError]
    assert issubclass(RpcError, Exception) and RpcError.__bases__ == (Exception,)
    for cls in family:
        assert cls.__bases__ == (RpcError,)
        assert cls.__module__ == "_zav" and cls.__doc__
    names = _zav.__all__
    order = ["ZuraRpc", "AsyncZuraRpc", "AsyncRpcStream", "AsyncClientStreamCall", "AsyncDuplexCall",
             "AsyncDuplexSink", "AsyncDuplexStream", "ServeHandle", "RpcStream", "Cancellable", "RpcCallEvent", "ServiceMetrics",
             "RpcMetricsSnapshot", "RpcError"] + [c.__name__ for c in family]
    assert names[names.index("ZuraRpc"):names.index("ZuraRpc") + len(order)] == order


@pytest.mark.parametrize("raised, message", [
    # The body is the message's text, each invalid sequence replaced.
    (RpcAppError(0x8000, b"\xff\xfe"), server_error(0x8000, "\ufffd\ufffd")),
    (RpcAppError(0x8000, b"\xff\x00bin"), server_error(0x8000, "\ufffd\x00bin")),
    (RpcAppError(0x8001, "é"), server_error(0x8001, "é")),
    (RpcAppError(0xFFFF, [104, 105], "extra"), server_error(0xFFFF, "hi")),
    (RpcAppError(10, bytearray(b"ten")), server_error(10, "ten")),
    # Below 10 the codes are the wire's named statuses: a handler failure.
    (RpcAppError(0, b"x"), server_error(6, "Python handler raised: RpcAppError: (0, b'x')")),
    (RpcAppError(8, b"x"), server_error(6, "Python handler raised: RpcAppError: (8, b'x')")),
    (RpcAppError("bad"), server_error(6, "Python handler raised: RpcAppError: bad")),
    (RpcAppError(0x8000), server_error(6, "Python handler raised: RpcAppError: 32768")),
    (RpcAppError(70000, b"x"), server_error(6, "Python handler raised: RpcAppError: (70000, b'x')")),
    (RpcAppError(-1, b"x"), server_error(6, "Python handler raised: RpcAppError: (-1, b'x')")),
    (ValueError(0x8000, b"x"), server_error(6, "Python handler raised: ValueError: (32768, b'x')")),
])
def test_handler_exceptions_become_statuses(nodes, raised, message):
    svc = fresh()

    def handler(req):
        raise raised

    with nodes.rb.serve(svc, handler):
        with pytest.raises(RpcServerError) as info:
            nodes.ra.call(nodes.b.node_id, svc, b"")
    assert info.value.args == (message,)


def test_a_subclass_of_the_app_error_is_an_app_error(nodes):
    class NotFound(RpcAppError):
        pass

    svc = fresh()

    def handler(req):
        raise NotFound(0x8004, b"missing")

    with nodes.rb.serve(svc, handler):
        with pytest.raises(RpcServerError, match=r"^zrpc:server_error: status=0x8004 message=missing$"):
            nodes.ra.call(nodes.b.node_id, svc, b"")


@pytest.mark.parametrize("handler, message", [
    (42, "Python handler raised: TypeError: 'int' object is not callable"),
    (lambda req: "text", "Python handler must return bytes: TypeError: "),
    (lambda req: None, "Python handler must return bytes: TypeError: "),
    (lambda: b"", "Python handler raised: TypeError: "),
])
def test_handlers_of_the_wrong_shape_fail_each_call(nodes, handler, message):
    svc = fresh()
    with nodes.rb.serve(svc, handler):
        with pytest.raises(RpcServerError) as info:
            nodes.ra.call(nodes.b.node_id, svc, b"")
    assert str(info.value).startswith(server_error(6, message)), str(info.value)


def test_a_handler_past_its_time_limit_is_an_internal_error(nodes):
    svc = fresh()
    gate = Gate()
    with nodes.rb.serve(svc, lambda req: gate.hold() or b"late", handler_timeout_ms=100):
        try:
            with pytest.raises(RpcServerError) as info:
                nodes.ra.call(nodes.b.node_id, svc, b"")
        finally:
            gate.opened.set()
    assert info.value.args == (server_error(6, "Python handler did not respond within 100 ms"),)


def test_a_time_limit_of_zero_means_none(nodes):
    svc = fresh()
    with nodes.rb.serve(svc, lambda req: req, handler_timeout_ms=0):
        assert nodes.ra.call(nodes.b.node_id, svc, b"z") == b"z"


def test_stuck_handlers_do_not_stop_other_services(nodes):
    # Each timed-out handler keeps its thread; others must still be served.
    stuck, fine = fresh(), fresh()
    gate = Gate()
    with nodes.rb.serve(stuck, lambda req: gate.hold() or b"", handler_timeout_ms=50), \
            nodes.rb.serve(fine, lambda req: req):
        try:
            calls = [in_thread(nodes.ra.call, nodes.b.node_id, stuck, b"") for _ in range(8)]
            for c in calls:
                with pytest.raises(RpcServerError, match="did not respond within 50 ms"):
                    c.join()
            assert nodes.ra.call(nodes.b.node_id, fine, b"still") == b"still"
        finally:
            gate.opened.set()


# ---- serve and ServeHandle ----

def test_a_service_name_is_served_once_at_a_time(nodes):
    svc = fresh("echo")
    first = nodes.rb.serve(svc, lambda req: b"1")
    assert isinstance(first, ServeHandle) and not first.is_closed()
    with pytest.raises(RpcError) as info:
        nodes.rb.serve_streaming(svc, lambda req, sink: None)
    assert type(info.value) is RpcError
    assert info.value.args == (f"serve failed: already serving service `{svc}` on this node",)
    assert first.close() is None and first.close() is None
    assert first.is_closed()
    with nodes.rb.serve(svc, lambda req: b"2"):
        assert nodes.ra.call(nodes.b.node_id, svc, b"") == b"2"


def test_an_invalid_service_name_is_refused(nodes):
    with pytest.raises(RpcError) as info:
        nodes.rb.serve("a b", lambda req: req)
    assert info.value.args == ("serve failed: invalid service name: invalid character ' ' in channel name",)
    with pytest.raises(RpcError, match=r"^serve failed: invalid service name: channel name too long"):
        nodes.rb.serve_duplex("x" * 300, lambda stream, sink: None)


@pytest.mark.parametrize("timeout, error", [(-1, OverflowError), (2**64, OverflowError), ("1", TypeError),
                                            (1.0, TypeError)])
def test_a_bad_time_limit_is_refused_at_registration(nodes, timeout, error):
    svc = fresh()
    with pytest.raises(error):
        nodes.rb.serve(svc, lambda req: req, handler_timeout_ms=timeout)
    with nodes.rb.serve(svc, lambda req: req):  # nothing was registered
        pass


def test_the_with_block_closes_the_handle_even_when_it_raises(nodes):
    svc = fresh()
    with pytest.raises(KeyError):
        with nodes.rb.serve(svc, lambda req: req) as handle:
            assert not handle.is_closed()
            raise KeyError("inside")
    assert handle.is_closed()
    assert handle.__exit__(None, None, None) is False


def test_dropping_the_handle_withdraws_the_service(nodes):
    svc = fresh()
    handle = nodes.rb.serve(svc, lambda req: req)
    assert nodes.ra.call(nodes.b.node_id, svc, b"on") == b"on"
    del handle
    with pytest.raises(RpcError):
        nodes.ra.call(nodes.b.node_id, svc, b"off", {"deadline_ms": 500})
    with nodes.rb.serve(svc, lambda req: b"again"):  # the name is free again
        assert nodes.ra.call(nodes.b.node_id, svc, b"") == b"again"


def test_closing_lets_a_running_handler_finish(nodes):
    svc = fresh()
    gate = Gate()
    handle = nodes.rb.serve(svc, lambda req: gate.hold() or b"finished")
    call = in_thread(nodes.ra.call, nodes.b.node_id, svc, b"")
    gate.wait_entered()
    handle.close()
    gate.opened.set()
    assert call.join() == b"finished"


def test_three_nodes_serve_the_same_service():
    meshes = started_nodes(3)
    try:
        caller = ZuraRpc(meshes[0])
        servers = [ZuraRpc(m) for m in meshes[1:]]
        handles = [r.serve("who", lambda req, i=i: b"%d" % i) for i, r in enumerate(servers)]
        assert [caller.call(m.node_id, "who", b"") for m in meshes[1:]] == [b"0", b"1"]
        ids = sorted(m.node_id for m in meshes[1:])
        wait_until(lambda: sorted(caller.find_service_nodes("who")) == ids, "both providers announced")
        assert caller.call_service("who", b"") in (b"0", b"1")
        for h in handles:
            h.close()
    finally:
        for m in meshes:
            m.shutdown()


# ---- the README's example ----

def test_the_readme_rpc_example_type_checks_against_the_stubs(tmp_path):
    from test_readme import blocks, strict_type_check

    (code,) = [c for _, c in blocks() if "ZuraRpc(" in c and "AsyncZuraRpc(" not in c]
    strict_type_check(code, tmp_path)
