import sys
import threading

import pyarrow as pa
import pytest


def u64(values):
    return pa.array(values, pa.uint64())


def node_table(ids, **payload):
    ids = u64(ids) if ids and isinstance(ids[0], int) or ids == [] else pa.array(ids)
    return pa.table({"id": ids, **payload})


def edge_table(rows, **payload):
    """rows: (id, src, dest) triples of ints or strs."""
    cols = list(zip(*rows)) if rows else [[], [], []]
    make = (lambda v: u64(list(v))) if not rows or isinstance(rows[0][0], int) else (lambda v: pa.array(list(v)))
    return pa.table({"id": make(cols[0]), "src": make(cols[1]), "dest": make(cols[2]), **payload})


@pytest.fixture
def diamond():
    """Edges 0: a->b, 1: a->c, 2: b->d, 3: c->d over string ids."""
    import _quarvel

    nodes = node_table(["a", "b", "c", "d"])
    edges = edge_table([("e0", "a", "b"), ("e1", "a", "c"), ("e2", "b", "d"), ("e3", "c", "d")])
    return _quarvel.Graph(nodes, edges)


def assert_next_releases_the_lock(stream):
    """next(stream), a whole search that ends the stream, lets another Python thread run: the
    search runs without the interpreter lock."""
    go, done, marks = threading.Event(), threading.Event(), []

    def other():
        go.wait()
        marks.append("ran")
        done.wait()

    t = threading.Thread(target=other)
    t.start()
    # With a huge switch interval this thread never hands the lock over on its own: the other
    # thread can only run while this one waits or has released the lock.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        go.set()
        with pytest.raises(StopIteration):
            next(stream)
        ran_during_next = list(marks)
    finally:
        sys.setswitchinterval(interval)
        done.set()
        t.join()
    assert ran_during_next == ["ran"]
