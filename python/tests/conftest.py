"""Fixtures shared by the Python tests: free loopback ports, temporary folders
(pytest's own ``tmp_path``) and a private redis-server."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest


def _free_port(kind="tcp"):
    sock_type = {"tcp": socket.SOCK_STREAM, "udp": socket.SOCK_DGRAM}[kind]
    with socket.socket(socket.AF_INET, sock_type) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def free_port():
    """A function returning a free port on 127.0.0.1: ``free_port()`` for TCP,
    ``free_port("udp")`` for UDP. Another process may take it before it is
    bound, so callers that can should retry with a fresh one."""
    return _free_port


class RedisServer:
    """A redis-server on 127.0.0.1, its files in a temporary folder, without
    persistence unless ``durable`` (an append-only file synced before every
    reply, so what it answered survives ``kill()`` and ``start()``). ``url``, ``port``, ``unix_socket``; ``cli(*args)`` runs
    redis-cli and returns its output without the final newline; ``stop()`` and
    ``start()`` (again on the same port, empty); ``pause()`` and ``resume()``
    (SIGSTOP and SIGCONT: the server keeps its connections and answers
    nothing meanwhile)."""

    START_TIMEOUT = 10.0

    def __init__(self, password=None, unix_socket=False, durable=False):
        self.password = password
        self.durable = durable
        self._dir = tempfile.mkdtemp(prefix="zav-redis-")
        self.unix_socket = os.path.join(self._dir, "redis.sock") if unix_socket else None
        self._proc = None
        self.port = None
        for _ in range(5):  # a free port may be taken before the server binds it
            self.port = _free_port("tcp")
            if self._launch():
                return
        raise RuntimeError("redis-server could not bind a free port:\n" + self._log())

    @property
    def url(self):
        auth = f":{self.password}@" if self.password else ""
        return f"redis://{auth}127.0.0.1:{self.port}"

    @property
    def running(self):
        return self._proc is not None

    def _log(self):
        try:
            with open(os.path.join(self._dir, "redis.log"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def _launch(self):
        args = ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1",
                "--save", "", "--appendonly", "yes" if self.durable else "no", "--dir", self._dir]
        if self.durable:
            args += ["--appendfsync", "always"]
        if self.password:
            args += ["--requirepass", self.password]
        if self.unix_socket:
            args += ["--unixsocket", self.unix_socket, "--unixsocketperm", "700"]
        with open(os.path.join(self._dir, "redis.log"), "wb") as log:
            self._proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        deadline = time.monotonic() + self.START_TIMEOUT
        while time.monotonic() < deadline:
            if self._answers_ping():
                return True
            if self._proc.poll() is not None:
                self._proc = None
                if "Address already in use" in self._log():
                    return False
                raise RuntimeError("redis-server exited at start:\n" + self._log())
            time.sleep(0.02)
        self.stop()
        raise RuntimeError("redis-server did not answer PING in time:\n" + self._log())

    def _answers_ping(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.2) as s:
                s.sendall(b"PING\r\n")
                reply = s.recv(64)
        except OSError:
            return False
        return reply.startswith((b"+PONG", b"-NOAUTH"))

    def cli(self, *args):
        cmd = ["redis-cli", "-p", str(self.port)]
        if self.password:
            cmd += ["-a", self.password, "--no-auth-warning"]
        out = subprocess.run(cmd + [str(a) for a in args], capture_output=True, check=True, timeout=10).stdout
        text = out.decode("utf-8", errors="replace")
        return text[:-1] if text.endswith("\n") else text

    def pause(self):
        self._proc.send_signal(signal.SIGSTOP)

    def resume(self):
        if self._proc is not None:
            self._proc.send_signal(signal.SIGCONT)

    def kill(self):
        """Ends the server at once (SIGKILL), as a crash would."""
        if self._proc is not None:
            self._proc.kill()
            self._proc.wait()
            self._proc = None

    def stop(self):
        if self._proc is None:
            return
        self.resume()  # a stopped server would not see SIGTERM
        self._proc.terminate()
        try:
            self._proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.wait()
        self._proc = None

    def start(self):
        if self._proc is None and not self._launch():
            raise RuntimeError("redis-server could not bind its port again:\n" + self._log())

    def close(self):
        self.stop()
        shutil.rmtree(self._dir, ignore_errors=True)


@pytest.fixture
def redis_server(request):
    """A running private redis-server, stopped and removed after the test.
    Parametrise indirectly for options:
    ``@pytest.mark.parametrize("redis_server", [{"password": "pw"}], indirect=True)``."""
    if shutil.which("redis-server") is None or shutil.which("redis-cli") is None:
        pytest.skip("redis-server is not installed; install redis-server and redis-tools to run this test")
    server = RedisServer(**getattr(request, "param", {}))
    try:
        yield server
    finally:
        server.close()
