#!/usr/bin/env python3
"""Writes tests/data/sensing/goldens.txt: sensing frames, digests and signed
attestations computed independently of the library, with `b3sum
--derive-key` for BLAKE3, hashlib's keyed BLAKE2s for node ids and
python3-cryptography for Ed25519. Run it again only when a case is added."""
import hashlib
import pathlib
import struct
import subprocess

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization


def dk(context, data):
    out = subprocess.run(["b3sum", "--derive-key", context, "--no-names"], input=data,
                         capture_output=True, check=True)
    return bytes.fromhex(out.stdout.decode().split()[0])


def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def cbytes(b):
    return varint(len(b)) + b


def cdur(secs, nanos):
    return varint(secs) + varint(nanos)


def nanos128(secs, nanos):
    return (secs * 1_000_000_000 + nanos).to_bytes(16, "little")


def u32(v):
    return struct.pack("<I", v)


def u64(v):
    return struct.pack("<Q", v)


# The fixed spec: capability "gpu.inference", duration_a 2.5 s, duration_b
# absent, constraints {a: "1", b: ""}, scope 0x11 * 32, Count(3).
CAP = b"gpu.inference"
SCOPE = b"\x11" * 32
CONSTRAINTS = [(b"a", b"1"), (b"b", b"")]
DUR_A = (2, 500_000_000)
DUR_B = None


def constraint_bytes(entries):
    out = u32(len(entries))
    for k, v in entries:
        out += u32(len(k)) + k + u32(len(v)) + v
    return out


def selector_canonical(sel):
    kind, payload = sel
    if kind == 0:
        return b"\x00"
    if kind == 1:
        return b"\x01" + u64(payload)
    if kind == 2:
        ids = sorted(set(payload))
        return b"\x02" + u32(len(ids)) + b"".join(u64(i) for i in ids)
    if kind == 3:
        return b"\x03" + payload
    tags = sorted(set(payload))
    return b"\x04" + u32(len(tags)) + b"".join(u32(len(k)) + k + u32(len(v)) + v for k, v in tags)


def selector_wire(sel):
    kind, payload = sel
    if kind == 0:
        return b"\x00"
    if kind == 1:
        return b"\x01" + varint(payload)
    if kind == 2:
        return b"\x02" + varint(len(payload)) + b"".join(varint(i) for i in payload)
    if kind == 3:
        return b"\x03" + cbytes(payload)
    return b"\x04" + varint(len(payload)) + b"".join(cbytes(k) + cbytes(v) for k, v in payload)


def opt_dur_digest(d):
    return b"\x00" + bytes(16) if d is None else b"\x01" + nanos128(*d)


def opt_dur_wire(d):
    return b"\x00" if d is None else b"\x01" + cdur(*d)


def mode_digest(mode):
    kind, n = mode
    return bytes([kind]) + struct.pack("<H", n if kind in (1, 3) else 0)


def mode_wire(mode):
    kind, n = mode
    return varint(kind) + (varint(n) if kind in (1, 3) else b"")


def interest_digest(cap=CAP, constraints=CONSTRAINTS, dur_a=DUR_A, dur_b=DUR_B, sel=(2, [5, 3, 5]),
                    mode=(1, 3), scope=SCOPE):
    cb = constraint_bytes(constraints)
    sb = selector_canonical(sel)
    data = (u64(len(cap)) + cap + u64(len(cb)) + cb + opt_dur_digest(dur_a) + opt_dur_digest(dur_b)
            + u64(len(sb)) + sb + mode_digest(mode) + b"\x00" + scope)
    return dk("zav.sensing.interest.v1", data)


SEL = (2, [5, 3, 5])
MODE = (1, 3)
CB = constraint_bytes(CONSTRAINTS)
CDIGEST = dk("zav.sensing.constraints.v1", CB)
IDIGEST = interest_digest()
INTERVAL = (1, 0)
LEASE = (30, 0)
PROVIDER = 0x1234
CONSUMER = 300
CERT = bytes(i & 0xFF for i in range(156))

lines = []


def emit(name, data):
    lines.append(f"{name} {data.hex()}")


emit("constraints_bytes", CB)
emit("constraints_digest", CDIGEST)
emit("constraints_empty_digest", dk("zav.sensing.constraints.v1", u32(0)))
emit("interest_digest", IDIGEST)
emit("interest_digest_any", interest_digest(sel=(0, None)))
emit("interest_digest_node7", interest_digest(sel=(1, 7)))
emit("interest_digest_identifier", interest_digest(sel=(3, b"\x22" * 32)))
emit("interest_digest_tags", interest_digest(sel=(4, [(b"k", b"v"), (b"a", b"b"), (b"k", b"v")])))
emit("interest_digest_default_mode", interest_digest(mode=(0, 0)))
emit("interest_digest_strict3", interest_digest(mode=(3, 3)))
emit("interest_digest_all_absent", interest_digest(cap=b"", constraints=[], dur_a=None, sel=(0, None),
                                                   mode=(2, 0), scope=bytes(32)))

leader_body = (cbytes(CAP) + cbytes(CB) + cbytes(CDIGEST) + opt_dur_wire(DUR_A) + opt_dur_wire(DUR_B)
               + selector_wire(SEL) + mode_wire(MODE) + cbytes(IDIGEST) + cdur(*INTERVAL) + cdur(*LEASE)
               + cbytes(SCOPE) + varint(CONSUMER))
provider_body = (varint(PROVIDER) + cbytes(CAP) + cbytes(CB) + cbytes(CDIGEST) + opt_dur_wire(DUR_A)
                 + opt_dur_wire(DUR_B) + selector_wire(SEL) + mode_wire(MODE) + b"\x00" + cbytes(SCOPE)
                 + cbytes(IDIGEST) + cdur(*INTERVAL) + cdur(*LEASE))
emit("frame_leader_register", b"\x00" + leader_body)
emit("frame_provider_register", b"\x01" + provider_body)
emit("frame_deregister_absent", b"\x02" + cbytes(b"\xab" * 32) + b"\x00")
emit("frame_deregister_5", b"\x02" + cbytes(b"\xab" * 32) + b"\x01\x05")
emit("frame_org_leader_register", b"\x03" + leader_body + cbytes(CERT))
emit("frame_org_provider_register", b"\x04" + provider_body + cbytes(CERT))

# Attestations from the seed 00 01 .. 1f.
seed = bytes(range(32))
key = Ed25519PrivateKey.from_private_bytes(seed)
pub = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
origin = int.from_bytes(hashlib.blake2s(pub, key=b"rra-qiol-qf-y8").digest()[:8], "little")
emit("attestation_signer", pub)
emit("attestation_origin", u64(origin))


def attestation(name, incarnation, generation, status, reason, reason_value, aux, sequence, interval):
    transcript = (IDIGEST + u64(origin) + u64(incarnation) + u64(len(CAP)) + CAP + u64(generation)
                  + bytes([status]) + bytes([reason]) + struct.pack("<H", reason_value if reason == 1 else 0)
                  + opt_dur_digest(aux) + u64(sequence) + nanos128(*interval) + SCOPE)
    digest = dk("zav.sensing.attestation.sig.v1", transcript)
    sig = key.sign(digest)
    wire = (cbytes(IDIGEST) + varint(origin) + varint(incarnation) + cbytes(CAP) + varint(generation)
            + varint(status) + varint(reason) + (varint(reason_value) if reason == 1 else b"")
            + opt_dur_wire(aux) + varint(sequence) + cdur(*interval) + cbytes(SCOPE) + cbytes(sig))
    emit(f"{name}_transcript", digest)
    emit(f"{name}_wire", wire)


attestation("attestation_intermediate", 7, 3, 1, 1, 65535, None, 300, (0, 500_000_000))
attestation("attestation_ready", 1, 0, 0, 0, 0, (1, 500_000_000), 0, (2, 0))

out = pathlib.Path(__file__).resolve().parents[3] / "tests" / "data" / "sensing" / "goldens.txt"
out.write_text("\n".join(lines) + "\n")
