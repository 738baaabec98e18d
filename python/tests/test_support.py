"""The fixtures themselves: tests built on a broken fixture prove nothing."""

import socket

import pytest


@pytest.mark.parametrize("kind, sock_type", [("tcp", socket.SOCK_STREAM), ("udp", socket.SOCK_DGRAM)])
def test_free_port_is_bindable_on_loopback(free_port, kind, sock_type):
    port = free_port(kind) if kind == "udp" else free_port()
    assert 0 < port < 65536
    with socket.socket(socket.AF_INET, sock_type) as s:
        s.bind(("127.0.0.1", port))


def _connects(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        return True
    except OSError:
        return False


def test_redis_server_is_private_and_forgets_on_restart(redis_server):
    r = redis_server
    assert r.url == f"redis://127.0.0.1:{r.port}"
    assert r.cli("PING") == "PONG"
    assert r.cli("SET", "k", "a value") == "OK"
    assert r.cli("GET", "k") == "a value"
    assert r.cli("CONFIG", "GET", "save") == "save\n"
    assert r.cli("CONFIG", "GET", "appendonly") == "appendonly\nno"

    r.stop()
    assert not _connects(r.port)
    port = r.port
    r.start()
    assert r.port == port
    assert r.cli("EXISTS", "k") == "0"


@pytest.mark.parametrize("redis_server", [{"password": "s3cret", "unix_socket": True}], indirect=True)
def test_redis_server_with_password_and_socket(redis_server):
    r = redis_server
    assert r.url == f"redis://:s3cret@127.0.0.1:{r.port}"
    assert r.cli("PING") == "PONG"
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(2)
        s.connect(r.unix_socket)
        s.sendall(b"PING\r\n")
        assert s.recv(64).startswith(b"-NOAUTH")
