"""Tokens, signatures and channel hashes of the C interface against
implementations outside the library: PyNaCl (libsodium's Ed25519 and X25519)
and xxhsum. Usage: token_oracle_test.py path/to/libzav.so"""
import ctypes
import os
import shutil
import struct
import subprocess
import sys

try:
    import nacl.bindings
    import nacl.signing
except ImportError:
    print("python3-nacl is not installed; skipping")
    sys.exit(77)

P = 2**255 - 19
L = 2**252 + 27742317777372353535851937790883648493
u8p = ctypes.POINTER(ctypes.c_uint8)
lib = ctypes.CDLL(sys.argv[1])

def fn(name, res, *args):
    f = getattr(lib, name)
    f.restype = res
    f.argtypes = list(args)
    return f

verify_token = fn("zav_verify_token", ctypes.c_int32, ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_int32))
verify_signature = fn("zav_verify_signature", ctypes.c_int32, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p,
                      ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_int32))
channel_hash = fn("zav_channel_hash", ctypes.c_int32, ctypes.c_char_p, ctypes.POINTER(ctypes.c_uint64))
identity_from_seed = fn("zav_identity_from_seed", ctypes.c_int32, ctypes.c_char_p, ctypes.c_size_t,
                        ctypes.POINTER(ctypes.c_void_p))
identity_free = fn("zav_identity_free", None, ctypes.c_void_p)
issue = fn("zav_identity_issue_token", ctypes.c_int32, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
           ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint32, ctypes.c_uint8, ctypes.POINTER(u8p),
           ctypes.POINTER(ctypes.c_size_t))
delegate = fn("zav_delegate_token", ctypes.c_int32, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
              ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.POINTER(u8p), ctypes.POINTER(ctypes.c_size_t))
free_bytes = fn("zav_free_bytes", None, u8p, ctypes.c_size_t)
generate_keypair = fn("zav_generate_keypair", ctypes.c_void_p)
free_string = fn("zav_free_string", None, ctypes.c_void_p)

failures = []

def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAILED:", what)

def verdict_of(token):
    v = ctypes.c_int32(-5)
    rc = verify_token(token, len(token), ctypes.byref(v))
    check(rc == 0, "verify_token returns 0")
    return v.value

def hash_of(name):
    out = ctypes.c_uint64(0)
    check(channel_hash(name.encode(), ctypes.byref(out)) == 0, "channel_hash " + name)
    return out.value

def token_fields(issuer, subject, scope, chash, gen, nb, na, depth, nonce):
    return issuer + subject + struct.pack("<IQIQQBQ", scope, chash, gen, nb, na, depth, nonce)

def outside_token(key, subject=b"\x22" * 32, **kw):
    body = token_fields(bytes(key.verify_key), subject, kw.get("scope", 3), kw.get("chash", hash_of("a.b")), 0,
                        1_700_000_000, 4_000_000_000, kw.get("depth", 1), 42)
    assert len(body) == 105
    return body + key.sign(body).signature

def not_a_point():
    d = (-121665 * pow(121666, P - 2, P)) % P
    for y in range(2, 1000):
        u = (y * y - 1) % P
        v = (d * y * y + 1) % P
        x2 = u * pow(v, P - 2, P) % P
        if x2 != 0 and pow(x2, (P - 1) // 2, P) == P - 1:
            return y.to_bytes(32, "little")
    raise AssertionError("no non-point found")

def take(ptr, n):
    data = bytes(ptr[:n])
    free_bytes(ptr, n)
    return data

# Tokens signed outside verify; any change to them does not.
key = nacl.signing.SigningKey.generate()
tok = outside_token(key)
check(verdict_of(tok) == 1, "an outside token verifies")
for i in (0, 40, 70, 104, 105, 168):
    bad = bytearray(tok)
    bad[i] ^= 0x01
    check(verdict_of(bytes(bad)) == 0, "flipped bit at %d" % i)
s = int.from_bytes(tok[137:169], "little")
malleated = tok[:137] + (s + L).to_bytes(32, "little")
check(verdict_of(malleated) == 0, "S + L does not verify")
identity_point = (1).to_bytes(32, "little")
check(verdict_of(tok[:105] + identity_point + tok[137:]) == 0, "small-order R")
# Small-order key with R = identity and S = 0: holds under a permissive check.
weak = token_fields(identity_point, b"\x22" * 32, 3, 0, 0, 0, 4_000_000_000, 1, 1)
check(verdict_of(weak + identity_point + bytes(32)) == 0, "small-order A")
check(verdict_of(not_a_point() + tok[32:]) == 0, "issuer that is no curve point")

msg = b"detached message"
sig = key.sign(msg).signature
v = ctypes.c_int32(-5)
check(verify_signature(bytes(key.verify_key), 32, msg, len(msg), sig, 64, ctypes.byref(v)) == 0 and v.value == 1,
      "outside detached signature")
check(verify_signature(bytes(key.verify_key), 32, msg, len(msg), sig[:32] + (int.from_bytes(sig[32:], "little") + L)
                       .to_bytes(32, "little"), 64, ctypes.byref(v)) == 0 and v.value == 0, "malleated detached")

# Tokens the library issues and delegates verify outside, field by field.
seed = bytes(range(32))
ours = nacl.signing.SigningKey(seed)
h = ctypes.c_void_p()
check(identity_from_seed(seed, 32, ctypes.byref(h)) == 0, "identity_from_seed")
holder_seed = bytes(range(1, 33))
holder_key = nacl.signing.SigningKey(holder_seed)
holder_id = bytes(holder_key.verify_key)
out = u8p()
n = ctypes.c_size_t()
check(issue(h, holder_id, 32, b'["publish","delegate"]', b"a.b", 3600, 2, ctypes.byref(out), ctypes.byref(n)) == 0,
      "issue")
issued = take(out, n.value)
check(len(issued) == 169, "issued length")
nacl.signing.VerifyKey(bytes(ours.verify_key)).verify(issued[:105], issued[105:])
check(issued[:32] == bytes(ours.verify_key), "issuer field")
check(issued[32:64] == holder_id, "subject field")
scope, chash, gen, nb, na, depth = struct.unpack("<IQIQQB", issued[64:97])
check(scope == 9 and chash == hash_of("a.b") and gen == 0 and na - nb == 3600 and depth == 2, "issued fields")

holder = ctypes.c_void_p()
check(identity_from_seed(holder_seed, 32, ctypes.byref(holder)) == 0, "holder identity")
check(delegate(holder, issued, 169, b"\x33" * 32, 32, b'["publish"]', ctypes.byref(out), ctypes.byref(n)) == 0,
      "delegate")
child = take(out, n.value)
nacl.signing.VerifyKey(holder_id).verify(child[:105], child[105:])
check(child[:32] == holder_id and child[32:64] == b"\x33" * 32, "child issuer and subject")
check(struct.unpack("<I", child[64:68])[0] == 1 and child[96] == 1, "child scope and depth")
check(child[88:96] == issued[88:96], "child keeps the parent's expiry")

# Delegation refusals from parents signed outside: each breaks the rules its
# name gives; where it breaks two, the code shows which check comes first.
import time
now = int(time.time())

def parent(nb, na, scope=9, depth=2, sign=True):
    body = token_fields(bytes(key.verify_key), holder_id, scope, hash_of("a.b"), 0, nb, na, depth, 7)
    sig = key.sign(body).signature
    if not sign:
        sig = bytes([sig[0] ^ 1]) + sig[1:]
    return body + sig

def delegate_code(tok):
    return delegate(holder, tok, 169, b"\x44" * 32, 32, b'["publish"]', ctypes.byref(out), ctypes.byref(n))

refusals = [
    ("valid parent", parent(now - 10, now + 3600), 0),
    ("bad signature and expired", parent(now - 7200, now - 3600, sign=False), -122),
    ("expired and depth 0", parent(now - 7200, now - 3600, depth=0), -123),
    ("not yet valid and no delegate scope", parent(now + 3600, now + 7200, scope=1), -124),
    ("window above a year", parent(now - 10, now + 31_536_000), -121),
    ("depth 0 and no delegate scope", parent(now - 10, now + 3600, scope=1, depth=0), -125),
    ("no delegate scope", parent(now - 10, now + 3600, scope=1), -126),
]
for what, tok, want in refusals:
    got = delegate_code(tok)
    if got == 0:
        free_bytes(out, n.value)
    check(got == want, "%s: %d, expected %d" % (what, got, want))
other_subject = token_fields(bytes(key.verify_key), b"\x55" * 32, 9, hash_of("a.b"), 0, now - 10, now + 3600, 2, 7)
check(delegate_code(other_subject + key.sign(other_subject).signature) == -127, "not the parent's subject")

identity_free(h)
identity_free(holder)

# The X25519 keypair: its public key is the secret's multiple of the base.
p = generate_keypair()
text = ctypes.string_at(p).decode()
free_string(p)
import json
kp = json.loads(text)
check(list(kp) == ["public_key", "secret_key"], "keypair key order")
check(nacl.bindings.crypto_scalarmult_base(bytes.fromhex(kp["secret_key"])) == bytes.fromhex(kp["public_key"]),
      "X25519 public from secret")

# Channel hashes: XXH3-64, seed 0, of the name's bytes.
if shutil.which("xxhsum"):
    for name in ("a.b", "sensors.temperature", "x"):
        r = subprocess.run(["xxhsum", "-H3"], input=name.encode(), capture_output=True, check=True)
        want = int(r.stdout.split()[-1], 16)
        check(hash_of(name) == want, "xxhsum of " + name)
else:
    print("xxhsum is not installed; channel hashes not compared")

if failures:
    sys.exit(1)
print("token oracle: all checks passed")
