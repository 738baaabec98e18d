"""ZuraBlobAdapter construction, overflow settings and metrics."""

import pytest

from zav._zav import AsyncZuraBlobAdapter, Pelox, ZuraBlobAdapter, blob_adapter_registered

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
