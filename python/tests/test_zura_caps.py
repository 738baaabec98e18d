"""Capability, filter, requirement and scope dictionaries, through the
converters' test hooks, and normalize_gpu_vendor."""

import math

import pytest

from zav import _zav
from zav._zav import normalize_gpu_vendor

T = _zav._testing
MODALITY_HELP = ". Use one of: text, image, audio, video, code, embedding, tool-use"


def records(caps):
    return T.capability_records(caps)


# ---- capability dictionaries ----

def test_an_empty_dictionary_is_an_empty_set():
    assert records({}) == {"models": [], "tools": []}
    assert T.capability_set_tags({}) == []
    assert records({"hardware": None, "software": None, "models": None, "limits": None}) == records({})


@pytest.mark.parametrize("hardware,cores,threads", [
    ({"cpu_threads": 16}, 0, 0),  # threads alone say nothing
    ({"cpu_cores": 8}, 8, 8),
    ({"cpu_cores": 8, "cpu_threads": 16}, 8, 16),
    ({"cpu_cores": 100000, "cpu_threads": 70000}, 65535, 65535),
])
def test_cpu_counts(hardware, cores, threads):
    hw = records({"hardware": hardware})["hardware"]
    assert (hw["cpu_cores"], hw["cpu_threads"]) == (cores, threads)


def test_hardware_records():
    hw = records({"hardware": {
        "memory_gb": 64, "storage_gb": 2**40, "network_gbps": 10,
        "gpu": {"vendor": "NVIDIA", "model": "X1", "vram_gb": 24, "compute_units": 70000, "tensor_cores": 5,
                "fp16_tflops_x10": 1650},
        "additional_gpus": [{"vendor": "Radeon"}, {}],
        "accelerators": [{"kind": "TPU", "model": "t", "memory_gb": 16, "tops_x10": 99999}, {"kind": "GPU"}],
    }})["hardware"]
    assert hw["gpu"] == {"vendor": "nvidia", "model": "X1", "vram_gb": 24, "compute_units": 65535,
                         "tensor_cores": 5, "fp16_tflops_x10": 1650}
    assert [g["vendor"] for g in hw["additional_gpus"]] == ["unknown", "unknown"]
    assert hw["accelerators"] == [{"kind": "tpu", "model": "t", "memory_gb": 16, "tops_x10": 65535},
                                  {"kind": "unknown", "model": "", "memory_gb": 0, "tops_x10": 0}]
    assert (hw["memory_gb"], hw["storage_gb"], hw["network_gbps"]) == (64, 2**40, 10)


def test_software_pairs_and_models_and_tools():
    r = records({
        "software": {"os": "linux", "runtimes": [["python", "3.13"], ["onnx"], ("cuda", "12.4", "extra")],
                     "cuda_version": "12.4"},
        "models": [{"model_id": "m"}, {"modalities": ["Image", "text", "image"]}, {"modalities": ["tool-use"]},
                   {"modalities": ("TOOLUSE", "tool_use"), "loaded": True, "quantization": "q4"}],
        "tools": [{"tool_id": "t"}, {"version": "2", "stateless": False, "requires": ("a", "b"),
                                     "input_schema": '{"type": "object"}'}],
    })
    assert r["software"]["runtimes"] == [("python", "3.13"), ("cuda", "12.4")]
    assert (r["software"]["os"], r["software"]["os_version"], r["software"]["cuda_version"]) == ("linux", "", "12.4")
    assert [m["modalities"] for m in r["models"]] == [["text"], ["text", "image"], ["text", "tool_use"],
                                                      ["text", "tool_use"]]
    assert (r["models"][3]["loaded"], r["models"][3]["quantization"]) == (True, "q4")
    assert [(t["version"], t["stateless"]) for t in r["tools"]] == [("1.0.0", True), ("2", False)]
    assert r["tools"][1]["requires"] == ["a", "b"] and r["tools"][1]["input_schema"] == '{"type": "object"}'


def test_tags_and_limits():
    assert T.capability_set_tags({"tags": ["", "gpu", "gpu"]}) == ["gpu"]
    # the reserved scope tags are tags like any other here
    assert "scope:tenant:acme" in T.capability_set_tags({"tags": ("scope:tenant:acme",)})
    assert records({"limits": {"max_batch_size": 8}})["limits"] == {
        "max_concurrent_requests": 0, "max_tokens_per_request": 0, "rate_limit_rpm": 0, "max_batch_size": 8,
        "max_input_bytes": 0, "max_output_bytes": 0}


CAPABILITY_FAULTS = [
    ({"hardware": []}, TypeError, 'field "hardware" must be a dict'),
    ({"software": "x"}, TypeError, 'field "software" must be a dict'),
    ({"limits": 1}, TypeError, 'field "limits" must be a dict'),
    ({"hardware": {"gpu": 1}}, TypeError, 'field "gpu" must be a dict'),
    ({"hardware": {"additional_gpus": ({},)}}, TypeError, 'field "additional_gpus" must be a list'),
    ({"hardware": {"additional_gpus": ["nvidia"]}}, TypeError, "additional_gpus items must be dicts"),
    ({"hardware": {"accelerators": [1]}}, TypeError, "accelerators items must be dicts"),
    ({"models": [[]]}, TypeError, "models items must be dicts"),
    ({"tools": ["t"]}, TypeError, "tools items must be dicts"),
    ({"models": ({},)}, TypeError, 'field "models" must be a list'),
    ({"models": [{"modalities": ["smell"]}]}, ValueError, "Invalid modality: smell" + MODALITY_HELP),
    ({"models": [{"modalities": ["SMELL"]}]}, ValueError, "Invalid modality: smell" + MODALITY_HELP),
    ({"models": [{"modalities": [""]}]}, ValueError, "Invalid modality: " + MODALITY_HELP),
    ({"models": [{"loaded": 1}]}, TypeError, None),
    ({"models": [{"modalities": "text"}]}, TypeError, None),
    ({"software": {"runtimes": [["python", 3]]}}, TypeError, None),
    ({"software": {"runtimes": ["python"]}}, TypeError, None),
    ({"tags": "gpu"}, TypeError, None),
    ({"limits": {"max_batch_size": -1}}, OverflowError, None),
    ({"hardware": {"cpu_cores": 2**32}}, OverflowError, None),
    ({"hardware": {"memory_gb": 1.5}}, TypeError, None),
    # the fixed order: hardware, software, models, tools, tags, limits
    ({"limits": 1, "tags": "x", "hardware": []}, TypeError, 'field "hardware" must be a dict'),
    ({"limits": 1, "tools": [1], "models": [1]}, TypeError, "models items must be dicts"),
    ({"limits": 1, "tags": "x"}, TypeError, "Can't convert 'str' to a list of str"),
]


@pytest.mark.parametrize("caps,exc,text", CAPABILITY_FAULTS)
def test_capability_faults(caps, exc, text):
    with pytest.raises(exc) as info:
        T.capability_set_tags(caps)
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value) == text


def test_a_lookup_that_raises_propagates():
    class Loud(dict):
        def __getitem__(self, key):
            if key == "software":
                raise LookupError("no looking")
            return super().__getitem__(key)

    with pytest.raises(LookupError, match="no looking"):
        records(Loud(hardware={}))


@pytest.mark.parametrize("vendor,expected", [
    ("Apple", "apple"), ("NVIDIA", "nvidia"), ("amd", "amd"), ("Intel", "intel"), ("QUALCOMM", "qualcomm"),
    ("", "unknown"), ("matrox", "unknown"), (" nvidia", "unknown"),
])
def test_normalize_gpu_vendor(vendor, expected):
    assert normalize_gpu_vendor(vendor) == expected
    assert normalize_gpu_vendor(vendor=vendor) == expected


def test_normalize_gpu_vendor_refuses_other_types():
    with pytest.raises(TypeError):
        normalize_gpu_vendor(3)
    assert normalize_gpu_vendor.__text_signature__ == "(vendor)"
    assert normalize_gpu_vendor.__doc__.startswith("Normalize a GPU vendor string to its canonical lowercase form.")


# ---- filters and requirements ----

def test_filters():
    every = T.capability_filter({})
    assert every == {"require_tags": [], "require_models": [], "require_tools": [], "min_memory_gb": None,
                     "require_gpu": False, "gpu_vendor": None, "min_vram_gb": None, "min_context_length": None,
                     "require_modalities": []}
    f = T.capability_filter({"require_gpu": False, "gpu_vendor": "amd"})
    assert (f["require_gpu"], f["gpu_vendor"]) == (True, "amd")
    assert T.capability_filter({"gpu_vendor": "matrox"})["gpu_vendor"] == "unknown"
    f = T.capability_filter({"min_vram_gb": 16})
    assert (f["require_gpu"], f["min_vram_gb"]) == (True, 16)
    assert T.capability_filter({"require_gpu": True})["require_gpu"] is True
    f = T.capability_filter({"require_modalities": ["Image", "image"], "require_tags": ("a", "b"),
                             "require_models": ["m"], "require_tools": ["t"], "min_memory_gb": 8,
                             "min_context_length": 4096})
    assert f["require_modalities"] == ["image", "image"]  # duplicates stay
    assert (f["require_tags"], f["require_models"], f["require_tools"]) == (["a", "b"], ["m"], ["t"])
    assert (f["min_memory_gb"], f["min_context_length"]) == (8, 4096)


@pytest.mark.parametrize("flt,exc,text", [
    ({"require_tags": "gpu"}, TypeError, None),
    ({"require_modalities": ["smell"]}, ValueError, "Invalid modality: smell" + MODALITY_HELP),
    ({"require_gpu": 1}, TypeError, None),
    ({"min_vram_gb": -1}, OverflowError, None),
    ({"gpu_vendor": 1}, TypeError, None),
    ({"require_modalities": ["smell"], "require_tags": 3}, TypeError, None),  # keys in their order
])
def test_filter_faults(flt, exc, text):
    with pytest.raises(exc) as info:
        T.capability_filter(flt)
    if text is not None:
        assert str(info.value) == text


class Floaty:
    def __float__(self):
        return 0.25


@pytest.mark.parametrize("value,expected", [
    (None, 0.0), (2, 1.0), (-0.5, 0.0), (True, 1.0), (False, 0.0), (0.5, 0.5), (1e300, 1.0), (-1e300, 0.0),
    (Floaty(), 0.25),
])
def test_weights_are_clamped(value, expected):
    req = T.capability_requirement({"prefer_more_vram": value})
    assert req[2] == expected and req[1] == req[3] == req[4] == 0.0


WEIGHT = "capability requirement weight \"prefer_loaded_models\" must be "
CLAMP = "; finite values outside [0.0, 1.0] are clamped, but nan and inf have no meaningful clamp"


@pytest.mark.parametrize("value,exc,text", [
    ("0.5", TypeError, WEIGHT + "a number"),
    ([1], TypeError, WEIGHT + "a number"),
    (math.nan, ValueError, WEIGHT + "finite, got NaN" + CLAMP),
    (math.inf, ValueError, WEIGHT + "finite, got inf" + CLAMP),
    (-math.inf, ValueError, WEIGHT + "finite, got -inf" + CLAMP),
])
def test_weight_faults(value, exc, text):
    with pytest.raises(exc) as info:
        T.capability_requirement({"prefer_loaded_models": value})
    assert type(info.value) is exc and str(info.value) == text


def test_requirements():
    every = T.capability_requirement({})
    assert every == (T.capability_filter({}), 0.0, 0.0, 0.0, 0.0)
    assert T.capability_requirement({"filter": None}) == every
    req = T.capability_requirement({"filter": {"min_vram_gb": 8}, "prefer_more_memory": 0.5,
                                    "prefer_faster_inference": 1})
    assert req[0]["require_gpu"] is True and req[1:] == (0.5, 0.0, 1.0, 0.0)
    with pytest.raises(TypeError, match='^field "filter" must be a dict$'):
        T.capability_requirement({"filter": []})
    # the filter is read before the weights
    with pytest.raises(ValueError, match="^Invalid modality"):
        T.capability_requirement({"prefer_more_memory": "x", "filter": {"require_modalities": ["smell"]}})


# ---- scopes ----

@pytest.mark.parametrize("scope,expected", [
    ({}, ("any",)),
    ({"kind": None}, ("any",)),
    ({"kind": "any"}, ("any",)),
    ({"kind": "globalOnly"}, ("global_only",)),
    ({"kind": "global_only"}, ("global_only",)),
    ({"kind": "sameSubnet"}, ("same_subnet",)),
    ({"kind": "same_subnet", "tenant": 5}, ("same_subnet",)),
    ({"kind": "tenant", "tenant": "acme", "regions": 5}, ("tenant", "acme")),
    ({"kind": "tenants", "tenants": ["", "acme"]}, ("tenants", ["acme"])),
    ({"kind": "region", "region": "eu"}, ("region", "eu")),
    ({"kind": "regions", "regions": ("eu", "", "us")}, ("regions", ["eu", "us"])),
])
def test_scopes(scope, expected):
    assert T.scope_filter(scope) == expected


def unset(kind):
    return (f"scope filter {{'kind': '{kind}'}} requires a non-empty '{kind}'; "
            "refusing to widen the query to the whole mesh")


@pytest.mark.parametrize("scope,exc,text", [
    ({"kind": "Any"}, ValueError, 'unknown scope filter kind "Any"; expected one of: any, global_only, same_subnet, '
                                  "tenant, tenants, region, regions"),
    ({"kind": "tenant"}, ValueError, unset("tenant")),
    ({"kind": "tenant", "tenant": ""}, ValueError, unset("tenant")),
    ({"kind": "tenant", "tenant": None}, ValueError, unset("tenant")),
    ({"kind": "region", "tenant": "acme"}, ValueError, unset("region")),
    ({"kind": "regions", "regions": [""]}, ValueError, unset("regions")),
    ({"kind": "tenants", "tenants": []}, ValueError, unset("tenants")),
    ({"kind": "region", "region": 5}, TypeError, None),
    ({"kind": "tenants", "tenants": "acme"}, TypeError, None),
    ({"kind": 1}, TypeError, None),
])
def test_scope_faults(scope, exc, text):
    with pytest.raises(exc) as info:
        T.scope_filter(scope)
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value) == text
