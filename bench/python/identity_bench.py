"""Identity signing, signature and token checks from Python, each beside
PyNaCl's sign or verify on the same 64-byte messages in the same run: every
figure is the median of three runs, printed with its peer and the ratio.

Run through `make bench` (pinned to two cores) or directly with the built
module on PYTHONPATH."""

import statistics
import sys
import time

import nacl.signing

from zav._zav import Identity, verify_signature, verify_token

MESSAGE = bytes(range(64))
CALLS = 20_000


def median3(run):
    return statistics.median(run() for _ in range(3))


def row(name, ours, peer_name, peer, unit):
    print(f"{name:<44} ours {ours:>12,.1f} {unit:<8} {peer_name:<28} {peer:>12,.1f} {unit:<8} ratio {ours / peer:6.2f}")
    sys.stdout.flush()


def rate(fn, *args):
    start = time.perf_counter()
    for _ in range(CALLS):
        fn(*args)
    return CALLS / (time.perf_counter() - start)


def main():
    ours = Identity.from_seed(bytes([9]) * 32)
    peer = nacl.signing.SigningKey(ours.to_bytes())
    key = peer.verify_key
    sig = ours.sign(MESSAGE)
    signed = peer.sign(MESSAGE)
    sign_peer = median3(lambda: rate(peer.sign, MESSAGE))
    verify_peer = median3(lambda: rate(key.verify, signed))

    row("Identity.sign (64 B)", median3(lambda: rate(ours.sign, MESSAGE)), "nacl SigningKey.sign", sign_peer, "ops/s")
    row("verify_signature (64 B)", median3(lambda: rate(verify_signature, ours.entity_id, MESSAGE, sig)),
        "nacl VerifyKey.verify", verify_peer, "ops/s")
    token = ours.issue_token(ours.entity_id, ["publish"], "bench.tokens", 3600)
    row("verify_token", median3(lambda: rate(verify_token, token)), "nacl VerifyKey.verify", verify_peer, "ops/s")
    row("Identity.issue_token", median3(lambda: rate(ours.issue_token, ours.entity_id, ["publish"], "bench.tokens",
                                                     3600)),
        "nacl SigningKey.sign", sign_peer, "ops/s")


if __name__ == "__main__":
    main()
