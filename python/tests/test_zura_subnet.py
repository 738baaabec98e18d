"""The subnet arguments of ZavZura: shapes, the order of their checks and
the exceptions they raise."""

import pytest

from zav._zav import ZavZura

PSK = "5a" * 32
AUTH = "11" * 32
ROOT = "22" * 32


def build(**kwargs):
    return ZavZura("127.0.0.1:0", PSK, **kwargs)


def authority(**over):
    entry = {"authority_hex": AUTH, "root_hexes": [ROOT], "maximum_grant_lifetime_secs": 3600}
    entry.update(over)
    return entry


def export(name="svc", access="same_org", levels=(1, 2), **over):
    entry = {"name": name, "access": access,
             "binding": {"subnet": {"authority_hex": AUTH, "path": {"levels": list(levels)}}, "topology_epoch": 7}}
    entry.update(over)
    return entry


def rule(**over):
    r = {"tag_prefix": "hardware.gpu", "level": 1}
    r.update(over)
    return r


IDENTITY = "IdentityError"
PROVISION = "SubnetProvisionError"

FAULTS = [
    # (arguments, exception type name, text)
    (dict(subnet=[]), IDENTITY, "identity: subnet: levels must have at least one entry"),
    (dict(subnet=[1, 2, 3, 4, 5]), IDENTITY, "identity: subnet: levels must have at most 4 entries, got 5"),
    (dict(subnet=[1, 256]), IDENTITY, "identity: subnet: level 1 value 256 exceeds u8 range"),
    (dict(subnet_policy={"rules": {}}), "TypeError", "subnet: 'rules' must be a list"),
    (dict(subnet_policy={"rules": ["x"]}), "TypeError", "subnet: each rule must be a dict"),
    (dict(subnet_policy={"rules": [{"level": 1}]}), IDENTITY, "identity: subnet: rule missing 'tag_prefix'"),
    (dict(subnet_policy={"rules": [{"tag_prefix": "t"}]}), IDENTITY, "identity: subnet: rule missing 'level'"),
    (dict(subnet_policy={"rules": [rule(level=4)]}), IDENTITY, "identity: subnet: rule level must be 0..=3, got 4"),
    (dict(subnet_policy={"rules": [rule(level=300)]}), IDENTITY,
     "identity: subnet: rule level value 300 exceeds u8 range"),
    (dict(subnet_policy={"rules": [rule(values=[])]}), "TypeError", "subnet: rule 'values' must be a dict"),
    (dict(subnet_policy={"rules": [rule(values={"gpu": 0})]}), IDENTITY,
     'identity: subnet: rule value for "gpu" must be in 1..=255 (0 is reserved)'),
    (dict(subnet_policy={"rules": [rule(values={"gpu": 300})]}), IDENTITY,
     "identity: subnet: rule value for gpu value 300 exceeds u8 range"),
    # a rule's level is judged before its values, and each rule before the next
    (dict(subnet_policy={"rules": [rule(level=9, values={"gpu": 0})]}), IDENTITY,
     "identity: subnet: rule level must be 0..=3, got 9"),
    (dict(subnet_policy={"rules": [rule(values={"a": 0}), {"level": 1}]}), IDENTITY,
     'identity: subnet: rule value for "a" must be in 1..=255 (0 is reserved)'),
    (dict(subnet_authorities=[{"root_hexes": [ROOT]}]), "KeyError", "missing 'authority_hex'"),
    (dict(subnet_authorities=[{"authority_hex": AUTH}]), "KeyError", "missing 'root_hexes'"),
    (dict(subnet_authorities=[authority(maximum_grant_lifetime_secs=None) | {}]), "TypeError", None),
    (dict(subnet_authorities=[{"authority_hex": AUTH, "root_hexes": [ROOT]}]), "KeyError",
     "missing 'maximum_grant_lifetime_secs'"),
    (dict(subnet_authorities=[authority(root_hexes=ROOT)]), "TypeError", None),  # a str is not a list
    (dict(subnet_authorities=[authority(authority_hex="1" * 63)]), PROVISION, "subnet:invalid_id_hex"),
    (dict(subnet_authorities=[authority(root_hexes=["zz" * 32])]), PROVISION, "subnet:invalid_id_hex"),
    (dict(subnet_authorities=[authority(authority_hex="ab" * 32), authority(authority_hex="AB" * 32)]), PROVISION,
     "subnet:duplicate_authority"),
    (dict(subnet_authorities=[authority(root_hexes=[])]), PROVISION, "subnet:empty_authority_roots"),
    (dict(subnet_authorities=[authority(root_hexes=[ROOT, ROOT])]), PROVISION, "subnet:duplicate_authority_root"),
    (dict(subnet_authorities=[authority(maximum_grant_lifetime_secs=0)]), PROVISION, "subnet:zero_grant_lifetime"),
    # every entry's keys decode before the list is judged as a whole
    (dict(subnet_authorities=[authority(root_hexes=[]), authority(authority_hex="1" * 63)]), PROVISION,
     "subnet:invalid_id_hex"),
    (dict(subnet_authorities=[authority(root_hexes=[]), {}]), "KeyError", "missing 'authority_hex'"),
    (dict(subnet_attachment=[300, 1, 1, 1, 1]), PROVISION, "subnet:invalid_path_level"),
    (dict(subnet_attachment=[1] * 5), PROVISION, "subnet:path_too_deep"),
    (dict(subnet_control_channel=""), "ValueError", None),
    (dict(subnet_exports=[{}]), "KeyError", "export missing 'name'"),
    (dict(subnet_exports=[{"name": "a"}]), "KeyError", "export missing 'access'"),
    (dict(subnet_exports=[{"name": "a", "access": "granted"}]), "KeyError", "export missing 'binding'"),
    (dict(subnet_exports=[export(binding=[])]), "TypeError", None),
    (dict(subnet_exports=[export(binding={"topology_epoch": 1})]), "KeyError", "binding missing 'subnet'"),
    (dict(subnet_exports=[export(binding={"subnet": {}})]), "KeyError", "binding missing 'topology_epoch'"),
    (dict(subnet_exports=[export(binding={"subnet": {}, "topology_epoch": 1})]), "KeyError",
     "subnet ref missing 'authority_hex'"),
    (dict(subnet_exports=[export(binding={"subnet": {"authority_hex": AUTH}, "topology_epoch": 1})]), "KeyError",
     "subnet ref missing 'path'"),
    (dict(subnet_exports=[export(binding={"subnet": {"authority_hex": AUTH, "path": {}}, "topology_epoch": 1})]),
     "KeyError", "subnet path missing 'levels'"),
    (dict(subnet_exports=[export(levels=[300, 1, 1, 1, 1], access="nope")]), PROVISION, "subnet:invalid_path_level"),
    (dict(subnet_exports=[export(access="same-org")]), PROVISION, "subnet:invalid_access"),
    (dict(subnet_exports=[export(levels=[1] * 5)]), PROVISION, "subnet:path_too_deep"),
    (dict(subnet_exports=[export(name="")]), PROVISION, "subnet:empty_export_name"),
    (dict(subnet_exports=[export(), export(access="granted")]), PROVISION, "subnet:duplicate_export_name"),
    # names are judged only once every export has converted
    (dict(subnet_exports=[export(), export(), {}]), "KeyError", "export missing 'name'"),
    # whatever their order in the call, policy before authorities before the rest
    (dict(subnet_exports=[{}], subnet_attachment=[1] * 5, subnet_authorities=[{}],
          subnet_policy={"rules": {}}), "TypeError", "subnet: 'rules' must be a list"),
    (dict(subnet_exports=[{}], subnet_control_channel="", subnet_attachment=[1] * 5,
          subnet_authorities=[authority(root_hexes=[])]), PROVISION, "subnet:empty_authority_roots"),
    (dict(subnet_exports=[{}], subnet_control_channel="", subnet_attachment=[1] * 5), PROVISION,
     "subnet:path_too_deep"),
    (dict(subnet_exports=[{}], subnet_control_channel=""), "ValueError", None),
]


@pytest.mark.parametrize("kwargs,kind,text", FAULTS)
def test_subnet_faults(kwargs, kind, text):
    with pytest.raises(Exception) as info:
        build(**kwargs)
    assert type(info.value).__name__ == kind
    if kind == "KeyError":
        assert info.value.args == (text,)
    elif kind == "ValueError" and text is None:
        assert str(info.value).startswith("invalid subnet_control_channel: ")
    elif text is not None:
        assert str(info.value) == text
    if kind == PROVISION:
        assert info.value.kind == text.removeprefix("subnet:")


@pytest.mark.parametrize("kwargs", [
    dict(subnet=(3, 7)),
    dict(subnet=[0]),
    dict(subnet_policy={}),
    dict(subnet_policy={"rules": None}),
    dict(subnet_policy={"rules": [rule(values={"nvidia": 1, "amd": 255}), rule(tag_prefix="region", level=0)]}),
    dict(subnet_attachment=[]),
    dict(subnet_authorities=[authority(), authority(authority_hex="33" * 32, root_hexes=("44" * 32, "55" * 32))]),
    dict(subnet_control_channel="zav.subnet.control"),
    dict(subnet_exports=[export(), export(name="other", access="sameOrg"), export(name="g", access="granted",
                                                                                 levels=[])]),
    dict(subnet_exports=[export(extra="ignored")]),
])
def test_valid_subnet_arguments_build_a_node(kwargs):
    with build(**kwargs) as mesh:
        assert mesh.peer_count() == 0
