"""ZuraBlobAdapter construction, overflow settings and metrics."""

import asyncio
import random
import shutil

import pytest
from blob_support import small_ref

from zav._zav import (
    AsyncZuraBlobAdapter,
    BlobError,
    BlobRef,
    Encoding,
    Pelox,
    ZuraBlobAdapter,
    blob_adapter_registered,
)

DEFAULTS = {
    "enabled": False,
    "high_water_ratio": 0.85,
    "low_water_ratio": 0.7,
    "max_pushes_per_tick": 16,
    "scope": "zura",
    "tick_interval_ms": 30000,
}
ALLOWED = '["enabled", "high_water_ratio", "low_water_ratio", "max_pushes_per_tick", "scope", "tick_interval_ms"]'
NO_ENABLED = (
    "overflow: dict form requires explicit 'enabled' key (True or False); "
    "pass overflow=True for the simple master-switch case"
)
NOT_BOOL_OR_DICT = "overflow: expected bool or dict; got a different type"


@pytest.fixture(scope="module")
def pelox():
    return Pelox()


@pytest.mark.parametrize(
    "spec, expected",
    [
        (None, DEFAULTS),
        (True, {**DEFAULTS, "enabled": True}),
        (False, DEFAULTS),
        ({"enabled": True, "scope": "Zone"}, {**DEFAULTS, "enabled": True, "scope": "zone"}),
        ({"enabled": False, "scope": "ZURA"}, DEFAULTS),
        ({"enabled": True, "scope": "mesh"}, {**DEFAULTS, "enabled": True}),
        ({"enabled": True, "scope": "NODE", "high_water_ratio": 2, "low_water_ratio": 0.9,
          "max_pushes_per_tick": 0, "tick_interval_ms": 5},
         {"enabled": True, "high_water_ratio": 2.0, "low_water_ratio": 0.9, "max_pushes_per_tick": 0,
          "scope": "node", "tick_interval_ms": 5}),
        ({"enabled": True, "scope": "region"}, {**DEFAULTS, "enabled": True, "scope": "region"}),
    ],
)
def test_overflow_parser_accepts(pelox, spec, expected):
    a = ZuraBlobAdapter(pelox, "p", overflow=spec)
    cfg = a.overflow_config
    assert cfg == expected and list(cfg) == list(DEFAULTS)
    assert a.overflow_enabled is expected["enabled"] and a.overflow_active is False
    b = ZuraBlobAdapter(pelox, "q")
    if spec is not None:
        b.set_overflow_config(spec)
        assert b.overflow_config == expected


@pytest.mark.parametrize(
    "spec, exc, message",
    [
        (1, TypeError, NOT_BOOL_OR_DICT),
        ("yes", TypeError, NOT_BOOL_OR_DICT),
        ({"foo": 1, "enabled": True, "bar": 2}, TypeError, f'overflow: unknown key(s) ["foo", "bar"]; allowed: {ALLOWED}'),
        ({"foo": 1}, TypeError, f'overflow: unknown key(s) ["foo"]; allowed: {ALLOWED}'),
        ({"scope": "zone", "high_water_ratio": 0.9}, TypeError, NO_ENABLED),
        ({"enabled": True, "scope": "Planet"}, ValueError,
         "overflow.scope: expected 'node'|'zone'|'region'|'mesh'; got \"planet\""),
    ],
)
def test_overflow_parser_refuses(pelox, spec, exc, message):
    with pytest.raises(exc) as e:
        ZuraBlobAdapter(pelox, "p", overflow=spec)
    assert e.value.args == (message,)
    a = ZuraBlobAdapter(pelox, "p", overflow=True)
    with pytest.raises(exc) as e:
        a.set_overflow_config(spec)
    assert e.value.args == (message,)
    assert a.overflow_config == {**DEFAULTS, "enabled": True}


def test_overflow_conversion_errors(pelox):
    for spec in ({"enabled": 1}, {"enabled": True, "max_pushes_per_tick": -1},
                 {"enabled": True, "high_water_ratio": "x"}, {"enabled": True, "scope": 3}, {1: True}):
        with pytest.raises((TypeError, OverflowError)):
            ZuraBlobAdapter(pelox, "p", overflow=spec)
    a = ZuraBlobAdapter(pelox, "p")
    with pytest.raises(TypeError) as e:
        a.set_overflow_config(None)
    assert e.value.args == (NOT_BOOL_OR_DICT,)


def test_set_overflow_enabled_and_reset(pelox):
    a = ZuraBlobAdapter(pelox, "p", overflow={"enabled": False, "scope": "zone", "max_pushes_per_tick": 3})
    a.set_overflow_config(True)
    assert a.overflow_config == {**DEFAULTS, "enabled": True}
    a.set_overflow_config({"enabled": True, "scope": "region"})
    a.set_overflow_enabled(False)
    assert a.overflow_config == {**DEFAULTS, "scope": "region"}
    with pytest.raises(TypeError) as e:
        a.set_overflow_enabled(1)
    assert "while processing 'enabled'" in e.value.__notes__


def test_construction_arguments(pelox):
    with pytest.raises(TypeError) as e:
        ZuraBlobAdapter(object(), "p")
    assert "while processing 'pelox'" in e.value.__notes__
    with pytest.raises(TypeError):
        ZuraBlobAdapter(pelox, b"p")
    for bad in (None, 1):
        with pytest.raises(TypeError):
            ZuraBlobAdapter(pelox, "p", persistent=bad)
    with pytest.raises(OverflowError):
        ZuraBlobAdapter(pelox, "p", tree_node_cache_bytes=-1)
    with pytest.raises(TypeError):
        ZuraBlobAdapter(pelox, "p", False)  # keyword-only
    with pytest.raises(TypeError) as e:
        AsyncZuraBlobAdapter(pelox)
    assert "while processing 'adapter'" in e.value.__notes__
    assert ZuraBlobAdapter.__text_signature__ == (
        "(pelox, adapter_id, *, persistent=False, overflow=None, tree_node_cache_bytes=None)")


def test_identity_repr_and_registry(pelox):
    a = ZuraBlobAdapter(pelox, "zura-app")
    b = ZuraBlobAdapter(pelox, "zura-app", overflow=True)
    assert repr(a) == 'ZuraBlobAdapter(id="zura-app")' and a.adapter_id == "zura-app"
    assert repr(ZuraBlobAdapter(pelox, 'a"\n')) == 'ZuraBlobAdapter(id="a\\"\\n")'
    assert a.overflow_enabled is False and b.overflow_enabled is True  # independent settings
    assert not blob_adapter_registered("zura-app")


def test_cache_stats_and_async_sibling(pelox):
    assert ZuraBlobAdapter(pelox, "p").tree_node_cache_stats() is None
    a = ZuraBlobAdapter(pelox, "p", tree_node_cache_bytes=1 << 20)
    assert a.tree_node_cache_stats() == (0, 0, 0, 0)
    s = AsyncZuraBlobAdapter(a)
    assert s.tree_node_cache_stats() == (0, 0, 0, 0)
    assert s.prometheus_text() == a.prometheus_text()


def test_prometheus_text_parses_and_is_zero(pelox):
    parser = pytest.importorskip("prometheus_client.parser")
    text = ZuraBlobAdapter(pelox, 'ad"x').prometheus_text()
    families = list(parser.text_string_to_metric_families(text))
    names = [f.name for f in families]
    assert names[0] == "brimholt_blobs_stored" and len(families) == 16
    samples = [s for f in families for s in f.samples]
    assert samples and all(s.value == 0 and s.labels.get("adapter") == 'ad"x' for s in samples)
    rejected = [s.labels["reason"] for s in samples if s.name == "brimholt_blob_overflow_rejected_total"]
    assert rejected == ["no_storage_cap", "not_participating", "sender_not_overflowing", "unhealthy",
                        "scope_mismatch", "insufficient_disk"]


# ---- operations ----

BACKEND = "blob backend error: zura blob: "


def test_small_round_trip_and_range_table(pelox):
    a = ZuraBlobAdapter(pelox, "ops")
    data = b"hello world"
    ref = small_ref(data)
    assert a.exists(ref) is False
    with pytest.raises(BlobError) as e:
        a.fetch(ref)
    assert e.value.args == ("blob not found: zura://" + ref.hash.hex(),)
    a.store(ref, data)
    a.store(ref, data)  # idempotent
    assert a.exists(ref) is True and a.fetch(ref) == data
    for start, end in ((0, 11), (2, 5), (11, 11), (3, 3)):
        assert a.fetch_range(ref, start, end) == data[start:end]
    never = small_ref(b"never stored")
    assert a.fetch_range(never, 4, 4) == b""
    cases = [
        (ref, 5, 2, BACKEND + "range.start (5) > range.end (2)"),
        (ref, 0, 12, BACKEND + "range.end 12 exceeds Small size 11"),
        (ref, 0, (1 << 30) + 1, BACKEND + "range length 1073741825 exceeds per-call cap 1073741824 "
                                          "(page through smaller slices for streaming reads)"),
    ]
    for r, start, end, message in cases:
        with pytest.raises(BlobError) as e:
            a.fetch_range(r, start, end)
        assert e.value.args == (message,)
    # A reference declaring more than is stored under its hash.
    longer = BlobRef("zura:x", ref.hash, 20)
    with pytest.raises(BlobError) as e:
        a.fetch_range(longer, 0, 15)
    assert e.value.args == (
        f"blob chunk {ref.hash.hex()} too short: requested bytes [0, 15); backend returned 11 bytes",)


def test_store_refusals(pelox):
    a = ZuraBlobAdapter(pelox, "ops")
    ref = small_ref(b"abc")
    with pytest.raises(BlobError) as e:
        a.store(ref, b"abcd")
    assert e.value.args == (BACKEND + "Small size mismatch: declared 3, actual 4",)
    with pytest.raises(BlobError) as e:
        a.store(ref, b"abd")
    assert e.value.args[0].startswith(f"blob hash mismatch (expected {ref.hash.hex()}, got ")
    tree = BlobRef.tree_from_parts("zura:t", bytes(32), 10, 1)
    with pytest.raises(BlobError) as e:
        a.store(tree, b"x")
    assert e.value.args == (BACKEND + "store(BlobRef::Tree, &[u8]) is not supported; use store_stream for Tree blobs",)
    with pytest.raises(BlobError) as e:
        a.fetch(tree)
    assert e.value.args == (BACKEND + "fetch(BlobRef::Tree) is not supported; use fetch_range for Tree blobs",)
    with pytest.raises(TypeError) as e:
        a.store(ref.encode(), b"abc")
    assert "while processing 'blob_ref'" in e.value.__notes__
    with pytest.raises(TypeError) as e:
        a.store(ref, bytearray(b"abc"))
    assert "while processing 'data'" in e.value.__notes__
    with pytest.raises(OverflowError):
        a.fetch_range(ref, -1, 2)


@pytest.mark.parametrize(
    "encoding, message",
    [
        (Encoding.reed_solomon(0, 1), "blob backend error: RS params: k must be >= 1; zero-data stripe is invalid"),
        (Encoding.reed_solomon(1, 0),
         "blob backend error: RS params: m must be >= 1; zero-parity stripe cannot reconstruct losses"),
        (Encoding.reed_solomon(200, 56), "blob backend error: RS params: k + m = 256 exceeds the wire-format maximum 255"),
        (None, "blob backend error: store_stream_tree: empty stream; use BlobRef::Small for zero-byte payloads"),
        (Encoding.reed_solomon(2, 1),
         "blob backend error: store_stream_tree_rs_internal: empty stream; use BlobRef::Small for zero-byte payloads"),
    ],
)
def test_tree_store_refusals(pelox, encoding, message):
    a = ZuraBlobAdapter(pelox, "ops")
    data = b"x" if "RS params" in message else b""
    with pytest.raises(BlobError) as e:
        a.store_stream_tree_from_bytes(data, encoding=encoding)
    assert e.value.args == (message,)


def test_tree_round_trip(pelox):
    a = ZuraBlobAdapter(pelox, "ops")
    data = bytes(range(256)) * 20000  # two chunks
    t = a.store_stream_tree_from_bytes(data)
    assert t.is_tree and t.size == len(data) and t.uri == "zura://" + t.tree_root_hash.hex()
    assert a.exists(t) and a.fetch_range(t, 0, len(data)) == data
    assert a.fetch_range(t, 4194300, 4194310) == data[4194300:4194310]
    with pytest.raises(BlobError) as e:
        a.fetch_range(t, 0, len(data) + 1)
    assert e.value.args == (BACKEND + f"range.end {len(data) + 1} exceeds Tree total_size {len(data)}",)
    with pytest.raises(TypeError):
        a.store_stream_tree_from_bytes(data, Encoding.replicated())  # keyword-only
    zero = dict.fromkeys(["stripes_walked", "stripes_already_healthy", "stripes_repaired", "chunks_restored",
                          "stripes_unrecoverable", "replicated_stripes_skipped", "replicated_leaves_skipped"], 0)
    small = small_ref(b"s")
    assert a.repair_blob(small) == zero and list(a.repair_blob(small)) == list(zero)


def damaged_rs_tree(root, seed):
    """An RS(2,1) tree stored persistently under `root` whose first data chunk
    log is then deleted; (content, reference, a reopened adapter)."""
    # Distinct chunks: 4 MiB, 4 MiB and the rest, so the first stripe loses one.
    data = random.Random(seed).randbytes(10_240_000)
    first_chunk = small_ref(data[: 4 << 20]).hash.hex()
    a = ZuraBlobAdapter(Pelox(str(root)), "rs", persistent=True)
    t = a.store_stream_tree_from_bytes(data, encoding=Encoding.reed_solomon(2, 1))
    del a
    chunk_dir = root / "brimholt" / "blob" / first_chunk
    assert chunk_dir.is_dir()
    shutil.rmtree(chunk_dir)
    return data, t, ZuraBlobAdapter(Pelox(str(root)), "rs", persistent=True)


def test_repair_brings_back_a_deleted_chunk(tmp_path):
    data, t, b = damaged_rs_tree(tmp_path, 7)
    report = b.repair_blob(t)
    assert report["chunks_restored"] == 1 and report["stripes_repaired"] == 1, report
    assert report["stripes_unrecoverable"] == 0
    assert b.fetch_range(t, 0, len(data)) == data
    assert b.repair_blob(t)["chunks_restored"] == 0


def test_persistent_without_a_directory_fails_at_first_use(pelox):
    a = ZuraBlobAdapter(pelox, "p", persistent=True)
    with pytest.raises(BlobError):
        a.store(small_ref(b"x"), b"x")


def test_awaitable_operations_share_the_store(tmp_path):
    data, t, blocking = damaged_rs_tree(tmp_path, 11)
    a = AsyncZuraBlobAdapter(blocking)
    ref = small_ref(b"async bytes")

    async def main():
        assert await a.exists(ref) is False
        assert await a.store(ref, b"async bytes") is None
        assert await a.exists(ref) is True
        assert await a.fetch(ref) == b"async bytes"
        assert await a.fetch_range(ref, 6, 11) == b"bytes"
        with pytest.raises(BlobError) as e:
            await a.fetch_range(ref, 3, 1)
        assert e.value.args == (BACKEND + "range.start (3) > range.end (1)",)
        report = await a.repair_blob(t)
        assert isinstance(report, tuple) and len(report) == 7 and report[3] == 1
        assert await a.fetch_range(t, 0, len(data)) == data
        return report

    report = asyncio.run(main())
    again = blocking.repair_blob(t)
    assert list(again) == list(again.keys()) and again["chunks_restored"] == 0
    assert report[0] == again["stripes_walked"]
    assert blocking.fetch(ref) == b"async bytes"  # the same store
    assert a.prometheus_text() == blocking.prometheus_text()
    with pytest.raises(TypeError) as e:
        a.store(ref.encode(), b"x")  # argument errors win over the missing loop
    assert "while processing 'blob_ref'" in e.value.__notes__
    with pytest.raises(RuntimeError):
        a.fetch(ref)


def test_probing_a_missing_blob_creates_no_chunk_log(tmp_path):
    a = ZuraBlobAdapter(Pelox(str(tmp_path)), "probe", persistent=True)
    ref = small_ref(b"never stored anywhere")
    assert a.exists(ref) is False
    with pytest.raises(BlobError):
        a.fetch(ref)
    assert not (tmp_path / "brimholt" / "blob" / ref.hash.hex()).exists()
