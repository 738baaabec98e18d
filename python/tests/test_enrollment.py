"""Enrollment records against an independent encoder written from their
layouts, the operator's files across processes, and the device's saved
enrollment with planted files at its path and at its temporary name."""

import base64
import json
import os
import stat
import struct
import subprocess
import sys
import textwrap
import time

import nacl.signing
import pytest

from zav import _zav
from zav._zav import (DelegationChain, DeviceEnrollment, Identity, IdentityError, InviteToken, JoinOutcome,
                      JoinRequest, OperatorEnrollment, RevocationRegistry)

JOIN_TAG = b"zav-mesh enrollment join-request v1"
FINGERPRINT_TAG = b"zav-mesh root-fingerprint v1"


def lp(b):
    return struct.pack("<I", len(b)) + b


def zmi1(root, nonce, expires_at, rendezvous):
    return b"ZMI1" + root + nonce + struct.pack("<Q", expires_at) + lp(rendezvous.encode())


def join_challenge(device, name, tags, nonce, root):
    return (JOIN_TAG + lp(device) + lp(name.encode()) + struct.pack("<I", len(tags))
            + b"".join(lp(t.encode()) for t in tags) + nonce + lp(root))


def zmj1(root, device, nonce, signature, name, tags):
    return (b"ZMJ1" + device + nonce + root + signature + lp(name.encode()) + struct.pack("<I", len(tags))
            + b"".join(lp(t.encode()) for t in tags))


def zmo1_rejected(code, message):
    return b"ZMO1" + b"\x01" + struct.pack("<H", code) + lp(message.encode())


def b3_fingerprint(entity):
    out = subprocess.run(["b3sum", "--no-names", "--length", "8"], input=FINGERPRINT_TAG + entity,
                         capture_output=True, check=True, timeout=60)
    h = out.stdout.decode().split()[0].upper()
    return "-".join(h[i:i + 4] for i in range(0, 16, 4))


@pytest.fixture
def operator(tmp_path):
    root = Identity.generate()
    return root, OperatorEnrollment(root, str(tmp_path / "devices.json"), str(tmp_path / "revocations.json"))


def test_invite_bytes_text_and_fingerprint_match_independent_encoders(operator):
    root, op = operator
    inv = op.invite("127.0.0.1:9|" + "ab" * 32 + "|7", 60)
    raw = inv.to_bytes()
    nonce = raw[36:52]
    assert raw == zmi1(root.entity_id, nonce, inv.expires_at, inv.rendezvous)
    text = inv.encode()
    assert text == "zav-invite:" + base64.urlsafe_b64encode(raw).decode().rstrip("=")
    assert not set("=+/") & set(text)
    for back in (InviteToken.decode(text), InviteToken.from_bytes(raw), InviteToken.decode("  " + text + "\n")):
        assert (back.root, back.rendezvous, back.expires_at, back.to_bytes()) == (
            inv.root, inv.rendezvous, inv.expires_at, raw)
        assert back != inv
    assert inv.root_fingerprint() == _zav.fingerprint(inv.root) == b3_fingerprint(root.entity_id)
    assert op.root_fingerprint() == inv.root_fingerprint() and op.root_id == root.entity_id
    assert repr(inv) == (f'InviteToken(root_fingerprint={inv.root_fingerprint()}, rendezvous="{inv.rendezvous}", '
                         f"expires_at={inv.expires_at})")
    assert not inv.is_expired(inv.expires_at - 1) and inv.is_expired(inv.expires_at)
    with pytest.raises(OverflowError):
        inv.is_expired(-1)
    assert op.invite("x", 2**64 - 1).expires_at == 2**64 - 1


def test_fingerprints_of_several_ids_match_b3sum():
    for seed in (bytes(32), bytes([1]) * 32, bytes(range(32))):
        entity = Identity.from_seed(seed).entity_id
        assert _zav.fingerprint(entity) == b3_fingerprint(entity)
    with pytest.raises(IdentityError, match="^identity: entity_id must be 32 bytes, got 31$"):
        _zav.fingerprint(bytes(31))
    with pytest.raises(TypeError):
        _zav.fingerprint(bytearray(32))


def invite_texts():
    root = bytes(range(32))
    one = zmi1(root, bytes(16), 5, "a")  # 65 bytes: not a multiple of 3
    text = base64.urlsafe_b64encode(one).decode().rstrip("=")
    last = text[-1]
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
    odd = alphabet[alphabet.index(last) | 1]  # a set bit below the last full byte
    return {
        "padding": ("zav-invite:" + text + "=", "malformed invite token: invalid base64"),
        "trailing_bits": ("zav-invite:" + text[:-1] + odd, "malformed invite token: invalid base64"),
        "no_colon": ("zav-invite", "malformed invite token: missing zav-invite: prefix"),
        "other_prefix": ("zav-inVite:" + text, "malformed invite token: missing zav-invite: prefix"),
        "standard_alphabet": ("zav-invite:" + text.replace("-", "+").replace("_", "/") + "+/",
                              "malformed invite token: invalid base64"),
        "inner_space": ("zav-invite:" + text[:4] + " " + text[4:], "malformed invite token: invalid base64"),
    }


@pytest.mark.parametrize("name", list(invite_texts()))
def test_invite_decode_refusals(name):
    text, message = invite_texts()[name]
    with pytest.raises(RuntimeError) as e:
        InviteToken.decode(text)
    assert type(e.value) is RuntimeError and str(e.value) == message


def test_join_request_against_independent_encoder_and_nacl(operator):
    root, op = operator
    inv = op.invite("r", 600)
    nonce = inv.to_bytes()[36:52]
    device = Identity.generate()
    tags = ["gpu", "rack:7"]
    challenge = join_challenge(device.entity_id, "dev one", tags, nonce, root.entity_id)
    sig = nacl.signing.SigningKey(device.to_bytes()).sign(challenge).signature
    expected = zmj1(root.entity_id, device.entity_id, nonce, sig, "dev one", tags)
    req = JoinRequest.create(device, "dev one", tags, inv)
    assert req.to_bytes() == expected
    assert (req.device, req.name, req.tags) == (device.entity_id, "dev one", tags)
    assert req.tags is not req.tags
    assert req.verify_self_signature()
    foreign = JoinRequest.from_bytes(expected)  # signed by PyNaCl alone
    assert foreign.verify_self_signature() and foreign.to_bytes() == expected
    at = expected.index(b"dev one")
    tampered = expected[:at] + b"Dev one" + expected[at + 7:]
    assert not JoinRequest.from_bytes(tampered).verify_self_signature()
    assert repr(req) == f'JoinRequest(device=0x{device.entity_id.hex()}, name="dev one")'
    with pytest.raises(TypeError):
        JoinRequest.create(device, "n", "tag", inv)
    with pytest.raises(RuntimeError, match="^malformed join request: "):
        JoinRequest.from_bytes(b"")


def test_join_outcomes(operator):
    root, op = operator
    rejected = JoinOutcome.from_bytes(zmo1_rejected(2, 'no "invite"\n'))
    assert rejected.to_bytes() == zmo1_rejected(2, 'no "invite"\n')
    assert (rejected.is_admitted, rejected.reject_code, rejected.reject_message) == (False, 2, 'no "invite"\n')
    assert repr(rejected) == 'JoinOutcome(rejected, code=2, message="no \\"invite\\"\\n")'
    dev = Identity.generate()
    with pytest.raises(RuntimeError, match=r'^enrollment rejected \(code 2\): no "invite"\n$'):
        rejected.into_chain(dev.entity_id, root.entity_id)
    with pytest.raises(IdentityError, match="got 31$"):
        rejected.into_chain(bytes(31), bytes(5))
    with pytest.raises(RuntimeError, match="^malformed join outcome: "):
        JoinOutcome.from_bytes(b"")

    inv = op.invite("r", 600)
    req = JoinRequest.create(dev, "d", [], inv)
    admitted = JoinOutcome.from_bytes(op.handle_join_request(req.to_bytes(), 3600))
    assert admitted.is_admitted and admitted.reject_code is None and admitted.reject_message is None
    assert repr(admitted) == "JoinOutcome(admitted)"
    chain = admitted.into_chain(dev.entity_id, root.entity_id)
    assert chain.to_bytes() == admitted.into_chain(dev.entity_id, root.entity_id).to_bytes()
    assert chain.leaf == dev.entity_id and chain.root == root.entity_id
    with pytest.raises(RuntimeError, match="^the admitted delegation does not anchor at the invited mesh root"):
        admitted.into_chain(dev.entity_id, Identity.generate().entity_id)
    garbage = JoinOutcome.from_bytes(op.handle_join_request(b"", 3600))
    assert not garbage.is_admitted and garbage.reject_code == 1


def test_operator_approval_inventory_and_revocation(operator, tmp_path):
    root, op = operator
    assert op.devices() == [] and not (tmp_path / "devices.json").exists()
    inv = op.invite("r", 60)
    assert abs(inv.expires_at - (int(time.time()) + 60)) <= 2
    assert any(i.to_bytes() == inv.to_bytes() for i in op.pending_invites(int(time.time())))
    dev = Identity.generate()
    req = JoinRequest.create(dev, "laptop", ["a"], inv)
    chain = op.approve(req, 3600)
    assert isinstance(chain, DelegationChain) and chain.verify(dev.entity_id, root.entity_id, RevocationRegistry())
    assert _zav.parse_token(chain.to_bytes()[1:])["delegation_depth"] == 4
    with pytest.raises(RuntimeError) as e:
        op.approve(req, 3600)
    assert type(e.value) is RuntimeError
    (record,) = op.devices()
    assert (record.device, record.name, record.tags, record.is_revoked, record.revoked_at) == (
        dev.entity_id, "laptop", ["a"], False, None)
    assert repr(record) == f'DeviceRecord(name="laptop", device=0x{dev.entity_id.hex()}, revoked=false)'
    for p in ("devices.json", "revocations.json"):
        if (tmp_path / p).exists():
            assert stat.S_IMODE((tmp_path / p).stat().st_mode) == 0o600

    op.revoke(dev.entity_id)
    (record,) = op.devices()
    assert record.is_revoked and record.revoked_at is not None
    floors = json.loads((tmp_path / "revocations.json").read_text())["floors"]
    assert any(f["issuer"].removeprefix("0x") == dev.entity_id.hex() and f["generation"] >= 1 for f in floors)
    other = Identity.generate().entity_id
    op.revoke(other)
    assert len(op.devices()) == 1
    floors_before = (tmp_path / "revocations.json").read_text()
    assert op.forget(dev.entity_id) is True and op.forget(dev.entity_id) is False
    assert op.devices() == []
    assert (tmp_path / "revocations.json").read_text() == floors_before
    with pytest.raises(IdentityError, match="got 31$"):
        op.revoke(bytes(31))
    with pytest.raises(TypeError):
        OperatorEnrollment(root, tmp_path / "devices.json", str(tmp_path / "r.json"))
    with pytest.raises(OverflowError):
        op.approve(req, 3600, 256)
    with pytest.raises(OverflowError):
        op.approve(req, 3600, -1)


def test_pruned_invites_cannot_be_approved(operator):
    root, op = operator
    inv = op.invite("r", 60)
    req = JoinRequest.create(Identity.generate(), "d", [], inv)
    assert all(i.to_bytes() != inv.to_bytes() for i in op.pending_invites(inv.expires_at))
    with pytest.raises(RuntimeError, match="^no outstanding invite matches this request$"):
        op.approve(req, 3600)


def test_corrupt_registry_text(operator, tmp_path):
    root, op = operator
    (tmp_path / "devices.json").write_text("{")
    for call in (op.devices, lambda: op.forget(bytes(32))):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value).startswith(f"device registry at {tmp_path / 'devices.json'} is corrupt: ")


WORKER = textwrap.dedent("""
    import sys
    from zav._zav import Identity, JoinRequest, OperatorEnrollment
    seed, reg, rev, tag = bytes.fromhex(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    op = OperatorEnrollment(Identity.from_seed(seed), reg, rev)
    devices = [Identity.from_seed(bytes([int(tag), i]) * 16) for i in range(8)]
    for i, dev in enumerate(devices):
        op.approve(JoinRequest.create(dev, f"{tag}-{i}", [], op.invite("r", 600)), 3600)
        op.revoke(Identity.from_seed(bytes([int(tag) + 100, i]) * 16).entity_id)
    assert op.forget(devices[0].entity_id)
""")


def test_two_processes_update_one_registry_and_store_without_losing_edits(tmp_path):
    seed = bytes(range(32))
    reg, rev = str(tmp_path / "devices.json"), str(tmp_path / "revocations.json")
    procs = [subprocess.Popen([sys.executable, "-c", WORKER, seed.hex(), reg, rev, tag], stderr=subprocess.PIPE)
             for tag in ("1", "2")]
    for p in procs:
        _, err = p.communicate(timeout=120)
        assert p.returncode == 0, err.decode()
    op = OperatorEnrollment(Identity.from_seed(seed), reg, rev)
    names = sorted(r.name for r in op.devices())
    assert names == sorted(f"{t}-{i}" for t in "12" for i in range(1, 8))
    floors = {f["issuer"].removeprefix("0x") for f in json.loads((tmp_path / "revocations.json").read_text())["floors"]}
    for t in (101, 102):
        for i in range(8):
            assert Identity.from_seed(bytes([t, i]) * 16).entity_id.hex() in floors
    for p in (reg, rev):
        assert stat.S_IMODE(os.stat(p).st_mode) == 0o600


@pytest.fixture
def enrollment():
    root, dev = Identity.generate(), Identity.generate().at_generation(3)
    op_chain = DelegationChain.from_bytes(
        JoinOutcome.from_bytes(_admit(root, dev)).into_chain(dev.entity_id, root.entity_id).to_bytes())
    return root, dev, DeviceEnrollment(dev, op_chain, "127.0.0.1:1|" + "b" * 64 + "|9", 1234)


def _admit(root, dev):
    import tempfile
    with tempfile.TemporaryDirectory() as d:
        op = OperatorEnrollment(root, d + "/devices.json", d + "/rev.json")
        return op.handle_join_request(JoinRequest.create(dev, "d", [], op.invite("r", 600)).to_bytes(), 3600)


def test_device_enrollment_round_trip(tmp_path, enrollment):
    root, dev, e = enrollment
    path = str(tmp_path / "new" / "enrollment.json")
    assert DeviceEnrollment.load(str(tmp_path / "missing.json")) is None
    e.save(path)
    e.save(path)
    assert os.listdir(tmp_path / "new") == ["enrollment.json"]
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(tmp_path / "new").st_mode) == 0o700
    text = open(path).read()
    assert list(json.loads(text)) == ["device_seed", "chain", "rendezvous", "enrolled_at"]
    assert text.startswith('{\n  "device_seed": "' + dev.to_bytes().hex() + '"')
    back = DeviceEnrollment.load(path)
    assert (back.root, back.rendezvous, back.enrolled_at, back.expires_at) == (
        e.root, e.rendezvous, e.enrolled_at, e.expires_at)
    assert back.chain.to_bytes() == e.chain.to_bytes() and back.device.entity_id == dev.entity_id
    assert e.device.issuer_generation == 3 and back.device.issuer_generation == 0
    assert e.device is not e.device and e.device.entity_id == e.device.entity_id
    assert e.root == root.entity_id
    assert repr(e) == f"DeviceEnrollment(device=0x{dev.entity_id.hex()}, expires_at={e.expires_at})"
    assert dev.to_bytes().hex() not in repr(e)
    assert e.needs_renewal(0, e.expires_at) and not e.needs_renewal(0, e.expires_at - 1)
    assert e.needs_renewal(2**64 - 1, 1)
    reg = RevocationRegistry()
    assert e.is_valid(reg)
    reg.revoke_below(root.entity_id, 1)
    assert not e.is_valid(reg)
    with pytest.raises(TypeError):
        e.is_valid(reg, None)
    with pytest.raises(TypeError):
        DeviceEnrollment(dev, e.chain.to_bytes(), "r", 1)
    with pytest.raises(TypeError):
        e.save(tmp_path / "x.json")


def test_device_file_refusals(tmp_path, enrollment):
    _, dev, e = enrollment
    p = str(tmp_path / "e.json")
    e.save(p)
    good = open(p).read()

    def refused(path, ending):
        with pytest.raises(RuntimeError) as err:
            DeviceEnrollment.load(path)
        assert str(err.value).startswith(f"device enrollment I/O at {path}: "), str(err.value)
        assert str(err.value).endswith(ending), str(err.value)

    os.chmod(p, 0o644)
    with pytest.raises(RuntimeError) as err:
        DeviceEnrollment.load(p)
    assert str(err.value) == (f"device enrollment I/O at {p}: {p} has mode 0o644; it holds secret material and must "
                              f"not be group- or world-accessible. Run `chmod 600 {p}` (kind: permissive_mode)")
    os.chmod(p, 0o400)
    assert DeviceEnrollment.load(p).device.entity_id == dev.entity_id
    os.chmod(p, 0o600)
    refused(str(tmp_path), "(kind: not_regular_file)")
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo, 0o600)
    started = time.monotonic()
    refused(fifo, "(kind: not_regular_file)")
    assert time.monotonic() - started < 30  # a blocked open would never return
    if os.geteuid() == 0:
        os.chown(p, 65534, 65534)
        refused(p, "(kind: foreign_owner)")
        os.chown(p, 0, 0)

    def corrupt(text, detail):
        with open(p, "w") as f:
            f.write(text)
        with pytest.raises(RuntimeError) as err:
            DeviceEnrollment.load(p)
        assert str(err.value) == f"device enrollment at {p} is corrupt: {detail}"

    seed = dev.to_bytes().hex()
    corrupt("{}", "missing field `device_seed` at line 1 column 2")
    corrupt(good.replace(seed, seed[:62]), "device_seed is not a 32-byte ed25519 seed")
    corrupt(good.replace(seed, "zz" + seed[2:]), "device_seed is not valid hex")
    with open(p, "w") as f:
        f.write(good.replace(seed, "0x" + seed.upper()))
    assert DeviceEnrollment.load(p).device.entity_id == dev.entity_id


@pytest.mark.parametrize("planted", ["symlink", "loose_file"])
def test_save_never_writes_through_a_planted_temporary_name(tmp_path, enrollment, planted):
    _, dev, e = enrollment
    path = tmp_path / "enrollment.json"
    target = tmp_path / "target"
    target.write_text("target")
    os.chmod(target, 0o644)
    # The next save's name is "enrollment.tmp.<pid>.<n>" for this process's next n.
    for n in range(400):
        temp = tmp_path / f"enrollment.tmp.{os.getpid()}.{n}"
        if planted == "symlink":
            temp.symlink_to(target)
        else:
            temp.write_text("planted")
            os.chmod(temp, 0o644)
    e.save(str(path))
    assert target.read_text() == "target"
    assert stat.S_IMODE(path.stat().st_mode) == 0o600 and not path.is_symlink()
    assert DeviceEnrollment.load(str(path)).device.entity_id == dev.entity_id
    assert len(list(tmp_path.glob("enrollment.tmp.*"))) == 399
