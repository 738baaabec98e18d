#!/usr/bin/env python3
"""Builds the org documents of org_documents_test.cpp from the same fixed
seeds with independent tools (python3-cryptography for Ed25519, b3sum for
BLAKE3) and prints their hex, so the goldens in the test can be re-derived."""
import struct
import subprocess

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization


def b3(data, context=None):
    cmd = ["b3sum", "--no-names"] + (["--derive-key", context] if context else [])
    return bytes.fromhex(subprocess.run(cmd, input=data, capture_output=True, check=True).stdout.decode().strip())


def key(fill):
    k = Ed25519PrivateKey.from_private_bytes(bytes([fill]) * 32)
    pub = k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return k, pub


def bstr(b):  # compact byte string: LEB128 length, then the bytes
    n, out = len(b), b""
    while True:
        if n < 0x80:
            out += bytes([n])
            break
        out += bytes([(n & 0x7F) | 0x80])
        n >>= 7
    return out + b


def varint(n):
    out = b""
    while n >= 0x80:
        out += bytes([(n & 0x7F) | 0x80])
        n >>= 7
    return out + bytes([n])


org_a, org_a_pub = key(1)
member, member_pub = key(2)
org_b, org_b_pub = key(3)
_, provider_pub = key(4)
NB = 1_700_000_000
capability = b3(b"zrpc:echo", "byc-smt-zjzocmhths-o8")

cert_body = org_a_pub + member_pub + struct.pack("<QQIQ", NB, NB + 86400, 7, 0x1122334455667788)
cert = cert_body + org_a.sign(b"zav-org-cert-v1" + cert_body)

disp_body = org_a_pub + member_pub + b"\x01" + capability + struct.pack("<QQQ", NB, NB + 3600, 9)
disp = disp_body + org_a.sign(b"zav-org-dispatcher-grant-v1" + disp_body)

grant_id, audience_id, secret = b"\x11" * 32, b"\x22" * 32, b"\x33" * 32
commitment = b3(secret, "zav-org-audience-commit-v1")
grant_body = (grant_id + org_b_pub + org_a_pub + capability + struct.pack("<I", 3) + b"\x01" + provider_pub
              + b"\x01" + audience_id + commitment + struct.pack("<QQQ", NB, NB + 86400, 5))
grant = grant_body + org_b.sign(b"zav-org-capability-grant-v1" + grant_body)
audience_file = b"\x01" + grant_id + audience_id + secret

deadline = (NB + 60) * 1_000_000_000
request_digest = b"\x44" * 32


def transcript(cap_grant):
    return (org_a_pub + member_pub + org_b_pub + provider_pub + struct.pack("<Q", 42) + capability
            + struct.pack("<Q", deadline) + b3(cert) + b3(disp) + (b3(cap_grant) if cap_grant else b"\x00" * 32)
            + request_digest)


def proof(cap_grant):
    t = transcript(cap_grant)
    sig = member.sign(b3(t, "zav-org-call-v1"))
    opt = (b"\x01" + bstr(cap_grant)) if cap_grant else b"\x00"
    return t, bstr(cert) + bstr(disp) + opt + varint(deadline) + bstr(sig)


print("capability", capability.hex())
print("cert", cert.hex())
print("dispatcher", disp.hex())
print("grant", grant.hex())
print("audience_file", audience_file.hex())
for name, g in (("plain", None), ("granted", grant)):
    t, p = proof(g)
    print(f"transcript_{name}", t.hex())
    print(f"transcript_hash_{name}", b3(t, "zav-org-call-v1").hex())
    print(f"proof_{name}", len(p), p.hex())
