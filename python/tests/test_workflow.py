"""Workflows from Python: status transitions, lineage, shard groups, the
trigger engine and snapshots, over real logs."""

import gc
import threading

import pytest

from zav import _zav
from zav._zav import MirvanError, Pelox, ShardGroup, TriggerEngine, WorkflowAdapter

BOUND = 20.0


def open_wf(pelox=None):
    return WorkflowAdapter.open(pelox or Pelox(), 7)


def state(wf, i):
    s = wf.get(i)
    return None if s is None else (s.step, s.status, s.attempts)


@pytest.mark.parametrize("steps,want", [
    ([("submit",)], (0, "submitted", 0)),
    ([("submit",), ("start",)], (0, "running", 0)),
    ([("submit",), ("wait",)], (0, "waiting", 0)),
    ([("submit",), ("block",)], (0, "blocked", 0)),
    ([("submit",), ("complete",), ("start",)], (0, "done", 0)),  # a terminal task is never moved
    ([("submit",), ("fail",), ("transition", "running")], (0, "failed", 0)),
    ([("submit",), ("transition", "done")], (0, "done", 0)),
    ([("submit",), ("complete",), ("retry",)], (0, "done", 0)),
    ([], None),
])
def test_status_transitions(steps, want):
    wf = open_wf()
    seq = None
    for name, *args in steps:
        seq = getattr(wf, name)(1, *args)
    if seq is not None:
        wf.wait_for_seq(seq)
    assert state(wf, 1) == want


def test_unknown_status_names_append_nothing():
    wf = open_wf()
    wf.wait_for_seq(wf.submit(1))
    before = wf.snapshot()
    for bad, shown in (("Done", '"Done"'), (" done", '" done"'), ("complete", '"complete"'), ('a"\n', '"a\\"\\n"')):
        with pytest.raises(MirvanError) as e:
            wf.transition(1, bad)
        assert str(e.value) == "unknown task status " + shown
    assert wf.snapshot() == before


def test_links_subtree_counts_cancel_and_snapshot():
    p = Pelox()
    wf = open_wf(p)
    for i in range(1, 6):
        wf.submit(i)
    wf.link(1, 2)
    wf.link(1, 3)
    wf.link(3, 4)
    wf.start(2)
    wf.complete(3)
    wf.request_cancel(5)
    wf.wait_for_seq(wf.fail(4))
    assert wf.subtree(1) == [1, 2, 3, 4] and wf.subtree(9) == [9]
    assert wf.is_cancel_requested(5) and not wf.is_cancel_requested(1)
    c = wf.status_counts()
    assert (c.submitted, c.running, c.waiting, c.blocked, c.done, c.failed) == (2, 1, 0, 0, 1, 1)
    data, last = wf.snapshot()
    again = WorkflowAdapter.open_from_snapshot(p, 7, data, last)
    assert [state(again, i) for i in range(1, 7)] == [state(wf, i) for i in range(1, 7)]
    assert again.subtree(1) == wf.subtree(1) and again.is_cancel_requested(5)
    wf.wait_for_seq(wf.delete(1))
    assert [state(wf, i) for i in (1, 2, 3, 4)] == [None] * 4
    with pytest.raises(MirvanError, match="snapshot last_seq at u64::MAX; cannot resume$"):
        WorkflowAdapter.open_from_snapshot(p, 7, data, 2**64 - 1)
    with pytest.raises(MirvanError, match="^WorkflowAdapter open_from_snapshot failed: "):
        WorkflowAdapter.open_from_snapshot(p, 7, b"\x01")
    with pytest.raises(MirvanError, match="^WorkflowAdapter open failed: pelox: "):
        WorkflowAdapter.open(Pelox(), 7, persistent=True)


def test_fan_out_and_try_join():
    wf = open_wf()
    assert wf.fan_out(ShardGroup([], 7)) == 0
    j = wf.try_join(ShardGroup([], 7))
    assert j.kind == "submitted" and j.seq is not None and j.failed is None
    wf.wait_for_seq(j.seq)
    assert wf.try_join(ShardGroup([], 7)).kind == "already_submitted"
    with pytest.raises(TypeError):
        ShardGroup("123", 1)
    group = ShardGroup((1, 2), 3)
    wf.wait_for_seq(wf.fan_out(group))
    j = wf.try_join(group)
    assert (j.kind, j.seq, j.failed) == ("pending", None, None)
    wf.complete(1)
    wf.wait_for_seq(wf.fail(2))
    j = wf.try_join(group)
    assert (j.kind, j.seq, j.failed) == ("failed", None, [2])
    ok = ShardGroup([1, 1], 4)
    j = wf.try_join(ok)
    assert j.kind == "submitted"
    wf.wait_for_seq(j.seq)
    assert wf.try_join(ok).kind == "already_submitted"


def actions(fired):
    return [(a.kind, a.id) for a in fired]


def test_triggers():
    wf = open_wf()
    eng = TriggerEngine(wf)
    eng.arm_after_task(1, "submit", 10)
    eng.arm_after_terminal(1, "start", 11)
    eng.arm_if_result(2, "k", "v", "submit", 12)
    eng.arm_if_result(3, "k", "v", "submit", 13)
    eng.arm_at_tick(5, "start", 14)
    eng.arm_at_tick(3, "submit", 15)
    assert eng.armed_count() == 6
    for bad in ("Submit", " start", "run"):
        with pytest.raises(MirvanError, match=f'^unknown action kind "{bad}"$'):
            eng.arm_after_task(1, bad, 1)
    assert eng.armed_count() == 6
    with pytest.raises(TypeError):
        TriggerEngine(object())
    for i in (1, 2, 3):
        wf.submit(i)
    assert actions(eng.on_task_change(1)) == []
    wf.fail(1)
    wf.complete(2)
    wf.wait_for_seq(wf.complete(3))
    eng.record_result(3, "k", "v")
    assert actions(eng.on_task_change(1)) == [("start", 11)]  # AfterTask on a failed task is dropped
    assert actions(eng.on_task_change(2)) == []  # done with no result: dropped for good
    eng.record_result(2, "k", "v")
    assert actions(eng.on_task_change(2)) == []
    assert actions(eng.on_task_change(3)) == [("submit", 13)]
    assert actions(eng.on_tick(2)) == []
    assert actions(eng.on_tick(10)) == [("submit", 15), ("start", 14)]
    assert eng.armed_count() == 0


def test_engines_and_handles_do_not_keep_folds_alive():
    p = Pelox()
    gc.collect()
    before = _zav._testing.live_fold_tasks()
    for _ in range(200):
        wf = WorkflowAdapter.open(p, 1)
        eng = TriggerEngine(wf)
        del wf
        eng.armed_count()
        del eng
    for _ in range(int(BOUND / 0.01)):
        if _zav._testing.live_fold_tasks() <= before:
            break
        threading.Event().wait(0.01)
    assert _zav._testing.live_fold_tasks() <= before
