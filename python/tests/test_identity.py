"""Identity handles, permission tokens and detached signatures, checked against
an independent Ed25519 (PyNaCl) and BLAKE2s (hashlib)."""

import hashlib
import struct
import time

import nacl.exceptions
import nacl.signing
import pytest

from zav import _zav
from zav._zav import Identity, IdentityError, TokenError

ZERO_ENTITY = bytes.fromhex("3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29")
ZERO_NODE_ID = 0xBF8D7E43CD20CEBE
L = 2**252 + 27742317777372353535851937790883648493  # the group order
TOKEN = struct.Struct("<32s32sIQIQQBQ64s")


def nacl_verifies(key, message, signature):
    try:
        nacl.signing.VerifyKey(key).verify(message, signature)
        return True
    except (nacl.exceptions.BadSignatureError, nacl.exceptions.ValueError, nacl.exceptions.CryptoError):
        return False


def test_zero_seed_golden_against_independent_crypto():
    x = Identity.from_seed(bytes(32))
    assert x.entity_id == ZERO_ENTITY == bytes(nacl.signing.SigningKey(bytes(32)).verify_key)
    assert x.node_id == ZERO_NODE_ID
    keyed = hashlib.blake2s(ZERO_ENTITY, key=b"rra-qiol-qf-y8").digest()
    assert x.node_id == int.from_bytes(keyed[:8], "little")
    assert repr(x) == f"Identity(entity_id=0x{ZERO_ENTITY.hex()}, node_id=0xbf8d7e43cd20cebe)"
    assert x.issuer_generation == 0 and x.token_cache_len == 0


def test_sign_matches_nacl_and_round_trips_through_verify():
    x = Identity.generate()
    key = nacl.signing.SigningKey(x.to_bytes())
    for message in (b"", b"hello", bytes(range(256))):
        sig = x.sign(message)
        assert sig == key.sign(message).signature
        assert _zav.verify_signature(x.entity_id, message, sig)


def test_seed_and_state_forms():
    x = Identity.generate().at_generation(258)
    y = Identity.from_bytes(x.to_bytes())
    assert (y.entity_id, y.origin_hash, y.node_id, y.issuer_generation) == (x.entity_id, x.origin_hash, x.node_id, 0)
    state = x.to_state_bytes()
    assert len(state) == 37 and state[0] == 1 and state[1:33] == x.to_bytes() and state.endswith(b"\x02\x01\x00\x00")
    z = Identity.from_state_bytes(state)
    assert z.issuer_generation == 258 and z.entity_id == x.entity_id


@pytest.mark.parametrize("call, exc, message", [
    (lambda: Identity.from_seed(bytes(31)), IdentityError, "identity: seed must be 32 bytes, got 31"),
    (lambda: Identity.from_state_bytes(bytes(36)), IdentityError,
     "identity: invalid_state_length: identity state must be 37 bytes, got 36"),
    (lambda: Identity.from_state_bytes(bytes(38)), IdentityError,
     "identity: invalid_state_length: identity state must be 37 bytes, got 38"),
    (lambda: Identity.from_state_bytes(b"\x02" + bytes(36)), IdentityError,
     "identity: unsupported_state_version: identity state version 2 is newer than this library understands "
     "(expected 1)"),
    (lambda: Identity.generate().at_generation(3).at_generation(2), IdentityError,
     "identity: generation_went_backwards: issuer generation may only move forward: at 3, asked for 2"),
    (lambda: Identity.generate().issue_token(bytes(32), ["publish", "read"], "a.b", 60), IdentityError,
     'identity: unknown scope "read"; expected publish | subscribe | admin | delegate | wildcard'),
    (lambda: Identity.generate().issue_token(bytes(31), [], "a.b", 0), IdentityError,
     "identity: entity_id must be 32 bytes, got 31"),
    (lambda: Identity.generate().issue_token(bytes(32), [], "a.b", 0), TokenError, "token: zero_ttl"),
    (lambda: Identity.generate().issue_token(bytes(32), [], "a.b", 31536001), TokenError, "token: ttl_too_long"),
    (lambda: Identity.generate().install_token(bytes(168)), TokenError, "token: invalid_format"),
    (lambda: _zav.parse_token(bytes(168)), TokenError, "token: invalid_format"),
    (lambda: _zav.verify_token(bytes(170)), TokenError, "token: invalid_format"),
    (lambda: _zav.token_is_expired(b""), TokenError, "token: invalid_format"),
    (lambda: _zav.delegate_token(Identity.generate(), bytes(168), bytes(31), []), TokenError,
     "token: invalid_format"),
    (lambda: _zav.verify_signature(bytes(32), b"", bytes(63)), IdentityError,
     "identity: signature must be exactly 64 bytes, got 63"),
    (lambda: _zav.verify_signature(bytes(31), b"", bytes(63)), IdentityError,
     "identity: entity_id must be 32 bytes, got 31"),
])
def test_error_texts(call, exc, message):
    with pytest.raises(exc) as e:
        call()
    assert str(e.value) == message and type(e.value) is exc


@pytest.mark.parametrize("call, argument", [
    (lambda: Identity.from_seed(bytearray(32)), "seed"),
    (lambda: Identity.generate().issue_token(bytes(32), "publish", "a.b", 60), "scope"),
    (lambda: Identity.generate().issue_token(bytes(32), [], "a.b", 60, None), "delegation_depth"),
    (lambda: _zav.parse_token("x" * 169), "token"),
    (lambda: _zav.delegate_token(object(), bytes(169), bytes(32), []), "signer"),
])
def test_argument_conversion_names_the_parameter(call, argument):
    with pytest.raises(TypeError) as e:
        call()
    assert argument in "".join(getattr(e.value, "__notes__", [])) + str(e.value)


def test_out_of_range_integers_overflow():
    x = Identity.generate()
    with pytest.raises(OverflowError):
        x.at_generation(2**32)
    with pytest.raises(OverflowError):
        x.issue_token(bytes(32), [], "a.b", 60, 256)


def test_identity_has_no_constructor_and_every_handle_of_a_key_signs_as_it():
    with pytest.raises(TypeError):
        Identity()
    parent = Identity.generate()
    token = parent.issue_token(parent.entity_id, ["delegate", "publish"], "a.b", 60, 1)
    # A token issued by another handle of the same key can be re-delegated by it.
    child = _zav.delegate_token(parent.at_generation(4), token, bytes(32), ["publish"])
    assert _zav.parse_token(child)["issuer_generation"] == 4


def test_issued_token_bytes_against_struct_layout_and_nacl():
    x = Identity.generate().at_generation(7)
    subject = Identity.generate().entity_id
    before = int(time.time())
    token = x.issue_token(subject, ["delegate", "publish"], "tasks.main", 3600, 3)
    after = int(time.time())
    assert len(token) == 169
    issuer, subj, scope, chan, gen, nb, na, depth, nonce, sig = TOKEN.unpack(token)
    d = _zav.parse_token(token)
    assert list(d) == ["issuer", "subject", "scope", "channel_hash", "not_before", "not_after", "delegation_depth",
                       "issuer_generation", "nonce", "signature"]
    assert (d["issuer"], d["subject"], d["channel_hash"], d["issuer_generation"], d["not_before"], d["not_after"],
            d["delegation_depth"], d["nonce"], d["signature"]) == (issuer, subj, chan, gen, nb, na, depth, nonce, sig)
    assert issuer == x.entity_id and subj == subject and scope == 0x09 and gen == 7 and depth == 3
    assert d["scope"] == ["publish", "delegate"]
    assert chan == _zav.channel_hash("tasks.main")
    assert before <= nb <= after and na - nb == 3600
    assert nacl_verifies(issuer, token[:105], sig)
    assert _zav.verify_token(token) and not _zav.token_is_expired(token)
    assert x.token_cache_len == 0


def test_all_zero_token_parses_and_fails_verification():
    d = _zav.parse_token(bytes(169))
    assert d["scope"] == [] and d["signature"] == bytes(64) and d["nonce"] == 0
    assert not _zav.verify_token(bytes(169))


def malleability_cases():
    x = Identity.from_seed(bytes([7]) * 32)
    message = b"the message"
    sig = x.sign(message)
    r, s = sig[:32], int.from_bytes(sig[32:], "little")
    flipped = bytearray(sig)
    flipped[5] ^= 1
    p_bytes = (2**255 - 19).to_bytes(32, "little")  # y = p: a non-canonical encoding of 0
    small_order = (1).to_bytes(32, "little")  # the neutral point
    return {name: (key, message, sig) for name, key, message, sig in [
        ("valid", x.entity_id, message, sig),
        ("s_plus_l", x.entity_id, message, r + (s + L).to_bytes(32, "little")),
        ("small_order_key", small_order, message, sig),
        ("non_canonical_r", x.entity_id, message, p_bytes + sig[32:]),
        ("small_order_r", x.entity_id, message, small_order + sig[32:]),
        ("flipped", x.entity_id, message, bytes(flipped)),
        ("wrong_message", x.entity_id, b"another", sig),
        ("not_a_point", b"\x02" + bytes(30) + b"\x80", message, sig),
    ]}


@pytest.mark.parametrize("name", list(malleability_cases()))
def test_verify_signature_refuses_exactly_what_nacl_refuses(name):
    key, message, sig = malleability_cases()[name]
    assert _zav.verify_signature(key, message, sig) == nacl_verifies(key, message, sig), name
    assert _zav.verify_signature(key, message, sig) == (name == "valid")


def test_verify_token_refuses_exactly_what_nacl_refuses():
    x = Identity.generate()
    token = x.issue_token(bytes(32), ["publish"], "a.b", 60)
    s = int.from_bytes(token[137:], "little")
    cases = {
        "valid": token,
        "s_plus_l": token[:137] + (s + L).to_bytes(32, "little"),
        "flipped_field": token[:70] + bytes([token[70] ^ 1]) + token[71:],
        "flipped_signature": token[:110] + bytes([token[110] ^ 1]) + token[111:],
    }
    for name, t in cases.items():
        assert _zav.verify_token(t) == nacl_verifies(t[:32], t[:105], t[105:]) == (name == "valid"), name


def test_token_cache_is_shared_between_generations():
    issuer, x = Identity.generate(), Identity.generate()
    good = issuer.issue_token(x.entity_id, ["publish"], "a.b", 60)
    y = x.at_generation(1)
    assert x.at_generation(x.issuer_generation).issuer_generation == 0
    assert x.lookup_token(x.entity_id, "a.b") is None
    y.install_token(good)
    assert x.token_cache_len == 1 and x.lookup_token(x.entity_id, "a.b") == good
    bad = good[:110] + bytes([good[110] ^ 1]) + good[111:]
    with pytest.raises(TokenError, match="^token: invalid_signature$"):
        x.install_token(bad)
    assert x.token_cache_len == 1


def test_delegate_token_checks_and_narrowing():
    root, mid, leaf = Identity.generate(), Identity.generate(), Identity.generate()
    parent = root.issue_token(mid.entity_id, ["publish", "delegate"], "a.b", 600, 2)
    child = _zav.delegate_token(mid, parent, leaf.entity_id, ["admin"])
    d, p = _zav.parse_token(child), _zav.parse_token(parent)
    assert d["scope"] == [] and d["delegation_depth"] == 1 and d["not_after"] == p["not_after"]
    assert d["issuer"] == mid.entity_id and d["subject"] == leaf.entity_id and _zav.verify_token(child)
    exhausted = root.issue_token(mid.entity_id, ["delegate"], "a.b", 600, 0)
    no_delegate = root.issue_token(mid.entity_id, ["publish"], "a.b", 600, 2)
    for signer, token, kind in [(mid, exhausted, "delegation_exhausted"), (mid, no_delegate, "delegation_not_allowed"),
                                (leaf, parent, "not_authorized")]:
        with pytest.raises(TokenError) as e:
            _zav.delegate_token(signer, token, leaf.entity_id, ["publish"])
        assert str(e.value) == "token: " + kind
    with pytest.raises(IdentityError, match='"read"'):
        _zav.delegate_token(mid, parent, leaf.entity_id, ["publish", "read"])


def test_channel_hash():
    assert _zav.channel_hash("a.b") == _zav.channel_hash("a.b") >= 0
    assert any(_zav.channel_hash(f"c{i}") >= 2**63 for i in range(64))
    with pytest.raises(IdentityError, match="^identity: invalid channel name: "):
        _zav.channel_hash("")
