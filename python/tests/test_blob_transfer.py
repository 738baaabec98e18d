"""Whole blobs between two loopback nodes over the blob-transfer engine."""

import os
import random

import pytest
from blob_support import small_ref, varint
from test_zura import SHUT, started_pair

from zav._zav import (
    BlobError,
    BlobRef,
    Pelox,
    TransferError,
    ZavZura,
    ZuraBlobAdapter,
    fetch_blob,
    fetch_blob_discovered,
    fetch_dir,
    serve_blob_transfer,
    store_dir,
)

MAGIC = bytes([0xB0, 0xB1, 0xB2, 0xB3])
CHUNK = 4 << 20


def manifest(sizes_and_hashes, uri="zura:m"):
    body = bytes([1]) + varint(len(uri)) + uri.encode() + b"\x00" + varint(len(sizes_and_hashes))
    for size, h in sizes_and_hashes:
        body += h + varint(size)
    body += varint(sum(s for s, _ in sizes_and_hashes))
    return BlobRef.from_encoded(MAGIC + b"\x02" + body)


@pytest.fixture(scope="module")
def nodes():
    with started_pair() as (a, b, _):
        holder = ZuraBlobAdapter(Pelox(), "holder")
        serve_blob_transfer(b, holder)
        serve_blob_transfer(a, ZuraBlobAdapter(Pelox(), "fetcher"))
        yield a, b, holder


def test_small_and_three_chunk_manifest(nodes):
    a, b, holder = nodes
    data = b"small blob content"
    ref = small_ref(data)
    holder.store(ref, data)
    assert fetch_blob(a, b.node_id, ref) == data
    assert fetch_blob_discovered(a, ref) == data

    big = random.Random(5).randbytes(2 * CHUNK + 1000)
    pieces = [big[i:i + CHUNK] for i in range(0, len(big), CHUNK)]
    m = manifest([(len(p), small_ref(p).hash) for p in pieces])
    assert m is not None and m.is_chunked and m.size == len(big)
    holder.store(m, big)
    assert fetch_blob(a, b.node_id, m) == big
    assert fetch_blob_discovered(a, m) == big


def test_failures(nodes):
    a, b, _ = nodes
    assert TransferError.__bases__ == (Exception,) and BlobError.__bases__ == (Exception,)
    assert TransferError.__doc__.endswith("Catch with `except TransferError:`.")
    missing = small_ref(b"nobody has this")
    with pytest.raises(TransferError) as e:
        fetch_blob(a, b.node_id, missing)
    assert e.value.args == ("blob not found: transfer: holder NotFound",)
    tree = BlobRef.tree_from_parts("zura:t", bytes(32), 10, 1)
    with pytest.raises(TransferError) as e:
        fetch_blob(a, b.node_id, tree)
    assert e.value.args == ("blob backend error: transfer: BlobRef::Tree not supported by the transport bindings",)
    # A reference declaring 16 GiB fails on its first chunk without reserving it all.
    huge = manifest([(CHUNK, bytes([i % 256]) * 32) for i in range(4096)])
    assert huge.size == 16 << 30
    with pytest.raises(TransferError) as e:
        fetch_blob(a, b.node_id, huge)
    assert e.value.args == ("blob not found: transfer: holder NotFound",)
    with pytest.raises(TypeError) as e:
        fetch_blob(a, b.node_id, missing.encode())
    assert "while processing 'blob_ref'" in e.value.__notes__
    with pytest.raises(OverflowError):
        fetch_blob(a, -1, missing)
    with pytest.raises(TypeError) as e:
        serve_blob_transfer(a, Pelox())
    assert "while processing 'adapter'" in e.value.__notes__


def test_engine_missing_no_peers_and_shut_down(tmp_path):
    lone = ZavZura("127.0.0.1:0", "5a" * 32)
    lone.start()
    try:
        ref = small_ref(b"x")
        with pytest.raises(TransferError) as e:
            fetch_blob(lone, 12345, ref)
        assert e.value.args == ("blob backend error: blob transfer: engine not installed (serve_blob_transfer?)",)
        serve_blob_transfer(lone, ZuraBlobAdapter(Pelox(), "lone"))
        with pytest.raises(TransferError):
            fetch_blob_discovered(lone, ref)
    finally:
        lone.shutdown()
    for call in (lambda: fetch_blob(lone, 1, ref), lambda: fetch_blob_discovered(lone, ref),
                 lambda: serve_blob_transfer(lone, ZuraBlobAdapter(Pelox(), "x")),
                 lambda: fetch_dir(lone, 1, ref, "/nonexistent/dest")):
        with pytest.raises(RuntimeError) as e:
            call()
        assert e.value.args == (SHUT,)
    (tmp_path / "f").write_bytes(b"f")
    assert store_dir(lone, ZuraBlobAdapter(Pelox(), "x"), str(tmp_path)).uri  # needs no node


def test_a_chunk_longer_than_its_manifest_entry_is_refused(nodes):
    a, b, holder = nodes
    first = random.Random(9).randbytes(CHUNK)
    tail = b"0123456789"
    for piece in (first, tail):
        holder.store(small_ref(piece), piece)
    lying = manifest([(CHUNK, small_ref(first).hash), (5, small_ref(tail).hash)])
    with pytest.raises(TransferError) as e:
        fetch_blob(a, b.node_id, lying)
    assert e.value.args == (
        f"blob backend error: transfer: chunk {small_ref(tail).hash.hex()} is 10 bytes, its manifest entry says 5",)


# ---- directories ----


def vstr(text):
    raw = text.encode()
    return varint(len(raw)) + raw


def dir_manifest(entries):
    """The wire form of a directory manifest: (path, kind, fields) tuples."""
    out = b"\x01" + varint(len(entries))
    for path, kind, value in entries:
        out += vstr(path)
        if kind == "file":
            mode, blob = value
            out += b"\x00" + varint(mode) + varint(len(blob)) + blob
        elif kind == "dir":
            out += b"\x01" + varint(value)
        else:
            out += b"\x02" + vstr(value)
    return out


def test_store_and_fetch_a_directory(nodes, tmp_path):
    a, b, holder = nodes
    src = tmp_path / "src"
    (src / "sub" / "deeper").mkdir(parents=True)
    (src / "a.txt").write_bytes(b"alpha")
    (src / "sub" / "b.bin").write_bytes(random.Random(3).randbytes(100_000))
    (src / "sub" / "deeper" / "empty").write_bytes(b"")
    ref = store_dir(b, holder, str(src))
    assert isinstance(ref, BlobRef)
    dest = tmp_path / "dest"
    files, nbytes = fetch_dir(a, b.node_id, ref, str(dest))
    assert (files, nbytes) == (3, 100_005)
    for rel in ("a.txt", "sub/b.bin", "sub/deeper/empty"):
        assert (dest / rel).read_bytes() == (src / rel).read_bytes()
    with pytest.raises(TypeError) as e:
        store_dir(b, holder, src)
    assert "while processing 'root'" in e.value.__notes__
    with pytest.raises(TransferError) as e:
        store_dir(b, holder, str(tmp_path / "missing"))
    assert e.value.args[0].startswith("dir transfer io: ")


@pytest.mark.parametrize(
    "entries",
    [
        [("../escape.txt", "file", (0o644, None))],
        [("/abs.txt", "file", (0o644, None))],
        [("a/../../escape.txt", "file", (0o644, None))],
        [("link", "symlink", "/"), ("link/escape.txt", "file", (0o644, None))],
        [("a\x00b", "file", (0o644, None))],
        [("ok.txt", "file", (0o644, None)), ("ok.txt/../../escape.txt", "file", (0o644, None))],
    ],
)
def test_hostile_manifests_leave_the_sandbox_unchanged(nodes, tmp_path, entries):
    a, b, holder = nodes
    content = b"payload"
    blob = small_ref(content)
    holder.store(blob, content)
    wire = dir_manifest([(p, k, (v[0], blob.encode()) if k == "file" else v) for p, k, v in entries])
    mref = small_ref(wire)
    holder.store(mref, wire)
    sandbox = tmp_path / "sandbox"
    dest = sandbox / "dest"
    dest.mkdir(parents=True)
    (dest / "keep").write_bytes(b"old")
    before = sorted(os.walk(tmp_path))
    with pytest.raises(TransferError) as e:
        fetch_dir(a, b.node_id, mref, str(dest))
    assert e.value.args[0].startswith("dir transfer: ")
    assert sorted(os.walk(tmp_path)) == before
    assert (dest / "keep").read_bytes() == b"old"


def test_fetched_files_drop_special_mode_bits(nodes, tmp_path):
    a, b, holder = nodes
    content = b"x"
    blob = small_ref(content)
    holder.store(blob, content)
    wire = dir_manifest([("f", "file", (0o6777, blob.encode()))])
    mref = small_ref(wire)
    holder.store(mref, wire)
    dest = tmp_path / "dest"
    assert fetch_dir(a, b.node_id, mref, str(dest)) == (1, 1)
    assert (dest / "f").read_bytes() == content
    assert os.stat(dest / "f").st_mode & 0o7000 == 0
