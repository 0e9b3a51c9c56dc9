"""Searches abandoned on the way, each in a child process: Ctrl-C (a real SIGINT) during a search
that would run for hours raises KeyboardInterrupt, and a parallel search that runs out of memory
raises MemoryError; either way the graph answers the next search in full. Also: objects are bound
to their creating thread even when a later thread reuses the system's id of an ended one."""
import os
import signal
import subprocess
import sys
import textwrap
import threading

import pyarrow as pa
import pytest

import _quarvel
from conftest import edge_table, node_table

# The child's set-up: `complete` is the complete directed graph on 14 nodes (0..13) plus the
# isolated node 99; every edge has weight 0. Its simple paths, about 10^11 edges' worth, take
# hours to enumerate. `funnel` has 600 start nodes, each with 300 edges of which only the one
# to its successor (on a cycle through all 2000 nodes) is followed: a breadth-first search keeps
# 600 paths per level, goes 2000 levels deep and looks at every edge of every level.
PRELUDE = textwrap.dedent("""
    import os, resource, signal, sys, time
    import polars as pl
    import pyarrow as pa
    import _quarvel

    col = pl.col
    N = 14
    pairs = [(s, d) for s in range(N) for d in range(N) if s != d]
    complete = _quarvel.Graph(
        pa.table({"id": pa.array(list(range(N)) + [99], pa.uint64())}),
        pa.table({"id": pa.array(range(len(pairs)), pa.uint64()),
                  "src": pa.array([s for s, _ in pairs], pa.uint64()),
                  "dest": pa.array([d for _, d in pairs], pa.uint64()),
                  "w": pa.array([0] * len(pairs), pa.uint64())}))
    F, D = 2000, 300
    fsrc = [s for s in range(F) for _ in range(D)]
    fdst = [(s + 1 + k * 7) % F for s in range(F) for k in range(D)]
    funnel = _quarvel.Graph(
        pa.table({"id": pa.array(range(F), pa.uint64())}),
        pa.table({"id": pa.array(range(F * D), pa.uint64()),
                  "src": pa.array(fsrc, pa.uint64()), "dest": pa.array(fdst, pa.uint64()),
                  "k": pa.array([i % D for i in range(F * D)], pa.int64())}))
    never = _quarvel.Kernel(pl.lit(True), {}, pl.lit(False), {})
    every = _quarvel.Kernel(pl.lit(True), {}, pl.lit(True), {})
    first_edge = _quarvel.Kernel(col("edge.k") == 0, {}, pl.lit(False), {})
    budget = {"weight_col": "w", "budget": 0, "target": 99}

    def answers():
        # A few small searches over both graphs, in full.
        a = complete.search(_quarvel.Traversal(every, [0], max_depth=1))
        b = funnel.search(_quarvel.Traversal(every, [5], max_depth=1, strategy="bfs"))
        c = complete.search_kernel("weighted_budget", budget, [0], max_depth=2)
        return len(a), len(b), c.stats.evaluated_edges

    before = answers()

    def check_usable():
        print("usable" if answers() == before == (13, 300, 169) else ("broken", answers()),
              flush=True)
""")

INTERRUPTED = {
    "serial dfs": "complete.search(_quarvel.Traversal(never, list(range(N)), parallel=False))",
    "parallel dfs": "complete.search(_quarvel.Traversal(never, list(range(N)), parallel=True))",
    "parallel bfs": "funnel.search(_quarvel.Traversal(first_edge, list(range(600)), "
                    "strategy='bfs', parallel=True))",
    "search_kernel": "complete.search_kernel('weighted_budget', budget, list(range(N)))",
    "stream next": "next(complete.search_kernel_batches('weighted_budget', budget, "
                   "list(range(N))))",
}

# An uninterrupted search above runs for hours; the child gets far less before it counts as hung.
HUNG = 120


def run_child(body, interrupt=False):
    script = PRELUDE + textwrap.dedent(body)
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, cwd=os.path.dirname(__file__))
    try:
        if interrupt:
            assert child.stdout.readline() == "searching\n"
            # The search is under way well before the signal (the line is printed right before it).
            threading.Event().wait(1.0)
            child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=HUNG)
    except BaseException:
        child.kill()
        child.communicate()
        raise
    return child.returncode, out, err


@pytest.mark.parametrize("search", INTERRUPTED.values(), ids=INTERRUPTED.keys())
def test_sigint_ends_search_with_keyboard_interrupt(search):
    code, out, err = run_child(f"""
        print("searching", flush=True)
        try:
            {search}
            print("finished")
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        check_usable()
    """, interrupt=True)
    assert code == 0, err
    assert out.splitlines() == ["interrupted", "usable"], err


def test_sigint_handler_that_does_not_raise_lets_the_search_go_on():
    # The handler runs during the search (or, on a slow machine, after it), which gives its full
    # answer either way: every edge of every simple path of up to 7 edges.
    code, out, err = run_child("""
        seen = []
        signal.signal(signal.SIGINT, lambda *a: seen.append(1))
        print("searching", flush=True)
        r = complete.search(_quarvel.Traversal(never, list(range(N)), max_depth=7, parallel=False))
        while not seen:
            time.sleep(0.01)
        print(r.stats.evaluated_edges, flush=True)
    """, interrupt=True)
    assert code == 0, err
    paths, expected = 14, 0  # simple paths of k edges: 14 * 13 * ... * (14 - k)
    for k in range(1, 8):
        paths *= 14 - k
        expected += paths
    assert out.splitlines() == [str(expected)], err


# A state list that doubles on every edge exhausts any memory within some thirty edges. Under an
# address-space limit a few hundred MB above the process's size, the search must fail with
# MemoryError on the calling thread, wherever the allocation failed.
DOUBLING = {
    "parallel dfs": "complete.search(_quarvel.Traversal(doubling, list(range(N)), parallel=True, "
                    "max_visits_per_node=64))",
    "parallel bfs": "funnel.search(_quarvel.Traversal(doubling, list(range(600)), strategy='bfs', "
                    "parallel=True))",
    "serial dfs": "complete.search(_quarvel.Traversal(doubling, list(range(N)), parallel=False, "
                  "max_visits_per_node=64))",
}


@pytest.mark.parametrize("search", DOUBLING.values(), ids=DOUBLING.keys())
def test_search_out_of_memory_raises_memory_error(search):
    code, out, err = run_child(f"""
        doubling = _quarvel.Kernel(pl.lit(True),
                                   {{"l": pl.concat_list([col("state.l"), col("state.l")])}},
                                   pl.lit(False), {{"l": [1, 2, 3, 4]}})
        # The worker threads exist before the limit is set.
        complete.search(_quarvel.Traversal(every, list(range(N)), max_depth=2, parallel=True))
        with open("/proc/self/statm") as f:
            size = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (size + 400 * 2**20, hard))
        try:
            {search}
            print("finished")
        except MemoryError:
            print("out of memory", flush=True)
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        check_usable()
    """)
    assert code == 0, err
    assert out.splitlines() == ["out of memory", "usable"], err


def test_thread_binding_survives_reuse_of_thread_ids():
    """A Graph made on a thread that ended is refused on every later thread, even one that got the
    ended thread's system id."""
    made = []
    maker = threading.Thread(target=lambda: made.append(
        _quarvel.Graph(node_table([0, 1]), edge_table([(0, 0, 1)]))))
    maker.start()
    maker.join()
    graph = made[0]
    outcomes = []

    def use():
        try:
            graph.degrees()
            outcomes.append("used")
        except RuntimeError as e:
            outcomes.append(str(e))

    for _ in range(8):
        t = threading.Thread(target=use)
        t.start()
        t.join()
    assert outcomes == ["Graph object was used on another thread than the one that created it"] * 8
