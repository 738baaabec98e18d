"""Argument conversion at the module's edge, seen through the private test
hooks: each failure keeps its own exception and gains the note naming the
argument."""

import asyncio

import pytest

from zav import _zav

T = _zav._testing


class Index:
    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


class BytesSub(bytes):
    pass


# (call, exception, message, argument). Each call fails before anything starts,
# so no running loop is needed to see it.
REFUSED = [
    (lambda: T.sleep_then(-1, b""), OverflowError, "can't convert negative int to unsigned", "ms"),
    (lambda: T.sleep_then(2**32, b""), OverflowError, "out of range integral type conversion attempted", "ms"),
    (lambda: T.fail_after(2**64, "m"), OverflowError, "int too big to convert", "ms"),
    (lambda: T.sleep_then(1.0, b""), TypeError, "'float' object cannot be interpreted as an integer", "ms"),
    (lambda: T.sleep_then("5", b""), TypeError, "'str' object cannot be interpreted as an integer", "ms"),
    (lambda: T.sleep_then(None, b""), TypeError, "'NoneType' object cannot be interpreted as an integer", "ms"),
    (lambda: T.sleep_then(1, bytearray(b"x")), TypeError, "'bytearray' object is not an instance of 'bytes'", "value"),
    (lambda: T.sleep_then(1, memoryview(b"x")), TypeError, "'memoryview' object is not an instance of 'bytes'", "value"),
    (lambda: T.sleep_then(1, "x"), TypeError, "'str' object is not an instance of 'bytes'", "value"),
    (lambda: T.sleep_then(1, b"", 7), TypeError, "'int' object is not an instance of 'Probe'", "probe"),
    (lambda: T.fail_after(1, None), TypeError, "'None' is not an instance of 'str'", "message"),
    (lambda: T.fail_after(1, b"m"), TypeError, "'bytes' object is not an instance of 'str'", "message"),
    # The first argument that fails is the one reported.
    (lambda: T.sleep_then(-1, "x"), OverflowError, "can't convert negative int to unsigned", "ms"),
]


@pytest.mark.parametrize("call, exc, message, argument", REFUSED)
def test_refused_arguments_raise_their_own_error_with_the_note(call, exc, message, argument):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{argument}'"]


def test_unencodable_text_keeps_the_codec_error():
    with pytest.raises(UnicodeEncodeError) as info:
        T.fail_after(1, "\ud800")
    assert info.value.__notes__ == ["while processing 'message'"]


def test_binding_errors_are_the_hosts_own_without_a_note():
    for call in (lambda: T.sleep_then(1), lambda: T.sleep_then(1, b"", None, 4), lambda: T.sleep_then(1, b"", nope=1)):
        with pytest.raises(TypeError) as info:
            call()
        assert not getattr(info.value, "__notes__", None)


def test_accepted_forms():
    async def main():
        results = []
        for ms, value in [(True, b"a"), (Index(1), b"b"), (0, BytesSub(b"c")), (2**32 - 1 - (2**32 - 1), b"")]:
            results.append(await asyncio.wait_for(T.sleep_then(ms, value), 10))
        return results

    results = asyncio.run(main())
    assert results == [b"a", b"b", b"c", b""]
    assert all(type(r) is bytes for r in results)
