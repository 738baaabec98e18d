"""The tool catalogue of ZavZura between real nodes on loopback: the
catalogue text, and the watch on it through AsyncToolWatchIter with its
three ways of being closed."""

import asyncio
import gc
import json

import pytest

from zav import _zav
from zav._zav import AsyncToolWatchIter, ZavZura
from test_zura import PSK, SHUT, started_pair, wait_for

announce = _zav._testing.announce_tools

DESCRIPTOR_KEYS = ["tool_id", "name", "version", "description", "input_schema", "output_schema", "requires",
                   "estimated_time_ms", "stateless", "streaming", "tags", "pricing_terms", "node_count"]

FULL = {"tool_id": "search", "name": "Search", "version": "1.0.0", "description": "Finds caf\u00e9s \u2713",
        "input_schema": '{"type":"object"}', "output_schema": '{"type":"array"}', "requires": ["net", "gpu"],
        "estimated_time_ms": 250, "stateless": False, "streaming": True, "tags": ["web", "lookup"],
        "pricing_terms": '{"per_call":"0.01"}'}


def bare(tool_id, version="1.0.0"):
    return {"tool_id": tool_id, "version": version}


def bare_text(tool_id, version="1.0.0", node_count=1):
    """The catalogue object of a tool with nothing but its id and version."""
    return (f'{{"tool_id":"{tool_id}","name":"{tool_id}","version":"{version}","description":null,'
            f'"input_schema":null,"output_schema":null,"requires":[],"estimated_time_ms":0,"stateless":true,'
            f'"streaming":false,"tags":[],"node_count":{node_count}}}')


def change_text(kind, tool_id, node_count=1, prev=None):
    """A change as the iterator yields it: every key in ascending order."""
    descriptor = (f'{{"description":null,"estimated_time_ms":0,"input_schema":null,"name":"{tool_id}",'
                  f'"node_count":{node_count},"output_schema":null,"requires":[],"stateless":true,'
                  f'"streaming":false,"tags":[],"tool_id":"{tool_id}","version":"1.0.0"}}')
    middle = "" if prev is None else f',"prev_node_count":{prev}'
    return f'{{"descriptor":{descriptor}{middle},"type":"{kind}"}}'


def rows(mesh):
    return {(r["tool_id"], r["version"]): r for r in json.loads(mesh.list_tools())}


@pytest.fixture
def duo():
    with started_pair() as (a, b, _):
        yield a, b


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 30))


# ---- list_tools ----

def test_an_empty_catalogue_and_a_shut_down_node():
    m = ZavZura("127.0.0.1:0", PSK)
    assert m.list_tools() == "[]"
    announce(m, {"tags": ["gpu"]})  # capabilities without tools
    assert m.list_tools() == "[]"
    m.shutdown()
    for call in (m.list_tools, m.watch_tools, lambda: m.watch_tools(5)):
        with pytest.raises(RuntimeError, match=f"^{SHUT}$"):
            call()
    with pytest.raises(TypeError):
        m.watch_tools("5")  # the argument is converted first


def test_the_catalogue_counts_publishing_nodes_and_sorts_by_bytes(duo):
    a, b = duo
    announce(a, tools=[FULL])
    announce(b, tools=[FULL, bare("conv", "1.9.0"), bare("conv", "1.10.0"), bare("Zeta")])
    assert wait_for(lambda: len(rows(a)) == 4 and rows(a)[("search", "1.0.0")]["node_count"] == 2)
    text = a.list_tools()
    listed = json.loads(text)
    assert [(r["tool_id"], r["version"]) for r in listed] == [
        ("Zeta", "1.0.0"), ("conv", "1.10.0"), ("conv", "1.9.0"), ("search", "1.0.0")]
    assert text == "[" + ",".join([bare_text("Zeta"), bare_text("conv", "1.10.0"), bare_text("conv", "1.9.0"),
                                   json.dumps(listed[3], ensure_ascii=False, separators=(",", ":"))]) + "]"
    search = listed[3]
    assert list(search) == DESCRIPTOR_KEYS
    assert search == dict(FULL, node_count=2)
    assert json.loads(search["input_schema"]) == {"type": "object"}  # a JSON text inside the JSON
    assert "caf\u00e9s \u2713" in text  # written as UTF-8, not escaped
    # b's own fold lists a's copy as well.
    assert wait_for(lambda: rows(b).get(("search", "1.0.0"), {}).get("node_count") == 2)


# ---- watch_tools ----

async def next_change(it):
    return await asyncio.wait_for(it.__anext__(), 15)


def test_the_watch_reports_additions_count_changes_and_removals_but_not_what_was_there(duo):
    a, b = duo
    announce(b, tools=[bare("old")])
    assert wait_for(lambda: ("old", "1.0.0") in rows(a))

    async def main():
        it = a.watch_tools()
        assert type(it) is AsyncToolWatchIter and it.__aiter__() is it
        announce(b, tools=[bare("old"), bare("new")])
        assert await next_change(it) == change_text("added", "new")
        announce(a, tools=[bare("new")])  # a second node publishing it
        assert await next_change(it) == change_text("node_count_changed", "new", node_count=2, prev=1)
        announce(b, tools=[bare("new")])
        assert await next_change(it) == change_text("removed", "old")
        it.close()

    run(main())


@pytest.mark.parametrize("interval_ms", [None, 0, 40])
def test_the_interval_adds_rechecks_without_reporting_anything_new(duo, interval_ms):
    a, b = duo

    async def main():
        it = a.watch_tools(interval_ms=interval_ms)
        announce(b, tools=[bare("t1")])
        assert await next_change(it) == change_text("added", "t1")
        announce(b, {"tags": ["gpu"]})  # a fold change that changes no tool
        announce(b, tools=[bare("t1"), bare("t2")])
        assert await next_change(it) == change_text("added", "t2")
        await it.aclose()

    run(main())


@pytest.mark.parametrize("value,kind", [(-1, OverflowError), (2**64, OverflowError), (1.5, TypeError),
                                        ("10", TypeError)])
def test_the_interval_is_converted_as_an_unsigned_integer(value, kind):
    with ZavZura("127.0.0.1:0", PSK) as m:
        with pytest.raises(kind) as info:
            m.watch_tools(value)
        assert info.value.__notes__ == ["while processing 'interval_ms'"]
        m.watch_tools(2**64 - 1).close()


def test_close_during_anext_ends_that_and_every_later_one(duo):
    a, _ = duo

    async def main():
        it = a.watch_tools()
        waiting = it.__anext__()
        await asyncio.sleep(0.05)  # let it reach its wait; it ends alike if not
        assert it.close() is None
        with pytest.raises(StopAsyncIteration):
            await asyncio.wait_for(waiting, 15)
        with pytest.raises(StopAsyncIteration):
            await it.__anext__()
        assert it.close() is None
        assert await it.aclose() is None

    run(main())


def test_an_async_for_loop_ends_normally_on_aclose(duo):
    a, b = duo

    async def main():
        it = a.watch_tools()
        seen = []

        async def consume():
            async for change in it:
                seen.append(json.loads(change)["descriptor"]["tool_id"])
                if len(seen) == 1:
                    got_one.set()

        got_one = asyncio.Event()
        loop_task = asyncio.ensure_future(consume())
        announce(b, tools=[bare("first")])
        await asyncio.wait_for(got_one.wait(), 15)
        await it.aclose()
        await asyncio.wait_for(loop_task, 15)  # no exception out of the loop
        return seen

    assert run(main()) == ["first"]


def test_a_wait_for_time_out_closes_the_iterator_for_good(duo):
    a, b = duo

    async def main():
        it = a.watch_tools()
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(it.__anext__(), 0.05)  # nothing changes meanwhile
        announce(b, tools=[bare("late")])
        assert wait_for(lambda: ("late", "1.0.0") in rows(a))
        with pytest.raises(StopAsyncIteration):
            await asyncio.wait_for(it.__anext__(), 15)  # the change is not delivered any more

    run(main())


def test_concurrent_anexts_take_one_change_each(duo):
    a, b = duo

    async def main():
        it = a.watch_tools()
        first, second = it.__anext__(), it.__anext__()
        announce(b, tools=[bare("p1"), bare("p2")])
        got = await asyncio.wait_for(asyncio.gather(first, second), 15)
        it.close()
        return sorted(json.loads(g)["descriptor"]["tool_id"] for g in got)

    assert run(main()) == ["p1", "p2"]


def test_the_watch_ends_when_the_mesh_and_its_runtime_go():
    m = ZavZura("127.0.0.1:0", PSK)
    it = m.watch_tools()
    m.shutdown()  # a running watch outlives shutdown
    del m
    gc.collect()

    async def main():
        with pytest.raises(StopAsyncIteration):
            await asyncio.wait_for(it.__anext__(), 15)

    run(main())


def test_the_awaitables_need_a_running_loop_and_the_class_no_constructor():
    with ZavZura("127.0.0.1:0", PSK) as m:
        it = m.watch_tools()
        with pytest.raises(RuntimeError, match="no running event loop"):
            it.__anext__()
        with pytest.raises(RuntimeError, match="no running event loop"):
            it.aclose()

        async def after():
            with pytest.raises(StopAsyncIteration):  # aclose closed it all the same
                await it.__anext__()

        run(after())
    with pytest.raises(TypeError):
        AsyncToolWatchIter()
