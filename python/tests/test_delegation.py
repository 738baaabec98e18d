"""Delegation chains, child identities and revocation floors. Chains are also
built here by an independent encoder (struct + PyNaCl) so that verification
is checked on links whose times the test chooses."""

import json
import os
import struct
import subprocess
import time

import nacl.signing
import pytest

from zav import _zav
from zav._zav import DelegationChain, Identity, IdentityError, RevocationRegistry, TokenError

TOKEN = struct.Struct("<32s32sIQIQQBQ")
SUBSCRIBE, DELEGATE = 0x02, 0x08
CHILD_CONTEXT = "zav-mesh-sdk delegation child-seed v1"


def signed_token(signer, subject, scope, not_before, not_after, depth, generation=0, channel=None):
    chan = _zav.channel_hash(channel or _zav.GATEWAY_DELEGATION_CHANNEL)
    body = TOKEN.pack(signer.entity_id, subject, scope, chan, generation, not_before, not_after, depth, 99)
    return body + nacl.signing.SigningKey(signer.to_bytes()).sign(body).signature


def chain_bytes(*tokens):
    return bytes([len(tokens)]) + b"".join(tokens)


def b3_derive(context, material):
    out = subprocess.run(["b3sum", "--derive-key", context, "--no-names"], input=material, capture_output=True,
                         check=True, timeout=60)
    return bytes.fromhex(out.stdout.decode().split()[0])


def test_child_identities_match_b3sum_derive_key():
    parent = Identity.from_seed(bytes(range(32))).at_generation(5)
    for label in ("machine:hostA", "gateway:hostA/agent-1", "", "\u00e9t\u00e9"):
        child = _zav.derive_child_identity(parent, label)
        seed = b3_derive(CHILD_CONTEXT, parent.to_bytes() + label.encode())
        assert child.to_bytes() == seed and child.entity_id == Identity.from_seed(seed).entity_id
        assert child.issuer_generation == 0 and child.token_cache_len == 0
    again = _zav.derive_child_identity(Identity.from_bytes(parent.to_bytes()), "machine:hostA")
    assert again.entity_id == _zav.derive_child_identity(parent, "machine:hostA").entity_id


@pytest.fixture
def trio():
    r, m, g = Identity.generate().at_generation(2), Identity.generate(), Identity.generate()
    return r, m, g, DelegationChain.derive_gateway(r, m, g, 3600)


def test_derive_gateway_links(trio):
    r, m, g, chain = trio
    assert len(chain) == 2 and chain.root == r.entity_id and chain.leaf == g.entity_id
    assert chain.subjects() == [m.entity_id, g.entity_id]
    assert repr(chain) == f"DelegationChain(links=2, leaf=0x{g.entity_id.hex()})"
    raw = chain.to_bytes()
    assert len(raw) == 1 + 2 * 169 and raw[0] == 2
    links = [_zav.parse_token(raw[1 + 169 * i:1 + 169 * (i + 1)]) for i in range(2)]
    assert [d["scope"] for d in links] == [["subscribe", "delegate"]] * 2
    assert [d["delegation_depth"] for d in links] == [4, 3]
    assert [d["issuer_generation"] for d in links] == [2, 0]
    assert links[0]["not_after"] == links[1]["not_after"]
    assert all(d["channel_hash"] == _zav.channel_hash(_zav.GATEWAY_DELEGATION_CHANNEL) for d in links)
    back = DelegationChain.from_bytes(raw)
    assert back.to_bytes() == raw and back.subjects() == chain.subjects()
    with pytest.raises(TypeError):
        DelegationChain()


def test_verify_table(trio):
    r, m, g, chain = trio
    s = Identity.generate()
    sub = chain.extend_to_subagent(g, s.entity_id)
    assert len(chain) == 2 and len(sub) == 3 and sub.leaf == s.entity_id
    last = _zav.parse_token(sub.to_bytes()[1 + 2 * 169:])
    assert last["scope"] == ["subscribe"] and last["delegation_depth"] == 2
    other = Identity.generate().entity_id
    # (chain, presenter, root, revocations, expected)
    cases = [
        (chain, g.entity_id, r.entity_id, [], True),
        (chain, m.entity_id, r.entity_id, [], False),
        (chain, g.entity_id, other, [], False),
        (chain, g.entity_id, r.entity_id, [("revoke", m.entity_id)], False),
        (chain, g.entity_id, r.entity_id, [("revoke", r.entity_id)], True),  # root signed at generation 2
        (chain, g.entity_id, r.entity_id, [("revoke_below", r.entity_id, 3)], False),
        (chain, g.entity_id, r.entity_id, [("revoke_below", r.entity_id, 2)], True),
        (chain, g.entity_id, r.entity_id, [("revoke", other)], True),
        (sub, s.entity_id, r.entity_id, [], True),
        (sub, g.entity_id, r.entity_id, [], False),
        (sub, s.entity_id, r.entity_id, [("revoke", g.entity_id)], False),
        (sub, s.entity_id, r.entity_id, [("revoke_below", m.entity_id, 2)], False),
    ]
    for i, (c, presenter, root, revocations, expected) in enumerate(cases):
        reg = RevocationRegistry()
        for op, *args in revocations:
            getattr(reg, op)(*args)
        assert c.verify(presenter, root, reg) is expected, i
    reg = RevocationRegistry()
    assert sub.verify(s.entity_id, r.entity_id, reg)
    reg.revoke(g.entity_id)  # seen by the next verify of the same registry
    assert not sub.verify(s.entity_id, r.entity_id, reg)
    with pytest.raises(IdentityError, match="^identity: entity_id must be 32 bytes, got 31$"):
        chain.verify(bytes(31), bytes(5), RevocationRegistry())
    with pytest.raises(TypeError):
        chain.verify(g.entity_id, r.entity_id, RevocationRegistry(), None)


def test_skew_widens_the_window_on_both_sides():
    r, m, g = Identity.generate(), Identity.generate(), Identity.generate()
    now = int(time.time())
    for nb, na in [(now - 3600, now - 20), (now + 20, now + 3600)]:
        raw = chain_bytes(signed_token(r, m.entity_id, SUBSCRIBE | DELEGATE, nb, na, 4),
                          signed_token(m, g.entity_id, SUBSCRIBE | DELEGATE, nb, na, 3))
        chain = DelegationChain.from_bytes(raw)
        reg = RevocationRegistry()
        assert not chain.verify(g.entity_id, r.entity_id, reg, 0)
        assert not chain.verify(g.entity_id, r.entity_id, reg, 5)
        assert chain.verify(g.entity_id, r.entity_id, reg, 120)


def test_extension_refusals(trio):
    r, m, g, chain = trio
    s = Identity.generate()
    for call, kind in [
        (lambda: chain.extend_to_subagent(m, s.entity_id), "not_authorized"),
        (lambda: chain.extend_to_subagent(g, s.entity_id).extend_to_subagent(s, bytes(32)), "delegation_not_allowed"),
        (lambda: DelegationChain.derive_gateway(r, m, g, 3600, 1).extend_to_subagent(g, s.entity_id),
         "delegation_exhausted"),
        (lambda: DelegationChain.derive_gateway(r, m, g, 3600, 0), "delegation_exhausted"),
        (lambda: DelegationChain.derive_gateway(r, m, g, 0), "zero_ttl"),
        (lambda: DelegationChain.derive_gateway(r, m, g, 31536001), "ttl_too_long"),
    ]:
        with pytest.raises(TokenError) as e:
            call()
        assert str(e.value) == "token: " + kind
    with pytest.raises(IdentityError, match="^identity: entity_id must be 32 bytes, got 3$"):
        chain.extend_to_subagent(g, b"abc")
    with pytest.raises(OverflowError):
        DelegationChain.derive_gateway(r, m, g, 3600, 256)
    assert DelegationChain.derive_gateway(r, m, g, 3600, None).to_bytes()[1 + 96] == 4


@pytest.mark.parametrize("name, data", [
    ("empty", b""),
    ("count_0", b"\x00"),
    ("count_9", b"\x09" + bytes(9 * 169)),
    ("short", b"\x01" + bytes(168)),
])
def test_from_bytes_refusals(name, data):
    with pytest.raises(TokenError, match="^token: invalid_format$"):
        DelegationChain.from_bytes(data)


def test_from_bytes_refuses_one_trailing_byte(trio):
    with pytest.raises(TokenError, match="^token: invalid_format$"):
        DelegationChain.from_bytes(trio[3].to_bytes() + b"\x00")


def test_a_ninth_link_is_refused_before_signing():
    people = [Identity.generate() for _ in range(10)]
    now = int(time.time())
    links = [signed_token(people[i], people[i + 1].entity_id, SUBSCRIBE | DELEGATE, now - 5, now + 3600, 20 - i)
             for i in range(8)]
    eight = DelegationChain.from_bytes(chain_bytes(*links))
    assert eight.verify(people[8].entity_id, people[0].entity_id, RevocationRegistry())
    with pytest.raises(TokenError, match="^token: invalid_format$"):
        eight.extend_to_subagent(people[8], people[9].entity_id)
    seven = DelegationChain.from_bytes(chain_bytes(*links[:7]))
    extended = seven.extend_to_subagent(people[7], people[8].entity_id)
    assert len(DelegationChain.from_bytes(extended.to_bytes())) == 8


def test_registry_floors_only_rise():
    reg, i = RevocationRegistry(), Identity.generate().entity_id
    assert reg.floor(i) == 0
    reg.revoke(i)
    assert reg.floor(i) == 1
    reg.revoke_below(i, 5)
    reg.revoke(i)
    reg.revoke_below(i, 3)
    assert reg.floor(i) == 5
    with pytest.raises(IdentityError, match="^identity: entity_id must be 32 bytes, got 31$"):
        reg.floor(bytes(31))
    with pytest.raises(TypeError):
        reg.floor("x" * 32)
    with pytest.raises(OverflowError):
        reg.revoke_below(i, 2**32)


def test_load_from_store(tmp_path):
    reg, a, b = RevocationRegistry(), Identity.generate().entity_id, Identity.generate().entity_id
    assert reg.load_from_store(str(tmp_path / "missing.json")) is None
    store = tmp_path / "store.json"
    store.write_text(json.dumps({"floors": [{"issuer": "0x" + a.hex(), "generation": 7},
                                            {"issuer": b.hex().upper(), "generation": 2},
                                            {"issuer": b.hex(), "generation": 6}]}))
    reg.revoke_below(b, 9)
    reg.load_from_store(str(store))
    reg.load_from_store(str(store))
    assert (reg.floor(a), reg.floor(b)) == (7, 9)
    fresh = RevocationRegistry()
    fresh.load_from_store(str(store))
    assert fresh.floor(b) == 6
    with pytest.raises(TypeError):
        reg.load_from_store(store)


@pytest.mark.parametrize("name, text, detail", [
    ("short_issuer", '{"floors": [{"issuer": "%s", "generation": 1}]}' % ("a" * 63),
     "issuer must be 64 hex chars, got 63"),
    ("non_hex", '{"floors": [{"issuer": "%s", "generation": 1}]}' % ("a" * 10 + "g" + "a" * 53),
     "issuer has non-hex char at 10"),
    ("generation_too_big", '{"floors": [{"issuer": "%s", "generation": 4294967296}]}' % ("a" * 64), None),
    ("not_json", "not json", None),
])
def test_corrupt_store_changes_no_floor(tmp_path, name, text, detail):
    good = Identity.generate().entity_id
    path = tmp_path / "store.json"
    records = text.replace('"floors": [', '"floors": [{"issuer": "%s", "generation": 3}, ' % good.hex(), 1)
    path.write_text(records if "floors" in text else text)
    reg = RevocationRegistry()
    with pytest.raises(RuntimeError) as e:
        reg.load_from_store(str(path))
    assert type(e.value) is RuntimeError
    assert str(e.value).startswith(f"revocation store: revocation store at {path} is corrupt: ")
    if detail:
        assert str(e.value).endswith(detail)
    assert reg.floor(good) == 0


def test_unreadable_store_is_an_io_error(tmp_path):
    with pytest.raises(RuntimeError) as e:
        RevocationRegistry().load_from_store(str(tmp_path))
    assert str(e.value).startswith(f"revocation store: revocation store I/O at {tmp_path}: ")


def test_loaded_store_revokes_a_gateway_chain(tmp_path, trio):
    r, m, g, _ = trio
    chain = DelegationChain.derive_gateway(r, Identity.from_bytes(m.to_bytes()), g, 3600)
    path = tmp_path / "store.json"
    path.write_text(json.dumps({"floors": [{"issuer": m.entity_id.hex(), "generation": 1}]}))
    reg = RevocationRegistry()
    assert chain.verify(g.entity_id, r.entity_id, reg)
    reg.load_from_store(str(path))
    assert not chain.verify(g.entity_id, r.entity_id, reg)


def test_default_store_path_follows_the_data_folder(tmp_path):
    code = "from zav import _zav; print(_zav.default_revocation_store_path())"
    env = {k: v for k, v in os.environ.items() if k not in ("XDG_DATA_HOME", "HOME")}
    runs = [
        (dict(env, HOME=str(tmp_path)), f"{tmp_path}/.local/share/zav-zura/delegation-revocations.json"),
        (dict(env, HOME=str(tmp_path), XDG_DATA_HOME="/data"), "/data/zav-zura/delegation-revocations.json"),
    ]
    for run_env, expected in runs:
        out = subprocess.run([os.sys.executable, "-c", code], env=run_env, capture_output=True, text=True,
                             timeout=60, check=True)
        assert out.stdout.strip() == expected
