"""The encrypted single-peer UDP adapter between two processes: this process
runs the responder and a loopback relay that the initiator (a child process)
talks through, so that the relay can drop, replay and inject datagrams."""

import json
import os
import socket
import subprocess
import sys
import time

import pytest

from zav._zav import Zav, generate_zav_keypair

PSK = "5a" * 32
N = 30

CHILD = r"""
import json, sys, time
from zav._zav import Zav
bind, peer, pub, psk, reliability, n = sys.argv[1:7]
with Zav(num_shards=2, zav_bind_addr=bind, zav_peer_addr=peer, zav_role="initiator", zav_psk=psk,
         zav_peer_public_key=pub, zav_reliability=reliability, zav_heartbeat_interval_ms=50) as b:
    # Two rounds, so that every stream has a packet after the first one.
    half = int(n) // 2
    for lo, hi in ((0, half), (half, int(n))):
        assert b.ingest_raw_batch([json.dumps({"from": "child", "n": i}) for i in range(lo, hi)]) == hi - lo
        b.flush()
        time.sleep(0.1)
    got, cursor, deadline = [], None, time.monotonic() + 10
    while len(got) < int(n) and time.monotonic() < deadline:
        r = b.poll(1000, cursor=cursor)
        got += [e.raw for e in r.events]
        cursor = r.next_id or cursor
        if not r.events:
            time.sleep(0.01)
    # Keep the session up until the parent has what it needs.
    sys.stdout.write(json.dumps(got) + "\n")
    sys.stdout.flush()
    sys.stdin.readline()
"""


RELAY = r"""
import os, socket, sys, threading
responder = ("127.0.0.1", int(sys.argv[1]))
drop = {int(x) for x in sys.argv[2].split(",") if x}
duplicate = sys.argv[3] == "1"
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", 0))
print(sock.getsockname()[1], flush=True)
state = {"initiator": None, "seen": 0, "captured": []}

def hostile():
    # Sent straight at the responder once a command arrives on stdin.
    sys.stdin.readline()
    packet = state["captured"][0]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    wrong_session = packet[:40] + bytes(b ^ 0xFF for b in packet[40:48]) + packet[48:]
    heartbeat = packet[:3] + bytes([0x20]) + packet[4:68] + packet[-16:]
    for d in [packet, wrong_session, packet[:67], packet[:-1], heartbeat, b"", os.urandom(200),
              packet[:3] + bytes([0x10]) + packet[4:]]:
        s.sendto(d, responder)
    # A replay from the session's peer address itself.
    sock.sendto(packet, responder)
    print("done", flush=True)

threading.Thread(target=hostile, daemon=True).start()
while True:
    data, src = sock.recvfrom(65536)
    if src == responder:
        dest = state["initiator"]
    else:
        state["initiator"], dest = src, responder
    if dest is None:
        continue
    if len(data) > 3 and data[3] & 0x30 == 0 and dest == responder:
        state["seen"] += 1
        state["captured"].append(data)
        if state["seen"] in drop:
            continue
        if duplicate:
            sock.sendto(data, dest)
    sock.sendto(data, dest)
"""


def poll_until(bus, n, seconds=10, cursor=None):
    got, deadline = [], time.monotonic() + seconds
    while len(got) < n and time.monotonic() < deadline:
        r = bus.poll(1000, cursor=cursor)
        got += [e.raw for e in r.events]
        cursor = r.next_id or cursor
        if not r.events:
            time.sleep(0.01)
    return got, cursor


def env():
    e = dict(os.environ)
    e["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return e


def spawn(script, *args):
    return subprocess.Popen([sys.executable, "-c", script, *map(str, args)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env())


def run_pair(free_port, reliability="none", drop=(), duplicate=False, hostile=False, before_init=None):
    """Runs the responder here and the initiator in a child, through a relay
    process; returns what each side polled, and what arrived here after the
    hostile datagrams."""
    keys = generate_zav_keypair()
    responder_port, initiator_port = free_port("udp"), free_port("udp")
    procs = [spawn(RELAY, responder_port, ",".join(map(str, drop)), int(duplicate))]
    try:
        relay_port = int(procs[0].stdout.readline())
        procs.append(spawn(CHILD, f"127.0.0.1:{initiator_port}", f"127.0.0.1:{relay_port}", keys.public_key,
                           PSK, reliability, N))
        if before_init:
            procs.append(before_init(responder_port))
        with Zav(num_shards=2, zav_bind_addr=f"127.0.0.1:{responder_port}", zav_peer_addr="127.0.0.1:1",
                 zav_role="responder", zav_psk=PSK, zav_secret_key=keys.secret_key, zav_public_key=keys.public_key,
                 zav_reliability=reliability, zav_heartbeat_interval_ms=50) as b:
            assert b.ingest_raw_batch([json.dumps({"from": "parent", "n": i}) for i in range(N)]) == N
            b.flush()
            # With a lost packet fewer than N events come; wait a bounded while.
            got_here, cursor = poll_until(b, N, seconds=2 if drop else 10)
            extra = []
            if hostile:
                procs[0].stdin.write("go\n")
                procs[0].stdin.flush()
                assert procs[0].stdout.readline().strip() == "done"
                time.sleep(0.2)
                extra, _ = poll_until(b, 1, seconds=0.3, cursor=cursor)
            child = procs[1]
            for p in procs[2:]:
                p.wait(10)
            line = child.stdout.readline()
            child.stdin.write("\n")
            child.stdin.flush()
            assert child.wait(15) == 0, child.stderr.read()
            return got_here, json.loads(line), extra
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
            p.wait(5)


def numbers(raws, who):
    return sorted(json.loads(r)["n"] for r in raws if json.loads(r)["from"] == who)


def test_events_cross_both_ways_between_processes(free_port):
    here, there, _ = run_pair(free_port)
    assert numbers(here, "child") == list(range(N))
    assert numbers(there, "parent") == list(range(N))


@pytest.mark.parametrize("reliability", ["none", "full"])
def test_a_lost_packet_stalls_nothing_and_replays_are_dropped(free_port, reliability):
    # One event per packet is not guaranteed, so check by what arrived: the
    # lost packet's events are missing, every other event arrives once.
    here, there, _ = run_pair(free_port, reliability=reliability, drop={1}, duplicate=True)
    assert len(here) == len(set(here)) and len(here) < N
    # The first packet was lost; everything of the second round, sent behind
    # it on the same streams, arrives.
    assert set(range(N // 2, N)) <= set(numbers(here, "child"))
    assert numbers(there, "parent") == list(range(N))


def test_hostile_datagrams_change_nothing(free_port):
    here, there, extra = run_pair(free_port, hostile=True)
    assert numbers(here, "child") == list(range(N))
    assert extra == []
    assert numbers(there, "parent") == list(range(N))


FLOOD = r"""
import os, socket, sys, time
target = ("127.0.0.1", int(sys.argv[1]))
socks = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(3)]
header = bytes.fromhex(sys.argv[2])
deadline = time.monotonic() + 1.5
while time.monotonic() < deadline:
    for s in socks:
        s.sendto(header + os.urandom(48), target)  # a handshake packet that does not open
        s.sendto(os.urandom(100), target)
    time.sleep(0.002)
"""


def test_garbage_initiations_and_a_flood_do_not_end_the_wait(free_port):
    # Handshake-flagged packets that parse but do not open, from a few
    # sources, before and during the genuine initiator's attempt.
    header = bytes([0x41, 0x5A, 1, 0x10]) + bytes(60) + (48).to_bytes(2, "little") + bytes(2)

    def flood(responder_port):
        return spawn(FLOOD, responder_port, header.hex())

    here, there, _ = run_pair(free_port, before_init=flood)
    assert numbers(here, "child") == list(range(N))
    assert numbers(there, "parent") == list(range(N))
