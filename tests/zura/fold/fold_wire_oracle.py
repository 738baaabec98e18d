#!/usr/bin/python3
"""An independent encoder of fold envelopes, for cross-checking the C++ codec.

Prints one line per case: the case name, a space, the signing bytes in hex.
Written from the format description alone; shares no code with the library.
"""
import struct


def varint(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def string(s):
    b = s.encode("utf-8")
    return varint(len(b)) + b


def seq(items, enc):
    return varint(len(items)) + b"".join(enc(i) for i in items)


def option(v, enc):
    return b"\x00" if v is None else b"\x01" + enc(v)


def socket_addr(a):
    ip, port = a
    if len(ip) == 4:
        return varint(0) + bytes(ip) + varint(port)
    return varint(1) + bytes(ip) + varint(port)


def hardware(h):
    vendor, count, mem, vram = h
    return option(vendor, string) + bytes([count]) + option(mem, varint) + option(vram, varint)


def membership(m):
    return (varint(m["member_id"]) + seq(m["tags"], string) + option(m["hardware"], hardware)
            + varint(m["state"]) + option(m["region"], string) + option(m["aux_id"], varint)
            + option(m["reflex_addr"], socket_addr) + seq(m["allowed_nodes"], varint)
            + varint(len(m["subnets"])) + b"".join(bytes(s) for s in m["subnets"])
            + varint(len(m["groups"])) + b"".join(bytes(g) for g in m["groups"])
            + varint(len(m["metadata"]))
            + b"".join(string(k) + string(v) for k, v in sorted(m["metadata"].items())))


def reservation(r):
    island, state = r
    if state[0] == 0:
        return varint(island) + b"\x00"
    return varint(island) + varint(state[0]) + varint(state[1]) + varint(state[2])


def island(rec):
    return (varint(rec["id"]) + seq(rec["units"], varint) + varint(rec["host"])
            + seq(rec["caps"], string) + struct.pack("<f", rec["load"]) + varint(rec["p50"]))


def to_sign(kind, node_id, generation, ts, ttl, payload):
    return (varint(kind) + varint(0) + varint(node_id) + varint(generation) + varint(ts)
            + option(ttl, varint) + b"\x00" + payload)


CASES = {
    "res_released": to_sign(3, 4660, 5, 1_700_000_000_000_000, None, reservation((7, (0,)))),
    "res_held": to_sign(3, 2**64 - 1, 2**63, 0, 30, reservation((2**40, (1, 99, 1_700_000_000_123_456)))),
    "res_pinned": to_sign(3, 1, 1, 1, 0, reservation((0, (2, 5, 2**64 - 1)))),
    "island": to_sign(4, 4660, 2, 17, 4294967295,
                      island({"id": 9, "units": [0, 1, 300], "host": 4660, "caps": ["gpu", "model:ab"],
                              "load": 0.5, "p50": 1500})),
    "cap_full": to_sign(1, 123456789, 77, 1_234_567, 60, membership({
        "member_id": 0,
        "tags": ["hardware.gpu", "software.model.0.id=llama", "scope:region:eu-west", "h\u00e9"],
        "hardware": ("nvidia", 1, 64, 24),
        "state": 3,
        "region": "eu-west",
        "aux_id": 300,
        "reflex_addr": ([10, 0, 0, 2], 9000),
        "allowed_nodes": [1, 2**64 - 1],
        "subnets": [list(range(16))],
        "groups": [list(range(32, 64))],
        "metadata": {"b": "2", "a": "1"},
    })),
    "cap_v6_empty": to_sign(1, 5, 1, 0, None, membership({
        "member_id": 16384, "tags": [], "hardware": (None, 0, None, None), "state": 0,
        "region": None, "aux_id": None, "reflex_addr": ([0x20, 0x01, 0x0d, 0xb8] + [0] * 11 + [1], 65535),
        "allowed_nodes": [], "subnets": [], "groups": [], "metadata": {},
    })),
}

if __name__ == "__main__":
    for name, data in CASES.items():
        print(name, data.hex())
