"""Channels of AsyncZavZura: awaitable membership requests and publish
between real nodes on loopback, their checks at the call, the publisher's
refusals on await, and a request abandoned by its caller."""

import asyncio

import pytest

from zav._zav import ChannelAuthError, ChannelError
from test_async_zura import T, eventually, link, linked, meshes, poll_until, run  # noqa: F401 (fixtures)

NOTHING = {"attempted": 0, "delivered": 0, "errors": []}
ONE = {"attempted": 1, "delivered": 1, "errors": []}
UNAUTHORIZED = "channel: unauthorized"
DENIED = "channel: connection error: channel: publish denied by channel ACL"
# One packet each; a few of them take a publication stream's whole window.
PAYLOAD = 8000
# Raised, not yet listed in the module: matched by name.
TOKEN_ERROR = "TokenError"


def raised_as(err, exc):
    if isinstance(exc, str):
        assert type(err).__name__ == exc and type(err).__module__ == "_zav"
    else:
        assert type(err) is exc


async def refused(awaitable, exc):
    with pytest.raises(exc) as info:
        await awaitable
    assert type(info.value) is exc
    return str(info.value)


def test_subscribe_publish_and_unsubscribe(linked):
    pub, sub = linked
    pub.sync.register_channel("news")
    pub.sync.register_channel("open")

    async def main():
        assert await sub.aio.subscribe_channel(pub.aio.node_id, "news") is None
        # An open channel reads no token: the binding checks only its length.
        assert await sub.aio.subscribe_channel(pub.aio.node_id, "open", token=bytes(169)) is None
        report = await pub.aio.publish("news", b"hello")
        assert list(report) == ["attempted", "delivered", "errors"]
        assert report == ONE
        assert await pub.aio.publish("open", b"", reliability="reliable", on_failure="fail_fast",
                                     max_inflight=0) == ONE
        got = await poll_until(sub.aio, 2)
        # Unsubscribing is acknowledged whether or not this node was a member.
        for channel in ("news", "news", "never/joined"):
            assert await sub.aio.unsubscribe_channel(pub.aio.node_id, channel) is None
        return got, await pub.aio.publish("news", b"gone")

    got, after = run(main())
    assert sorted(e.raw for e in got) == ["", "hello"]
    assert after == NOTHING


def test_the_publishers_refusals_raise_on_await(linked):
    pub, sub = linked
    pub.sync.register_channel("sealed", require_token=True)

    async def main():
        texts = [await refused(sub.aio.subscribe_channel(pub.aio.node_id, "no/such"), ChannelError),
                 await refused(sub.aio.subscribe_channel(pub.aio.node_id, "sealed"), ChannelAuthError),
                 await refused(pub.aio.publish("sealed", b"x"), ChannelError)]
        try:
            await sub.aio.subscribe_channel(pub.aio.node_id, "sealed")
        except ChannelError as e:  # the subclass is caught as a channel error
            texts.append(str(e))
        return texts

    assert run(main()) == ["channel: unknown channel", UNAUTHORIZED, DENIED, UNAUTHORIZED]


def test_no_session_with_the_publisher(meshes):
    (n,) = meshes()

    async def main():
        return (await refused(n.aio.subscribe_channel(0xAB, "news"), ChannelError),
                await refused(n.aio.unsubscribe_channel(0xAB, "news"), ChannelError),
                await n.aio.publish("news", b"nobody listens"))

    sub, unsub, report = run(main())
    assert sub == unsub == "channel: connection error: no session to publisher 0xab"
    assert report == NOTHING


PUBLISH_REFUSED = [
    # (args, kwargs, exception, message)
    (("", b"x"), {"reliability": "bogus"}, ChannelError, "channel: invalid name: channel name is empty"),
    (("News", b"x"), {}, ChannelError,
     "channel: invalid name: invalid channel name format: uppercase character 'N' not allowed "
     "\u2014 channel names are lowercase only"),
    (("n", b"x"), {"reliability": "Reliable"}, ChannelError, 'channel: invalid reliability "Reliable"'),
    (("n", b"x"), {"on_failure": "all"}, ChannelError, 'channel: invalid on_failure "all"'),
    (("n", bytearray(b"x")), {}, TypeError, None),
    (("n", "x"), {}, TypeError, None),
    (("n", b"x"), {"max_inflight": -1}, OverflowError, None),
    (("n", b"x"), {"max_inflight": 2**32}, OverflowError, None),
    (("n", b"x", "reliable"), {}, TypeError, None),
    (("n",), {}, TypeError, None),
]


@pytest.mark.parametrize("args, kwargs, exc, message", PUBLISH_REFUSED)
def test_publish_refuses_bad_arguments_at_the_call(meshes, args, kwargs, exc, message):
    (n,) = meshes()

    async def main():
        with pytest.raises(exc) as info:
            n.aio.publish(*args, **kwargs)
        return info.value

    err = run(main())
    assert type(err) is exc
    if message is not None:
        assert str(err) == message


MEMBERSHIP_REFUSED = [
    # (method, args, exception, message)
    ("subscribe_channel", (1, "n", bytes(168)), TOKEN_ERROR, "token: invalid_format"),
    ("subscribe_channel", (1, "n", bytes(170)), TOKEN_ERROR, "token: invalid_format"),
    ("subscribe_channel", (1, "", bytes(168)), ChannelError, "channel: invalid name: channel name is empty"),
    ("subscribe_channel", (1, "n", bytearray(169)), TypeError, None),
    ("subscribe_channel", (-1, "n"), OverflowError, None),
    ("subscribe_channel", (1, b"n"), TypeError, None),
    ("unsubscribe_channel", (1, "a//b"), ChannelError,
     "channel: invalid name: invalid channel name format: must not contain '//'"),
    ("unsubscribe_channel", (1, "n", None), TypeError, None),
]


@pytest.mark.parametrize("method, args, exc, message", MEMBERSHIP_REFUSED)
def test_membership_requests_refuse_bad_arguments_at_the_call(linked, method, args, exc, message):
    pub, sub = linked
    args = (pub.aio.node_id if args[0] == 1 else args[0],) + args[1:]

    async def main():
        with pytest.raises(Exception) as info:
            getattr(sub.aio, method)(*args)
        assert T.membership_waiters(sub.aio) == 0
        return info.value

    err = run(main())
    raised_as(err, exc)
    if message is not None:
        assert str(err) == message


@pytest.fixture
def silent(meshes):
    """A subscriber, started, connected to a publisher that never starts and
    so never answers."""
    pub, sub = meshes(2)
    run(link(sub, pub))
    sub.aio.start()
    return pub, sub


def test_an_abandoned_membership_request_leaves_nothing_waiting(silent):
    pub, sub = silent

    async def main():
        fut = sub.aio.subscribe_channel(pub.aio.node_id, "quiet")
        await eventually(lambda: T.membership_waiters(sub.aio) == 1, "the request to wait for its Ack")
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(fut, 0.05)
        await eventually(lambda: T.membership_waiters(sub.aio) == 0, "the waiter to be withdrawn")
        return fut

    fut = run(main())
    assert fut.cancelled()


def test_an_unanswered_membership_request_times_out(silent):
    pub, sub = silent

    async def main():
        return await refused(sub.aio.subscribe_channel(pub.aio.node_id, "quiet"), ChannelError)

    assert run(main()) == "channel: connection error: membership ack timeout (5s) for channel quiet"
    assert T.membership_waiters(sub.aio) == 0


def test_a_publish_that_reaches_nobody(meshes):
    pub, sub = meshes(2)
    run(link(sub, pub))
    pub.aio.start()
    sub.aio.start()
    pub.sync.register_channel("gone")

    async def main():
        await sub.aio.subscribe_channel(pub.aio.node_id, "gone")
        await sub.aio.shutdown()  # the publisher keeps the session; no credit comes back
        for _ in range(20):
            collected = await pub.aio.publish("gone", b"d" * PAYLOAD, on_failure="collect")
            if collected["attempted"] and not collected["delivered"]:
                break
        else:
            pytest.fail("the subscriber's window never ran out")
        [error] = collected["errors"]
        failed = await refused(pub.aio.publish("gone", b"d" * PAYLOAD), ChannelError)
        return collected, error, failed

    collected, error, failed = run(main())
    assert collected == {"attempted": 1, "delivered": 0, "errors": [error]}
    assert error["node_id"] == sub.aio.node_id
    assert failed == (f"channel: connection error: all 1 peers failed (first: {sub.aio.node_id:#x}: "
                      f"{error['message']})")
