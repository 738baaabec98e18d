"""The transfer request and header codecs, and transfer stream ids."""

import subprocess
import sys

import pytest

from zav._zav import (
    TransferControl,
    TransferHeader,
    is_transfer_stream_id,
    next_transfer_stream_id,
    transfer_stream_id,
)

END = "decode failed: Hit the end of buffer, expected more data"
UNKNOWN = "decode failed: Found an unknown enum variant or an invalid value"
BAD_VARINT = "decode failed: Found a varint that didn't terminate. Is the usize too big for this platform?"
H = bytes(range(1, 33))


@pytest.mark.parametrize(
    "header, wire",
    [
        (TransferHeader.not_found(), b"\x01"),
        (TransferHeader.found(0), b"\x00\x00"),
        (TransferHeader.found(300), b"\x00\xac\x02"),
        (TransferHeader.found(2**64 - 1), b"\x00" + b"\xff" * 9 + b"\x01"),
    ],
)
def test_header_goldens(header, wire):
    assert header.encode() == wire
    assert TransferHeader.decode(wire) == header
    assert TransferHeader.decode(wire + b"junk") == header


@pytest.mark.parametrize(
    "wire, result",
    [
        (b"\x00\x80\x00", TransferHeader.found(0)),  # overlong varint accepted
        (b"\x80\x00\x05", TransferHeader.found(5)),  # overlong variant index
        (b"", END),
        (b"\x00", END),
        (b"\x02", UNKNOWN),
        (b"\x00" + b"\xff" * 9 + b"\x02", BAD_VARINT),  # tenth byte above 1
        (b"\xff\xff\xff\xff\x10", BAD_VARINT),  # fifth index byte above 0x0F
    ],
)
def test_header_decode_table(wire, result):
    if isinstance(result, str):
        with pytest.raises(ValueError) as e:
            TransferHeader.decode(wire)
        assert e.value.args == (result,)
    else:
        assert TransferHeader.decode(wire) == result


def test_header_values():
    nf, f5 = TransferHeader.not_found(), TransferHeader.found(5)
    assert (repr(f5), repr(nf)) == ("Found { total_len: 5 }", "NotFound")
    assert (f5.is_found, f5.total_len, nf.is_found, nf.total_len) == (True, 5, False, None)
    assert f5 == TransferHeader.found(5) and f5 != nf and f5 != TransferHeader.found(6)
    with pytest.raises(TypeError):
        f5 < nf  # noqa: B015
    with pytest.raises(TypeError):
        hash(f5)
    with pytest.raises(TypeError):
        TransferHeader.decode(bytearray(b"\x01"))
    with pytest.raises(OverflowError):
        TransferHeader.found(-1)
    with pytest.raises(TypeError):
        TransferHeader()


def test_control_codec():
    c = TransferControl.request(H)
    assert c.encode() == b"\x00" + H and len(c.encode()) == 33
    assert TransferControl.decode(c.encode()) == c
    assert TransferControl.decode(b"\x00" + bytes(range(40))).hash == bytes(range(32))
    assert TransferControl.request(bytearray(H)) == TransferControl.request(list(H)) == c
    assert repr(c) == "Request { hash: [" + ", ".join(str(b) for b in H) + "] }"
    assert c != H and not (c == H)
    for n in (31, 33):
        with pytest.raises(ValueError) as e:
            TransferControl.request(bytes(n))
        assert e.value.args == ("hash must be exactly 32 bytes",)
    with pytest.raises(TypeError):
        TransferControl.request("x" * 32)
    with pytest.raises(TypeError):
        TransferControl.decode(bytearray(33))
    for wire, message in ((b"", END), (b"\x00" + bytes(31), END), (b"\x01" + bytes(32), UNKNOWN)):
        with pytest.raises(ValueError) as e:
            TransferControl.decode(wire)
        assert e.value.args == (message,)


@pytest.mark.parametrize(
    "nonce, sid",
    [(0, 0x2000000000000000), (2**64 - 1, 0x2000FFFFFFFFFFFF), (2**48, 0x2000000000000000), (7, 0x2000000000000007)],
)
def test_transfer_stream_id(nonce, sid):
    assert transfer_stream_id(nonce) == sid
    assert is_transfer_stream_id(sid)


def test_stream_id_predicate_and_errors():
    assert is_transfer_stream_id(0xE000000000000000)
    assert not is_transfer_stream_id(0x2001000000000000)
    assert not is_transfer_stream_id(0)
    with pytest.raises(OverflowError):
        transfer_stream_id(-1)
    with pytest.raises(OverflowError):
        is_transfer_stream_id(2**64)
    ids = {next_transfer_stream_id() for _ in range(100)}
    assert len(ids) == 100 and all(is_transfer_stream_id(i) for i in ids)


def test_first_ids_of_a_fresh_process():
    code = "from zav._zav import next_transfer_stream_id as n; print(hex(n()), hex(n()))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["0x2000000000000001", "0x2000000000000002"]
