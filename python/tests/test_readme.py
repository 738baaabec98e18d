"""The README's code blocks that are marked runnable run as written.

A block is marked by the line ``<!-- runnable -->`` (or ``<!-- runnable:
NAME -->`` for one that needs a fixture) right before its opening fence.
Blocks named ``redis`` get a private redis-server through ``ZAV_REDIS_URL``;
the ``udp-*`` blocks run as the two processes they describe, on free ports
instead of the fixed ones they show; the ``mesh`` block's output is checked."""

import json
import os
import pathlib
import re
import stat
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
MARKER = re.compile(r"<!-- runnable(?:: ([a-z-]+))? -->\n+```python\n(.*?)\n```", re.S)
FIXTURES = ["plain", "redis", "udp-keys", "udp-responder", "udp-initiator", "mesh"]


def blocks():
    text = README.read_text(encoding="utf-8")
    found = [(m.group(1) or "plain", m.group(2)) for m in MARKER.finditer(text)]
    # A marker the pattern did not take (a typo, a block in another language)
    # would silently go untested.
    assert len(found) == text.count("<!-- runnable"), "a runnable marker is not followed by a python block"
    return found


def block(name):
    (code,) = [code for n, code in blocks() if n == name]
    return code


def strict_type_check(code, tmp_path):
    """`mypy --strict` over `code` against the built package's stubs."""
    import zav

    program = tmp_path / "example.py"
    program.write_text(code + "\n")
    package = pathlib.Path(zav.__file__).parent.parent
    env = dict(os.environ, MYPYPATH=str(package), MYPY_CACHE_DIR=str(tmp_path / "cache"))
    out = subprocess.run([sys.executable, "-m", "mypy", "--strict", str(program)], capture_output=True, text=True,
                         timeout=300, env=env)
    assert out.returncode == 0, out.stdout + out.stderr

def run(code, cwd, env=None, timeout=60):
    out = subprocess.run([sys.executable, "-c", code], cwd=cwd, capture_output=True, text=True, timeout=timeout,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), **(env or {})))
    assert out.returncode == 0, out.stderr
    return out.stdout


def test_every_marker_names_a_known_fixture():
    names = [n for n, _ in blocks()]
    assert sorted(set(names)) == sorted(FIXTURES)
    assert len(names) == len(FIXTURES) + names.count("plain") - 1


@pytest.mark.parametrize("index", range(sum(n == "plain" for n, _ in blocks())))
def test_plain_blocks(tmp_path, index):
    code = [c for n, c in blocks() if n == "plain"][index]
    run(code, tmp_path)


def test_redis_block(tmp_path, redis_server):
    out = run(block("redis"), tmp_path, env={"ZAV_REDIS_URL": redis_server.url})
    lines = out.splitlines()
    assert re.fullmatch(r'\d+ \d+ \{"type": "click", "x": 10\}', lines[0]), out
    assert lines[1:] == ["0 more"]


def test_mesh_block(tmp_path):
    lines = run(block("mesh"), tmp_path).splitlines()
    assert lines == ["{'attempted': 1, 'delivered': 1, 'errors': []}", """['{"headline": "hello"}']"""]


def test_udp_blocks_as_two_processes(tmp_path, free_port):
    run(block("udp-keys"), tmp_path)
    keys_file = tmp_path / "zav-keys.json"
    assert stat.S_IMODE(keys_file.stat().st_mode) == 0o600
    assert set(json.loads(keys_file.read_text())) == {"psk", "public_key", "secret_key"}

    responder_port, initiator_port = free_port("udp"), free_port("udp")

    def on_free_ports(code):
        assert "127.0.0.1:7001" in code and "127.0.0.1:7002" in code
        return code.replace("127.0.0.1:7001", f"127.0.0.1:{responder_port}").replace(
            "127.0.0.1:7002", f"127.0.0.1:{initiator_port}")

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    responder = subprocess.Popen([sys.executable, "-c", on_free_ports(block("udp-responder"))], cwd=tmp_path,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        run(on_free_ports(block("udp-initiator")), tmp_path, timeout=60)
        out, err = responder.communicate(timeout=60)
    finally:
        if responder.poll() is None:
            responder.kill()
            responder.wait()
    assert responder.returncode == 0, err
    assert out == "received ['{\"n\": 0}', '{\"n\": 1}', '{\"n\": 2}']\n"
