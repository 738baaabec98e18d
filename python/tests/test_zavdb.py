"""The database bundle from Python: which models each open makes, the bundle
bytes against an independent decoder, failed opens that leave no fold
behind, and a persistent bundle surviving a killed writer."""

import gc
import os
import subprocess
import sys
import threading

import pytest

from zav import _zav
from zav._zav import MemoriesAdapter, MirvanError, TasksAdapter, WriteToken, ZavDb, ZavDbError

BOUND = 20.0


def leb128(n):
    out = bytearray()
    while True:
        byte, n = n & 0x7F, n >> 7
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def decode_bundle(b):
    """Two entries, each absent (0) or (state bytes, optional last seq)."""
    pos = 0

    def take(n):
        nonlocal pos
        if pos + n > len(b):
            raise ValueError("short")
        pos += n
        return b[pos - n:pos]

    def varint():
        value = 0
        for shift in range(0, 70, 7):
            (byte,) = take(1)
            value |= (byte & 0x7F) << shift
            if byte < 0x80:
                return value
        raise ValueError("long varint")

    entries = []
    for _ in range(2):
        (tag,) = take(1)
        if tag == 0:
            entries.append(None)
            continue
        state = take(varint())
        (has_last,) = take(1)
        entries.append((state, varint() if has_last else None))
    return entries


def fill(db):
    seqs = []
    if db.tasks is not None:
        seqs.append((db.tasks, db.tasks.create(1, "t" * 200, 5)))  # a state longer than 127 bytes
    if db.memories is not None:
        seqs.append((db.memories, db.memories.store(2, "m", ["a"], "s", 6)))
    for adapter, seq in seqs:
        adapter.wait_for_token(WriteToken(9, seq), 10_000)


@pytest.mark.parametrize("tasks,memories", [(True, False), (False, True), (True, True)])
def test_the_flags_of_open_and_the_bundle_bytes(tasks, memories):
    db = ZavDb.open(origin_hash=9, with_tasks=tasks, with_memories=memories)
    assert repr(db) == f"ZavDb(tasks={str(tasks).lower()}, memories={str(memories).lower()})"
    assert isinstance(db.tasks, TasksAdapter) == tasks and isinstance(db.memories, MemoriesAdapter) == memories
    fill(db)
    bundle = db.snapshot()
    entries = decode_bundle(bundle)
    for entry, adapter in zip(entries, (db.tasks, db.memories)):
        assert entry == (None if adapter is None else adapter.snapshot())
    if tasks:
        assert len(entries[0][0]) > 127 and bundle[1:3] == leb128(len(entries[0][0]))
    # trailing bytes are ignored; each flag against each entry
    for t2 in (False, True):
        for m2 in (False, True):
            if not (t2 or m2):
                continue
            again = ZavDb.open_from_snapshot(bundle + b"\x07junk", origin_hash=9, with_tasks=t2, with_memories=m2)
            if t2:
                assert [x.id for x in again.tasks.list_tasks()] == ([1] if tasks else [])
            else:
                assert again.tasks is None
            if m2:
                assert [x.id for x in again.memories.list_memories()] == ([2] if memories else [])
            else:
                assert again.memories is None
            again.close()
            again.close()
    db.close()


def test_goldens_and_decoder_texts():
    empty = ZavDb.open(origin_hash=1, with_tasks=True)
    state, last = empty.tasks.snapshot()
    assert last is None
    assert empty.snapshot() == b"\x01" + leb128(len(state)) + state + b"\x00\x00"
    assert decode_bundle(b"\x00\x00") == [None, None]
    db = ZavDb.open_from_snapshot(b"\x00\x00", origin_hash=1, with_tasks=True)
    assert db.tasks.count() == 0 and db.memories is None
    prefix = "decode bundle: snapshot: "
    for bad, text in ((b"", "Hit the end of buffer, expected more data"),
                      (b"\x00", "Hit the end of buffer, expected more data"),
                      (b"\x01" + leb128(2**60) + b"abc", "Hit the end of buffer, expected more data"),
                      (b"\x02\x00", "Found an Option discriminant that wasn't 0 or 1"),
                      (b"\x01\x00\x05\x00", "Found an Option discriminant that wasn't 0 or 1"),
                      (b"\x01" + b"\xff" * 11, "Found a varint that didn't terminate. Is the usize too big for "
                                               "this platform?")):
        with pytest.raises(ZavDbError) as e:
            ZavDb.open_from_snapshot(bad, origin_hash=1, with_tasks=True)
        assert str(e.value) == prefix + text
    with pytest.raises(TypeError):
        ZavDb.open_from_snapshot(bytearray(b"\x00\x00"), origin_hash=1, with_tasks=True)
    with pytest.raises(MirvanError, match="snapshot last_seq at u64::MAX; cannot resume$"):
        ZavDb.open_from_snapshot(b"\x01" + leb128(len(state)) + state + b"\x01" + leb128(2**64 - 1) + b"\x00",
                                 origin_hash=1, with_tasks=True)
    none = ZavDb.open(origin_hash=1)
    assert (none.tasks, none.memories, repr(none), none.snapshot()) == (None, None,
                                                                        "ZavDb(tasks=false, memories=false)", b"\x00\x00")
    assert none.close() is None


def test_a_failed_memories_open_leaves_no_tasks_fold(tmp_path):
    gc.collect()
    before = _zav._testing.live_fold_tasks()
    bad_memories = b"\x00\x01\x03abc\x00"  # no tasks entry; a memories state that does not decode
    for _ in range(20):
        with pytest.raises(MirvanError, match="^MemoriesAdapter open_from_snapshot failed: "):
            ZavDb.open_from_snapshot(bad_memories, origin_hash=1, with_tasks=True, with_memories=True)
    with pytest.raises(MirvanError, match="^MemoriesAdapter open failed: "):
        ZavDb.open(origin_hash=1, persistent_dir=None, persistent=True, with_tasks=False, with_memories=True)
    for _ in range(int(BOUND / 0.01)):
        if _zav._testing.live_fold_tasks() <= before:
            break
        threading.Event().wait(0.01)
    assert _zav._testing.live_fold_tasks() <= before


CHILD = r"""
import os, sys
from zav._zav import ZavDb, WriteToken
db = ZavDb.open(origin_hash=3, persistent_dir=sys.argv[1], persistent=True, with_tasks=True, with_memories=True)
for i in range(50):
    db.tasks.create(i, f"task {i}", i)
seq = db.memories.store(7, "kept", ["x"], "s", 1)
db.memories.wait_for_token(WriteToken(3, seq), 10000)
db.tasks.wait_for_seq(49)
with open(sys.argv[2], "wb") as f:
    f.write(db.snapshot())
    f.flush()
    os.fsync(f.fileno())
print("snapshot", flush=True)
sys.stdin.read()
"""


def test_a_persistent_bundle_from_a_killed_writer_reopens(tmp_path):
    logs, bundle_file = tmp_path / "logs", tmp_path / "bundle"
    logs.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(logs), str(bundle_file)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, env=env, text=True)
    try:
        assert child.stdout.readline().strip() == "snapshot"
    finally:
        child.kill()
        child.wait(BOUND)
    bundle = bundle_file.read_bytes()
    assert decode_bundle(bundle)[0] is not None and decode_bundle(bundle)[1] is not None
    db = ZavDb.open_from_snapshot(bundle, origin_hash=3, persistent_dir=str(logs), persistent=True,
                                  with_tasks=True, with_memories=True)
    assert [t.id for t in db.tasks.list_tasks(order_by="id_asc")] == list(range(50))
    assert [(m.id, m.content) for m in db.memories.list_memories()] == [(7, "kept")]
    db.close()
