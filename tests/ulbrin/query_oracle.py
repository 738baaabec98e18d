#!/usr/bin/python3
"""A plain reference of the query operators, for the differential test.

Reads {"cases": [...]} on standard input and prints {"results": [...]},
one result per case: {"rows": [[origin, seq, payload hex], ...]} or
{"error": text}. Written from the format descriptions alone.
"""
import json
import math
import re
import struct
import sys

U64 = 2**64 - 1
NUMBER = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?")


def leb(n):
    out = bytearray()
    while True:
        b, n = n & 0x7F, n >> 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def f64(x):
    return struct.pack("<d", x)


def row_bytes(r):
    return leb(r[0]) + leb(r[1]) + leb(len(r[2])) + r[2]


def parse(payload):
    try:
        return json.loads(payload.decode("utf-8"))
    except (ValueError, UnicodeDecodeError, RecursionError):
        return None


def walk(value, path):
    for seg in path.split("."):
        if not isinstance(value, dict) or seg not in value:
            return None, False
        value = value[seg]
    return value, True


def compact(v):
    return json.dumps(v, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def projection(r, path):
    if path == "seq":
        return str(r[1])
    if path == "origin":
        return "%016x" % r[0]
    v, found = walk(parse(r[2]), path)
    return compact(v) if found else None


def numeric(r, path):
    if path == "seq":
        return float(r[1])
    if path == "origin":
        return float(r[0])
    v, found = walk(parse(r[2]), path)
    if not found or v is None or isinstance(v, (str, list, dict)):
        return None
    return float(v)  # bools are 1.0 and 0.0


def view(r):
    fields = [("origin", "%016x" % r[0]), ("seq", str(r[1]))]

    def flatten(prefix, v):
        if isinstance(v, dict):
            for k in sorted(v, key=lambda k: k.encode()):
                flatten(k if not prefix else prefix + "." + k, v[k])
        elif prefix and v is not None and not isinstance(v, list):
            text = ("true" if v else "false") if isinstance(v, bool) else v if isinstance(v, str) else repr(v)
            fields.append((prefix, text))

    flatten("", parse(r[2]))
    return fields, dict(fields)


def evaluate(wire, i, tags, meta):
    n = wire["nodes"][i]
    kind = n["kind"]
    if kind in ("and", "or"):
        results = [evaluate(wire, c, tags, meta) for c in n["children"]]
        return all(results) if kind == "and" else any(results)
    if kind == "not":
        return not evaluate(wire, n["child"], tags, meta)
    if kind.startswith("metadata_"):
        value = meta.get(n["key"])
        if kind == "metadata_exists":
            return value is not None
        return value is not None and value == n["value"]
    values = [v for k, v in tags if n["key"]["axis"] == "brimholt" and k == n["key"]["key"]]
    if kind == "exists":
        return bool(values)
    if kind == "equals":
        return n["value"] in values
    if kind == "string_prefix":
        return any(v.startswith(n["prefix"]) for v in values)
    if kind == "numeric_at_least":
        return any(NUMBER.fullmatch(v) and float(v) >= n["threshold"] for v in values)
    raise ValueError(kind)


def join_key(r, mode):
    if mode.startswith("field:"):
        path = mode[6:]
        mode = {"origin": "origin", "seq": "seq", "origin,seq": "origin_seq"}.get(path, mode)
        if mode.startswith("field:"):
            p = projection(r, path)
            return None if p is None else p.encode()
    origin, seq = struct.pack("<Q", r[0]), struct.pack("<Q", r[1])
    return {"origin": origin, "seq": seq, "origin_seq": origin + seq}[mode]


def joined(left, right):
    out = b""
    for side in (left, right):
        out += b"\x00" if side is None else b"\x01" + row_bytes(side)
    return [0, 0, out]


def join(c):
    left, right, mode, kind = c["left"], c["right"], c["key"], c["kind"]
    keep_l, keep_r = kind in ("left", "full"), kind in ("right", "full")
    keyed = lambda rows: [(join_key(r, mode), r) for r in rows if join_key(r, mode) is not None]
    unkeyed = lambda rows: [r for r in rows if join_key(r, mode) is None]
    if c["strategy"] == "sort_merge":
        lk = sorted(keyed(left), key=lambda p: p[0])
        rk = sorted(keyed(right), key=lambda p: p[0])
        out, i, j = [], 0, 0
        while i < len(lk) and j < len(rk):
            if lk[i][0] < rk[j][0]:
                out += [joined(lk[i][1], None)] if keep_l else []
                i += 1
            elif lk[i][0] > rk[j][0]:
                out += [joined(None, rk[j][1])] if keep_r else []
                j += 1
            else:
                ie = next((x for x in range(i, len(lk)) if lk[x][0] != lk[i][0]), len(lk))
                je = next((x for x in range(j, len(rk)) if rk[x][0] != rk[j][0]), len(rk))
                out += [joined(a[1], b[1]) for a in lk[i:ie] for b in rk[j:je]]
                i, j = ie, je
        if keep_l:
            out += [joined(p[1], None) for p in lk[i:]] + [joined(r, None) for r in unkeyed(left)]
        if keep_r:
            out += [joined(None, p[1]) for p in rk[j:]] + [joined(None, r) for r in unkeyed(right)]
        return out
    # Hash strategies: compared as multisets, so only which rows come out matters.
    out, matched_l, matched_r = [], set(), set()
    for a, l in enumerate(left):
        for b, r in enumerate(right):
            kl, kr = join_key(l, mode), join_key(r, mode)
            if kl is not None and kl == kr:
                out.append(joined(l, r))
                matched_l.add(a)
                matched_r.add(b)
    if keep_l:
        out += [joined(l, None) for a, l in enumerate(left) if a not in matched_l]
    if keep_r:
        out += [joined(None, r) for b, r in enumerate(right) if b not in matched_r]
    return out


def total_order(x):
    bits = struct.unpack("<q", f64(x))[0]
    return bits ^ 0x7FFFFFFFFFFFFFFF if bits < 0 else bits


def aggregate(c):
    op, group, rows = c["op"], c["group"], c["rows"]
    contribute = {
        "count": lambda r: 1,
        "distinct": lambda r: projection(r, c["path"]),
    }.get(op, lambda r: numeric(r, c["path"]))
    groups = {}
    if group is None:
        groups[b""] = (None, [])
    for r in rows:
        v = contribute(r)
        if v is None:
            continue
        key = b"" if group is None else join_key(r, group)
        gkey = None if group is None else {"origin": (0, r[0]), "seq": (1, r[1]), "origin_seq": (2, r[0], r[1])}[group]
        groups.setdefault(key, (gkey, []))[1].append(v)
    out = []
    for key in sorted(groups):
        gkey, vs = groups[key]
        payload = b"\x00" if gkey is None else b"\x01" + b"".join(leb(x) for x in gkey)
        opt = lambda x: b"\x00" if x is None else b"\x01" + f64(x)
        if op == "count":
            payload += leb(0) + leb(len(vs))
        elif op == "distinct":
            payload += leb(5) + leb(len(set(vs)))
        elif op == "sum":
            payload += leb(1) + f64(sum_in_order(vs))
        elif op == "avg":
            payload += leb(2) + opt(sum_in_order(vs) / len(vs) if vs else None)
        elif op in ("min", "max"):
            payload += leb(3 if op == "min" else 4) + opt((min if op == "min" else max)(vs) if vs else None)
        else:
            p = min(max(c["p"], 0.0), 1.0)
            s = sorted(vs, key=total_order)
            payload += leb(6) + opt(s[int(math.floor((len(s) - 1) * p))] if s else None)
        out.append([0, 0, payload])
    return out


def sum_in_order(vs):
    """Left to right, as the engine adds (some sum() builds compensate)."""
    total = 0.0
    for v in vs:
        total += v
    return total


def window(c):
    size, buckets = c["size"], {}
    for r in c["rows"]:
        buckets.setdefault(r[1] // size, []).append(r)
    out = []
    for index in sorted(buckets):
        rows = sorted(buckets[index], key=lambda r: (r[1], r[0]))
        start = index * size
        payload = leb(start) + leb(min(start + size, U64)) + leb(len(rows)) + b"".join(map(row_bytes, rows))
        out.append([0, start, payload])
    return out


def run(c):
    for key in ("rows", "left", "right"):
        if key in c:
            c[key] = [[o, s, bytes.fromhex(p)] for o, s, p in c[key]]
    op = c["op"]
    if op == "filter":
        wire = c["predicate"]
        keep = []
        for r in c["rows"]:
            tags, meta = view(r)
            if evaluate(wire, wire["root_idx"], tags, meta):
                keep.append(r)
        return keep
    if op == "view":
        return [[i, k, (n + "=" + v).encode()] for i, r in enumerate(c["rows"]) for k, (n, v) in enumerate(view(r)[0])]
    if op == "project":
        return [[i, 0, p.encode()] for i, r in enumerate(c["rows"]) if (p := projection(r, c["path"])) is not None]
    if op == "window":
        return window(c)
    if op == "join":
        return join(c)
    return aggregate(c)


def main():
    cases = json.load(sys.stdin)["cases"]
    results = [{"rows": [[o, s, p.hex()] for o, s, p in run(c)]} for c in cases]
    json.dump({"results": results}, sys.stdout)


if __name__ == "__main__":
    main()
