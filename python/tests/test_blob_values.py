"""BlobRef and its sibling value classes: frames, reprs, equality, hashing."""

import struct

import pytest
from blob_support import varint

from zav import _zav
from zav._zav import BandwidthClass, BlobError, BlobRef, ChunkingStrategy, Encoding

MAGIC = bytes([0xB0, 0xB1, 0xB2, 0xB3])
CAP = 1 << 57
M64 = (1 << 64) - 1


def _rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & M64


def siphash13(data: bytes) -> int:
    """SipHash-1-3 with both keys zero, as an unsigned 64-bit value."""
    v0, v1, v2, v3 = 0x736F6D6570736575, 0x646F72616E646F6D, 0x6C7967656E657261, 0x7465646279746573

    def rnd(v0, v1, v2, v3):
        v0 = (v0 + v1) & M64; v1 = _rotl(v1, 13); v1 ^= v0; v0 = _rotl(v0, 32)
        v2 = (v2 + v3) & M64; v3 = _rotl(v3, 16); v3 ^= v2
        v0 = (v0 + v3) & M64; v3 = _rotl(v3, 21); v3 ^= v0
        v2 = (v2 + v1) & M64; v1 = _rotl(v1, 17); v1 ^= v2; v2 = _rotl(v2, 32)
        return v0, v1, v2, v3

    n = len(data)
    full = n - n % 8
    for i in range(0, full, 8):
        m = int.from_bytes(data[i:i + 8], "little")
        v3 ^= m
        v0, v1, v2, v3 = rnd(v0, v1, v2, v3)
        v0 ^= m
    last = int.from_bytes(data[full:], "little") | ((n & 0xFF) << 56)
    v3 ^= last
    v0, v1, v2, v3 = rnd(v0, v1, v2, v3)
    v0 ^= last
    v2 ^= 0xFF
    for _ in range(3):
        v0, v1, v2, v3 = rnd(v0, v1, v2, v3)
    return v0 ^ v1 ^ v2 ^ v3


def expected_hash(stream: bytes) -> int:
    v = siphash13(stream)
    v = v - (1 << 64) if v >= 1 << 63 else v
    return -2 if v == -1 else v


def u64(v):
    return struct.pack("<Q", v)


def small_stream(uri: str, h: bytes, size: int) -> bytes:
    return u64(0) + b"\x01" + uri.encode() + b"\xff" + u64(32) + h + u64(size)


def tree_stream(uri: str, root: bytes, total: int, depth: int) -> bytes:
    return u64(2) + b"\x03" + uri.encode() + b"\xff" + u64(0) + u64(32) + root + u64(total) + bytes([depth])


H = bytes(range(32))
ROOT = bytes(range(100, 132))


@pytest.mark.parametrize(
    "uri, size",
    [("", 0), ("file:a", 5), ("zura://caf\u00e9/\u00fc", 1 << 34), ("x\"y\\z\n", 1)],
)
def test_small_frames_and_hash(uri, size):
    ref = BlobRef(uri, H, size)
    golden = MAGIC + b"\x01" + H + u64(size) + uri.encode()
    assert ref.encode() == golden
    assert BlobRef.from_encoded(golden) == ref
    assert hash(ref) == expected_hash(small_stream(uri, H, size))
    assert hash(BlobRef.from_encoded(golden)) == hash(ref)
    assert (ref.version, ref.uri, ref.hash, ref.size) == (1, uri, H, size)
    assert (ref.is_tree, ref.is_chunked, ref.tree_root_hash, ref.tree_depth) == (False, False, bytes(32), 0)


@pytest.mark.parametrize("depth", [1, 2, 3, 4])
@pytest.mark.parametrize("total", [CAP, 1 << 30])
def test_tree_frames_and_hash(depth, total):
    ref = BlobRef.tree_from_parts("zura:t", ROOT, total, depth)
    golden = MAGIC + b"\x03" + b"\x01" + varint(6) + b"zura:t" + b"\x00" + ROOT + varint(total) + bytes([depth])
    assert ref.encode() == golden
    assert BlobRef.from_encoded(golden) == ref
    assert hash(ref) == expected_hash(tree_stream("zura:t", ROOT, total, depth))
    assert (ref.version, ref.size, ref.is_tree, ref.is_chunked) == (3, total, True, True)
    assert (ref.hash, ref.tree_root_hash, ref.tree_depth) == (bytes(32), ROOT, depth)
    assert repr(ref) == f'BlobRef(Tree, uri="zura:t", size={total}, depth={depth}, root_hash={ROOT.hex()})'


@pytest.mark.parametrize(
    "total, depth, message",
    [
        (0, 1, "blob ref decode failed: tree total_size must be > 0; use BlobRef::Small for empty payloads"),
        (CAP + 1, 1, f"blob ref decode failed: tree total_size {CAP + 1} exceeds cap {CAP}"),
        (10, 0, "blob ref decode failed: tree depth 0 out of range 1..=4"),
        (10, 5, "blob ref decode failed: tree depth 5 out of range 1..=4"),
    ],
)
def test_tree_from_parts_refusals(total, depth, message):
    with pytest.raises(BlobError) as e:
        BlobRef.tree_from_parts("u", ROOT, total, depth)
    assert e.value.args == (message,)


def test_constructor_arguments():
    for n in (31, 33):
        with pytest.raises(ValueError, match=f"^BlobRef hash must be 32 bytes, got {n}$"):
            BlobRef("u", bytes(n), 1)
        with pytest.raises(ValueError, match=f"^tree_from_parts root_hash must be 32 bytes, got {n}$"):
            BlobRef.tree_from_parts("u", bytes(n), 1, 1)
    assert BlobRef("u", bytearray(H), 1) == BlobRef("u", list(H), 1) == BlobRef("u", H, 1)
    with pytest.raises(TypeError) as e:
        BlobRef("u", "x" * 32, 1)
    assert "while processing 'hash'" in e.value.__notes__
    with pytest.raises(OverflowError):
        BlobRef("u", H, -1)
    with pytest.raises(OverflowError):
        BlobRef.tree_from_parts("u", H, 1, 256)
    with pytest.raises(TypeError):
        BlobRef(b"u", H, 1)


def test_from_encoded_inline_and_malformed():
    for payload in (b"", b"\xb0\xb1\xb2", b"abcd", b"\xb0\xb1\xb2\xb4\x01"):
        assert BlobRef.from_encoded(payload) is None
    with pytest.raises(TypeError):
        BlobRef.from_encoded(bytearray(MAGIC))
    cases = [
        (MAGIC, "blob ref decode failed: frame too short for version byte: 4 bytes"),
        (MAGIC + b"\x09", "blob ref version 9 not supported"),
    ]
    for payload, message in cases:
        with pytest.raises(BlobError) as e:
            BlobRef.from_encoded(payload)
        assert e.value.args == (message,)
    with pytest.raises(BlobError, match="^blob ref decode failed: small frame too short: "):
        BlobRef.from_encoded(MAGIC + b"\x01" + bytes(39))


def test_repr_quotes_the_uri():
    ref = BlobRef('a"b\\c\t\n\x00\x01e\u0301', H, 7)
    assert repr(ref) == 'BlobRef(Small, uri="a\\"b\\\\c\\t\\n\\0\\u{1}e\\u{301}", size=7, hash=' + H.hex() + ")"


def test_equality_and_ordering():
    a, b = BlobRef("a", H, 1), BlobRef("b", H, 1)
    assert a == BlobRef("a", H, 1) and a != b and hash(a) != hash(b)
    assert a != a.encode() and not (a == a.encode())
    for op in ("__lt__", "__le__", "__gt__", "__ge__"):
        assert getattr(a, op)(b) is NotImplemented
    with pytest.raises(TypeError):
        a < b  # noqa: B015
    with pytest.raises(AttributeError):
        a.uri = "x"  # type: ignore[misc]


def test_small_past_the_decoder_cap_encodes_but_does_not_decode():
    ref = BlobRef("u", H, M64)
    assert hash(ref) == expected_hash(small_stream("u", H, M64))
    with pytest.raises(BlobError, match=f"^blob ref decode failed: blob size {M64} exceeds cap 17179869184$"):
        BlobRef.from_encoded(ref.encode())


def test_docstrings():
    assert BlobError.__doc__ and "except BlobError:" in BlobError.__doc__
    assert "not a MAC" in BlobRef.__doc__


def test_chunking_encoding_bandwidth():
    assert ChunkingStrategy.production_cdc() == ChunkingStrategy.cdc(1048576, 4194304, 16777216)
    assert repr(ChunkingStrategy.production_cdc()) == "ChunkingStrategy.cdc(min=1048576, avg=4194304, max=16777216)"
    f = ChunkingStrategy.fixed(0)
    assert (f.kind, f.size, f.min, f.avg, f.max, repr(f)) == ("fixed", 0, None, None, None, "ChunkingStrategy.fixed(size=0)")
    c = ChunkingStrategy.cdc(16, 8, 4)
    assert (c.kind, c.size, c.min, c.avg, c.max) == ("cdc", None, 16, 8, 4)
    assert f != c
    with pytest.raises(OverflowError):
        ChunkingStrategy.fixed(1 << 32)

    assert Encoding.default_reed_solomon() == Encoding.reed_solomon(10, 4)
    rs = Encoding.reed_solomon(0, 0)
    assert (rs.kind, rs.k, rs.m, repr(rs)) == ("reed_solomon", 0, 0, "Encoding.reed_solomon(k=0, m=0)")
    r = Encoding.replicated()
    assert (r.kind, r.k, r.m, repr(r)) == ("replicated", None, None, "Encoding.replicated()")
    with pytest.raises(OverflowError):
        Encoding.reed_solomon(256, 1)

    for make, kind in ((BandwidthClass.foreground, "foreground"), (BandwidthClass.background, "background"),
                       (BandwidthClass.realtime, "realtime")):
        assert (make().kind, repr(make())) == (kind, f"BandwidthClass.{kind}()")
        assert make() == make()
    assert BandwidthClass.realtime() != BandwidthClass.foreground()

    for value in (f, r, BandwidthClass.realtime()):
        with pytest.raises(TypeError):
            hash(value)
        assert (value == 3) is False
    for cls in (ChunkingStrategy, Encoding, BandwidthClass):
        with pytest.raises(TypeError):
            cls()
    assert _zav.BlobRef.__text_signature__ == "(uri, hash, size)"
