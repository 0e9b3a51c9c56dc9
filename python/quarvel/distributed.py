"""One path search spread over the workers of a Ray cluster, with exactly the serial answer.

    from quarvel import distributed as qd

    res = qd.search("nodes.parquet", "edges.parquet", visit=..., next_state={...}, stop=...,
                    initial_state={...}, start_nodes=starts, max_depth=4, workers=8)
    res.table        # pyarrow.Table: start, nodes, edges, one column per state variable
    res.stats        # the search's counters, summed over the shards

    for batch in qd.search_batches(...):   # pyarrow.RecordBatch, in the serial order
        ...

Every worker is a Ray actor that loads the graph from the Parquet files once and keeps it for
later searches while the files keep their size and modification time. A search cuts its start
nodes into contiguous shards, runs each on a worker and merges the shards' Arrow results into the
answer a single process gives with `parallel=False`:

- depth-first: the shards' paths concatenated in start-node order;
- breadth-first: the shards' paths merged by length, then by shard (a serial breadth-first search
  keeps each level grouped by start node, in start order);
- `max_paths` cuts the merged answer.

Sharding by start node is sound because everything a search counts is counted per path (a node may
occur `max_visits_per_node` times on one path; paths from different start nodes never share
anything), so each start node's paths do not depend on the other start nodes.

Ray is an optional dependency (`pip install quarvel[distributed]`); `import quarvel` does not
import it. Scheduling, transport, object storage and worker faults are Ray's.
"""
from __future__ import annotations

import dataclasses
import os
import time
from typing import Any, Iterator, Mapping, Sequence

import pyarrow as pa

from _quarvel import Graph, Kernel, Traversal

__all__ = [
    "Result",
    "ShardReport",
    "Stats",
    "search",
    "search_batches",
    "search_kernel",
    "search_kernel_batches",
    "shutdown",
]

#: How often one shard is started again after the worker running it died.
MAX_SHARD_ATTEMPTS = 3

_STAT_FIELDS = (
    "start_nodes", "path_entries", "evaluated_edges", "parallel_edges", "accepted_edges",
    "rejected_edges", "skipped_revisits", "stopped_paths", "max_depth",
    "materialized_node_payloads", "materialized_edge_payloads", "lazy_payload_read_calls",
    "lazy_payload_requested_rows", "lazy_payload_selected_rows", "lazy_payload_row_groups",
)


@dataclasses.dataclass(frozen=True)
class Stats:
    """The counters of `_quarvel.SearchStats`, summed over the shards that make up the answer
    (`max_depth` is their maximum).

    Without `max_paths`, or when `max_paths` is not reached, they equal those of the serial
    search. When `max_paths` cuts the answer, the shards up to the one that completes it are
    counted as they ran: each shard searches for up to `max_paths` paths of its own, so the
    counters of the last counted shard include work beyond the cut (`stopped_paths` may then
    exceed the number of rows) and a breadth-first search counts the work of every shard.
    """

    start_nodes: int = 0
    path_entries: int = 0
    evaluated_edges: int = 0
    parallel_edges: int = 0
    accepted_edges: int = 0
    rejected_edges: int = 0
    skipped_revisits: int = 0
    stopped_paths: int = 0
    max_depth: int = 0
    materialized_node_payloads: int = 0
    materialized_edge_payloads: int = 0
    lazy_payload_read_calls: int = 0
    lazy_payload_requested_rows: int = 0
    lazy_payload_selected_rows: int = 0
    lazy_payload_row_groups: int = 0

    def __add__(self, other: Stats) -> Stats:
        return Stats(**{
            f: (max if f == "max_depth" else int.__add__)(getattr(self, f), getattr(other, f))
            for f in _STAT_FIELDS
        })


@dataclasses.dataclass(frozen=True)
class ShardReport:
    """What one shard cost, for sizing clusters.

    `load_seconds` is 0 when the worker already held the graph. `search_seconds` and
    `convert_seconds` (result to Arrow) are measured on the worker, `search_cpu_seconds` is the
    processor time of the search (what it costs apart from other work on a shared machine); `round_trip_seconds` on the
    caller, from submission to the result being at hand (queueing behind other shards of the same
    worker, loading and transfer included). `result_bytes` is the Arrow size of the shard's paths.
    """

    shard: int
    start_nodes: int
    paths: int
    result_bytes: int
    load_seconds: float
    search_seconds: float
    search_cpu_seconds: float
    convert_seconds: float
    round_trip_seconds: float
    worker: str
    attempts: int


@dataclasses.dataclass(frozen=True)
class Result:
    """A finished cluster search: the paths as one Arrow table, in the serial order."""

    table: pa.Table
    stats: Stats
    shards: list[ShardReport]

    def __len__(self) -> int:
        return self.table.num_rows

    def __arrow_c_stream__(self, requested_schema: Any = None) -> Any:
        return self.table.__arrow_c_stream__(requested_schema)

    def to_arrow(self) -> pa.Table:
        return self.table

    def to_polars(self) -> Any:
        try:
            import polars as pl
        except ImportError as exc:
            raise ImportError("Result.to_polars needs Polars: pip install polars") from exc
        return pl.from_arrow(self.table)


# ----------------------------------------------------------------------------------------------
# Requests: what a worker runs, built from plain picklable values.


@dataclasses.dataclass(frozen=True)
class _ExprRequest:
    visit: Any
    next_state: dict[str, Any]
    stop: Any
    initial_state: dict[str, Any]
    options: dict[str, Any]

    def run(self, graph: Graph, starts: list, max_paths: int | None) -> Any:
        kernel = Kernel(self.visit, self.next_state, self.stop, self.initial_state)
        return graph.search(Traversal(kernel, starts, max_paths=max_paths, **self.options))


@dataclasses.dataclass(frozen=True)
class _NativeRequest:
    name: str
    params: Any
    options: dict[str, Any]

    def run(self, graph: Graph, starts: list, max_paths: int | None) -> Any:
        return graph.search_kernel(self.name, self.params, starts, max_paths=max_paths, **self.options)


# ----------------------------------------------------------------------------------------------
# The worker: one Ray actor per worker process. A Ray actor runs its methods one at a time on one
# thread, which a Graph (bound to the thread that made it) needs.


def _file_stamp(path: Any) -> tuple[int, ...] | None:
    """What tells a worker that a file changed since it loaded it: size and modification time,
    and the file's identity, since a copy that keeps both (rsync -t, cp -p) replaces the file."""
    try:
        st = os.stat(path)
    except OSError:
        return None  # the load reports the missing file in its own words
    return st.st_size, st.st_mtime_ns, st.st_ino, st.st_dev


class _Worker:
    def __init__(self) -> None:
        self._key: tuple | None = None
        self._graph: Graph | None = None

    def _graph_for(self, files: tuple, payloads: str) -> tuple[Graph, float]:
        key = (files, payloads, _file_stamp(files[0]), _file_stamp(files[1]))
        if self._graph is not None and key == self._key:
            return self._graph, 0.0
        self._graph = self._key = None  # free the old graph before loading the next
        t0 = time.perf_counter()
        graph = Graph.from_parquet(files[0], files[1], payloads=payloads)
        self._graph, self._key = graph, key
        return graph, time.perf_counter() - t0

    def run(self, files: tuple, payloads: str, request: Any, starts: list,
            max_paths: int | None) -> dict:
        """Searches one shard. Errors of the load and of the search come back as values (the
        exception itself), so that the caller raises them as a local search would; only the
        death of the worker reaches the caller as a Ray error."""
        try:
            graph, load = self._graph_for(files, payloads)
            t0, c0 = time.perf_counter(), time.process_time()
            result = request.run(graph, starts, max_paths)
            t1, c1 = time.perf_counter(), time.process_time()
            table = _to_arrow(result)
            json = _json_columns(table)
            t2 = time.perf_counter()
        except Exception as exc:  # noqa: BLE001 - handed to the caller unchanged
            return {"error": exc}
        stats = result.stats
        return {
            "table": table,
            "json": json,
            "stats": Stats(**{f: getattr(stats, f) for f in _STAT_FIELDS}),
            "load": load,
            "search": t1 - t0,
            "search_cpu": c1 - c0,
            "convert": t2 - t1,
            "worker": f"{os.uname().nodename}:{os.getpid()}",
        }


def _to_arrow(result: Any) -> pa.Table:
    return result.to_arrow()


# ----------------------------------------------------------------------------------------------
# Cluster connection and the pool of workers.


def _ray() -> Any:
    try:
        import ray
    except ImportError as exc:
        raise ImportError(
            "quarvel.distributed needs Ray: pip install 'quarvel[distributed]'") from exc
    return ray


def _connect(address: str | None) -> Any:
    ray = _ray()
    if not ray.is_initialized():
        # No address: Ray joins the cluster RAY_ADDRESS names or one `ray start` started here,
        # else starts a local instance sized to the machine; an address joins that cluster.
        ray.init(address=address, include_dashboard=False, logging_level="warning",
                 log_to_driver=True)
    return ray


class _Pool:
    """The caller's workers in one Ray session; slot i runs shards i, i + n, i + 2n, ..."""

    def __init__(self, ray: Any, session: str) -> None:
        self.ray = ray
        self.session = session
        self.actors: list[Any] = []
        self._remote = ray.remote(num_cpus=1, max_restarts=0)(_Worker)

    def ensure(self, n: int) -> None:
        while len(self.actors) < n:
            self.actors.append(self._remote.remote())

    def replace(self, slot: int, dead: Any) -> None:
        if self.actors[slot] is dead:
            try:
                self.ray.kill(dead)
            except Exception:  # noqa: BLE001 - already gone
                pass
            self.actors[slot] = self._remote.remote()


_pool: _Pool | None = None


def _pool_for(address: str | None, workers: int | None) -> tuple[_Pool, int]:
    global _pool
    ray = _connect(address)
    session = ray.get_runtime_context().get_job_id()
    if _pool is None or _pool.session != session:
        _pool = _Pool(ray, session)
    cpus = int(ray.cluster_resources().get("CPU", 0))
    if workers is None:
        workers = max(1, cpus)
    elif isinstance(workers, bool) or not isinstance(workers, int) or workers < 1:
        raise ValueError(f"workers must be a positive int, got {workers!r}")
    elif workers > cpus:
        # a worker takes one CPU: more would wait for CPUs that never come
        raise ValueError(f"workers={workers} but the Ray cluster has {cpus} CPUs")
    _pool.ensure(workers)
    return _pool, workers


def shutdown() -> None:
    """Ends this process's workers (they otherwise live, holding their graphs, until the Ray
    session ends). The Ray instance itself stays."""
    global _pool
    if _pool is not None:
        for actor in _pool.actors:
            try:
                _pool.ray.kill(actor)
            except Exception:  # noqa: BLE001
                pass
    _pool = None


# ----------------------------------------------------------------------------------------------
# Planning and running a search.


def _shards(starts: list, count: int) -> list[list]:
    """Contiguous slices of the start nodes whose sizes differ by at most one; one (empty) shard
    for no start nodes, so that errors that need no start node still show."""
    count = max(1, min(count, len(starts)))
    q, r = divmod(len(starts), count)
    out, at = [], 0
    for i in range(count):
        size = q + (i < r)
        out.append(starts[at:at + size])
        at += size
    return out


class _Search:
    def __init__(self, files: tuple, payloads: str, request: Any, starts: list,
                 strategy: str, max_paths: int | None, workers: int | None, shards: int | None,
                 address: str | None) -> None:
        self.files, self.payloads, self.request = files, payloads, request
        self.strategy, self.max_paths = strategy, max_paths
        self.pool, self.workers = _pool_for(address, workers)
        if shards is not None and (isinstance(shards, bool) or not isinstance(shards, int)
                                   or shards < 1):
            raise ValueError(f"shards must be a positive int, got {shards!r}")
        self.parts = _shards(starts, shards or self.workers)
        self.stats = Stats()
        self.reports: list[ShardReport] = []

    # -- running shards on workers, rerunning those whose worker died -----------------------

    def _submit(self, shard: int, starts: list, max_paths: int | None) -> tuple[Any, Any, float]:
        actor = self.pool.actors[shard % self.workers]
        ref = actor.run.remote(self.files, self.payloads, self.request, starts, max_paths)
        return ref, actor, time.perf_counter()

    def _outcomes(self, jobs: list[tuple[list, int | None]]) -> Iterator[tuple[int, dict]]:
        """Runs the jobs (start nodes, path limit) and yields (index, outcome) in job order as
        soon as each job and all before it are done."""
        ray = self.pool.ray
        running = {}  # ObjectRef -> (job, actor, submitted)
        for i, (starts, limit) in enumerate(jobs):
            ref, actor, t = self._submit(i, starts, limit)
            running[ref] = (i, actor, t)
        attempts = [1] * len(jobs)
        done: dict[int, dict] = {}
        nxt = 0
        try:
            while nxt < len(jobs):
                ready, _ = ray.wait(list(running), num_returns=1)
                for ref in ready:
                    i, actor, t = running.pop(ref)
                    try:
                        out = ray.get(ref)
                    except (ray.exceptions.RayActorError, ray.exceptions.ObjectLostError):
                        if attempts[i] >= MAX_SHARD_ATTEMPTS:
                            raise
                        attempts[i] += 1
                        self.pool.replace(i % self.workers, actor)
                        starts, limit = jobs[i]
                        ref2, actor2, _ = self._submit(i, starts, limit)
                        running[ref2] = (i, actor2, t)
                        continue
                    out["round_trip"] = time.perf_counter() - t
                    out["attempts"] = attempts[i]
                    done[i] = out
                while nxt in done:
                    yield nxt, done.pop(nxt)
                    nxt += 1
        finally:
            for ref in running:  # the answer is complete without them
                try:
                    ray.cancel(ref)
                except Exception:  # noqa: BLE001
                    pass

    def _account(self, shard: int, starts: list, out: dict) -> None:
        table = out["table"]
        self.stats = self.stats + out["stats"]
        self.reports.append(ShardReport(
            shard=shard, start_nodes=len(starts), paths=table.num_rows,
            result_bytes=table.nbytes, load_seconds=out["load"],
            search_seconds=out["search"], search_cpu_seconds=out["search_cpu"],
            convert_seconds=out["convert"],
            round_trip_seconds=out["round_trip"], worker=out["worker"],
            attempts=out["attempts"]))

    def _single(self, starts: list, limit: int | None) -> dict:
        """One job run to its end (a rerun)."""
        for _, out in self._outcomes([(starts, limit)]):
            return out
        raise AssertionError("unreachable")

    def whole(self) -> pa.Table:
        """The whole answer as one table: the shards run as one where their column types join
        only through JSON text (values of one variable of kinds no Arrow type holds together)."""
        parts = list(self.parts_in_order())
        try:
            return _concat([t for t, _ in parts], [j for _, j in parts])
        except _Mixed:
            return self.as_one_shard()

    def as_one_shard(self) -> pa.Table:
        starts = [s for part in self.parts for s in part]
        self.parts = [starts]
        self.stats, self.reports = Stats(), []
        out = self._single(starts, self.max_paths)
        if "error" in out:
            raise out["error"]
        self._account(0, starts, out)
        return out["table"]

    # -- merging ------------------------------------------------------------------------------

    def parts_in_order(self) -> Iterator[tuple[pa.Table, frozenset[str]]]:
        """The answer's pieces in the serial order, each with its JSON text columns."""
        if self.strategy == "bfs":
            yield from self._bfs()
        else:
            yield from self._dfs()

    def _dfs(self) -> Iterator[tuple[pa.Table, frozenset[str]]]:
        limit = self.max_paths
        left = limit
        outcomes = self._outcomes([(s, limit) for s in self.parts])
        try:
            for i, out in outcomes:
                if left == 0 and i > 0:  # the answer is complete (shard 0 always answers)
                    return
                if "error" in out:
                    exc = out["error"]
                    if limit is None or left == limit or not _may_be_cut_short(exc):
                        raise exc
                    # A serial search reaches this shard with only `left` paths to go and may
                    # stop before the error: run the shard again with exactly that limit.
                    out = self._single(self.parts[i], left)
                    if "error" in out:
                        raise out["error"]
                table = out["table"]
                if left is not None and table.num_rows > left:
                    # The answer ends inside this shard. Its first rows keep the shard's column
                    # types only where later rows cannot have widened them; otherwise the shard
                    # runs again with the serial search's limit, whose conversion types them.
                    table = _prefix(table, out["json"], left)
                    if table is None:
                        out = self._single(self.parts[i], left)
                        if "error" in out:
                            raise out["error"]
                        table = out["table"]
                self._account(i, self.parts[i], out)
                if left is not None:
                    left -= table.num_rows
                yield table, out["json"]
        finally:
            outcomes.close()

    def _bfs(self) -> Iterator[tuple[pa.Table, frozenset[str]]]:
        outs = [out for _, out in self._outcomes([(s, self.max_paths) for s in self.parts])]
        failed = [out["error"] for out in outs if "error" in out]
        for exc in failed:
            if not _may_be_cut_short(exc):
                raise exc
        if failed and len(outs) == 1:
            raise failed[0]
        if failed:
            # Which error a serial breadth-first search meets first, or whether it reaches its
            # path limit before any, depends on how the levels of all start nodes interleave.
            yield self.as_one_shard(), frozenset()
            return
        if self.max_paths is not None:
            # The answer holds a prefix of each shard's paths: keep those prefixes whose column
            # types later rows cannot have widened, run the other shards again with the length
            # of their prefix as the limit.
            kept = _kept_by_length([o["table"] for o in outs], self.max_paths)
            again = []
            for i, (out, k) in enumerate(zip(outs, kept)):
                if k < out["table"].num_rows:
                    table = _prefix(out["table"], out["json"], k)
                    if table is None:
                        again.append(i)
                    else:
                        outs[i] = dict(out, table=table)
            for j, out in self._outcomes([(self.parts[i], kept[i]) for i in again]):
                if "error" in out:
                    raise out["error"]
                outs[again[j]] = out
        for i, out in enumerate(outs):
            self._account(i, self.parts[i], out)
        try:
            merged = _concat([o["table"] for o in outs], [o["json"] for o in outs])
        except _Mixed:
            yield self.as_one_shard(), frozenset()
            return
        if len(outs) > 1 and merged.num_rows:
            merged = _by_length(merged)
        yield merged, frozenset()


def _may_be_cut_short(exc: BaseException) -> bool:
    """Whether a serial search could have ended (path limit) before meeting this error. Option,
    parameter, kernel and file errors (ValueError, TypeError) come before any path."""
    return not isinstance(exc, (ValueError, TypeError))


def _lengths(table: pa.Table) -> Any:
    import pyarrow.compute as pc

    return pc.list_value_length(table.column("edges")).to_numpy(zero_copy_only=False)


def _kept_by_length(tables: list[pa.Table], limit: int) -> list[int]:
    """How many of each shard's paths the first `limit` paths of the merged answer hold."""
    import numpy as np

    if sum(t.num_rows for t in tables) <= limit:
        return [t.num_rows for t in tables]
    lengths = np.concatenate([_lengths(t) for t in tables if t.num_rows])
    origin = np.concatenate([np.full(t.num_rows, i) for i, t in enumerate(tables) if t.num_rows])
    first = origin[np.argsort(lengths, kind="stable")[:limit]]
    return np.bincount(first, minlength=len(tables)).tolist()


_STABLE = (pa.bool_(), pa.int64(), pa.large_string(), pa.string())


def _prefix(table: pa.Table, json: frozenset[str], rows: int) -> pa.Table | None:
    """The first `rows` paths of a shard, typed as converting only them would type them; None
    where that cannot be told from the column: a float64 column may have come from integers
    only in these rows, a uint64 one from small integers, JSON text from one kind, a list's
    or a struct's parts likewise. Boolean, int64 and string columns keep their type as long as
    a value of them remains (one value fixes the type; the later ones only had to agree)."""
    head = table.slice(0, rows)
    if rows == 0:
        return head
    if json:
        return None
    for field in head.schema:
        if field.name in _FIXED:
            continue  # ids have the graph's type; intermediate states share the state columns'
        if field.type == pa.null():
            continue
        if field.type not in _STABLE or head.column(field.name).null_count == rows:
            return None
    return head


def _by_length(table: pa.Table) -> pa.Table:
    import numpy as np

    order = np.argsort(_lengths(table), kind="stable")
    return table.take(pa.array(order))


class _Mixed(Exception):
    """The shards' column types join only through the JSON text fallback, whose values the shards
    did not write: only a search over all the start nodes can give them."""


_FIXED = ("start", "nodes", "edges", "intermediate_states")
_JSON_KEY = b"quarvel.json"


def _json_columns(table: pa.Table) -> frozenset[str]:
    """The state columns (and fields of intermediate states, as "intermediate_states.<name>")
    that hold JSON text because the shard's values of that variable are of kinds no Arrow type
    joins. A column of strings and one of JSON text have the same type, yet they join only as
    JSON text: the conversion marks the JSON fields with the metadata quarvel.json."""

    def is_json(field: pa.Field) -> bool:
        return bool(field.metadata) and field.metadata.get(_JSON_KEY) == b"true"

    found = {f.name for f in table.schema if f.name not in _FIXED and is_json(f)}
    if "intermediate_states" in table.schema.names:
        steps = table.schema.field("intermediate_states").type.value_type
        found |= {"intermediate_states." + f.name for f in steps if is_json(f)}
    return frozenset(found)


_FAMILIES = (
    ("bool", pa.types.is_boolean),
    ("number", lambda t: pa.types.is_integer(t) or pa.types.is_floating(t)),
    ("str", lambda t: pa.types.is_large_string(t) or pa.types.is_string(t)),
    ("list", lambda t: pa.types.is_large_list(t) or pa.types.is_list(t)),
    ("struct", pa.types.is_struct),
)


def _family(t: pa.DataType) -> str:
    for name, test in _FAMILIES:
        if test(t):
            return name
    return str(t)


def _unify(arrays: list[pa.Array], json: list[bool]) -> pa.DataType:
    """The type of a column holding every value of `arrays` as one search would have typed it:
    the same lattice as the conversion of results (null joins anything, integers and floats
    make float64, int64 without negatives and uint64 make uint64, lists join by their items,
    structs with the same fields by field). Raises _Mixed where only JSON text joins them."""
    typed = [(a, j) for a, j in zip(arrays, json) if j or a.type != pa.null()]
    if not typed:
        return pa.null()
    if any(j for _, j in typed):
        if all(j for _, j in typed):
            return pa.large_string()
        raise _Mixed()
    types = {a.type for a, _ in typed}
    if len(types) == 1:
        return types.pop()
    families = {_family(t) for t in types}
    if len(families) > 1:
        raise _Mixed()
    family = families.pop()
    if family == "number":
        if pa.float64() in types:
            return pa.float64()
        if types == {pa.int64(), pa.uint64()}:
            import pyarrow.compute as pc

            for a, _ in typed:
                if a.type == pa.int64() and (pc.min(a).as_py() or 0) < 0:
                    raise _Mixed()  # no 64-bit integer type holds both
            return pa.uint64()
        raise _Mixed()
    model = typed[0][0].type  # field names and nullability as the conversion writes them
    if family == "list":
        items = _unify([a.flatten() for a, _ in typed], [False] * len(typed))
        return pa.large_list(model.value_field.with_type(items))
    if family == "struct":
        names = [[f.name for f in a.type] for a, _ in typed]
        if any(n != names[0] for n in names[1:]):
            raise _Mixed()  # fields in first-seen order: only the whole answer knows it
        return pa.struct([model.field(i).with_type(
            _unify([a.field(n) for a, _ in typed], [False] * len(typed)))
            for i, n in enumerate(names[0])])
    raise _Mixed()


def _concat(tables: list[pa.Table], json: list[frozenset[str]]) -> pa.Table:
    """The shards' tables as one. A shard without paths, or a column of nulls only, takes the
    others' types; other differences are joined as the conversion of one result would have
    typed them, or raise _Mixed."""
    keep = [i for i, t in enumerate(tables) if t.num_rows > 0]
    if not keep:
        return tables[0]
    tables = [tables[i] for i in keep]
    json = [json[i] for i in keep]
    if len(tables) == 1:
        return tables[0]
    first = tables[0].schema
    names = first.names
    if any(t.schema.names != names for t in tables[1:]):
        raise _Mixed()
    same_json = all(j == json[0] for j in json[1:])
    if same_json and all(t.schema.equals(first) for t in tables[1:]):
        return pa.concat_tables(tables)
    fields = []
    for name in names:
        arrays = [t.column(name).combine_chunks() for t in tables]
        model = next((t.schema.field(name) for t in tables
                      if t.schema.field(name).type != pa.null()), first.field(name))
        if name == "intermediate_states":
            structs = [a.flatten() for a in arrays]
            if any([f.name for f in s.type] != [f.name for f in structs[0].type] for s in structs):
                raise _Mixed()
            inner = [f.with_type(_unify([s.field(f.name) for s in structs],
                                        [("intermediate_states." + f.name) in j for j in json]))
                     for f in structs[0].type]
            item = model.type.value_field
            fields.append(model.with_type(pa.large_list(item.with_type(pa.struct(inner)))))
        else:
            fields.append(model.with_type(_unify(arrays, [name in j for j in json])))
    schema = pa.schema(fields, metadata=first.metadata)
    out = []
    for t in tables:
        cols = [c if c.type == f.type else c.cast(f.type, safe=False)
                for c, f in zip(t.columns, fields)]
        out.append(pa.Table.from_arrays(cols, schema=schema))
    return pa.concat_tables(out)


# ----------------------------------------------------------------------------------------------
# The public calls.


def _files(nodes: Any, edges: Any) -> tuple:
    # Paths go to the workers as they are; each worker's load names them in its errors.
    return os.fspath(nodes), os.fspath(edges)


def _expr_json(expr: Any) -> Any:
    meta = getattr(expr, "meta", None)
    return meta.serialize(format="json") if meta is not None and hasattr(meta, "serialize") else expr


def _options(strategy: str, max_depth: Any, parallel: bool, intermediate_states: bool,
             progress: bool, max_visits_per_node: Any) -> dict:
    # A depth-first search in parallel deals its start nodes out to threads and changes the
    # order; the workers are the parallelism here, so depth-first shards run serially.
    return dict(max_depth=max_depth, strategy=strategy,
                parallel=bool(parallel) and strategy == "bfs",
                intermediate_states=intermediate_states, progress=progress,
                max_visits_per_node=max_visits_per_node)


def _plan_expr(nodes, edges, visit, next_state, stop, initial_state, start_nodes, max_depth,
               max_paths, strategy, parallel, intermediate_states, progress,
               max_visits_per_node, payloads, workers, shards, address) -> _Search:
    files = _files(nodes, edges)
    visit, stop = _expr_json(visit), _expr_json(stop)
    next_state = {k: _expr_json(v) for k, v in dict(next_state).items()}
    initial_state = dict(initial_state)
    starts = list(start_nodes)
    opts = _options(strategy, max_depth, parallel, intermediate_states, progress,
                    max_visits_per_node)
    # Kernel and option errors raise here, as a local search raises them, before any worker runs.
    Traversal(Kernel(visit, next_state, stop, initial_state), starts, max_paths=max_paths, **opts)
    request = _ExprRequest(visit, next_state, stop, initial_state, opts)
    return _Search(files, payloads, request, starts, strategy, max_paths, workers, shards, address)


def _plan_native(nodes, edges, name, params, start_nodes, max_depth, max_paths, strategy,
                 parallel, intermediate_states, progress, max_visits_per_node, payloads,
                 workers, shards, address) -> _Search:
    files = _files(nodes, edges)
    opts = _options(strategy, max_depth, parallel, intermediate_states, progress,
                    max_visits_per_node)
    request = _NativeRequest(name, params, opts)
    return _Search(files, payloads, request, list(start_nodes), strategy, max_paths, workers,
                   shards, address)


def _whole(plan: _Search) -> Result:
    table = plan.whole()
    return Result(table.combine_chunks(), plan.stats, plan.reports)


class Batches:
    """The answer as Arrow record batches in the serial order, handed out as the shards finish
    (a depth-first search yields each shard's paths once it and every shard before it are done;
    a breadth-first search, whose order interleaves all shards, once all are done). As in a
    stream of one search, a batch's column types hold every value handed out so far, so they
    may widen from batch to batch. `stats` and `shards` are complete once the iterator is
    exhausted."""

    def __init__(self, plan: _Search, batch_size: int) -> None:
        if isinstance(batch_size, bool) or not isinstance(batch_size, int) or batch_size < 1:
            raise ValueError(f"batch_size must be a positive int, got {batch_size!r}")
        self._plan = plan
        self._batch_size = batch_size
        self._gen = self._batches()

    def _batches(self) -> Iterator[pa.RecordBatch]:
        seen: list[tuple[pa.Table, frozenset[str]]] = []
        for table, json in self._plan.parts_in_order():
            if seen and table.num_rows:
                try:
                    joined = _concat([t for t, _ in seen] + [table], [j for _, j in seen] + [json])
                except _Mixed:
                    raise RuntimeError(
                        "the paths of a later shard hold values of kinds that only JSON text "
                        "joins with those already handed out; search() gives the whole answer"
                    ) from None
                table = table.cast(joined.schema, safe=False) if not table.schema.equals(
                    joined.schema) else table
            if table.num_rows:
                seen.append((table, json))
            yield from table.to_batches(max_chunksize=self._batch_size)

    def __iter__(self) -> Batches:
        return self

    def __next__(self) -> pa.RecordBatch:
        return next(self._gen)

    def close(self) -> None:
        self._gen.close()

    def __enter__(self) -> Batches:
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    @property
    def stats(self) -> Stats:
        return self._plan.stats

    @property
    def shards(self) -> list[ShardReport]:
        return self._plan.reports


_OPTIONS_DOC = """
    nodes, edges: the Parquet files of the graph, as paths every worker reaches (the same path on
        every node); payloads: "eager" or "lazy", as for Graph.from_parquet.
    start_nodes, max_depth, max_paths, strategy, intermediate_states, progress,
        max_visits_per_node: as for Traversal / Graph.search_kernel.
    parallel: lets a worker run a breadth-first shard on its process's threads (the order stays
        the serial one). Depth-first shards always run serially, since a parallel depth-first
        search changes the order; the workers are the parallelism.
    workers: the number of Ray actors to use (default: one per CPU of the cluster).
    shards: how many contiguous pieces the start nodes are cut into (default: one per worker;
        more shards than workers balance uneven work and let batches arrive earlier).
    address: None joins the cluster RAY_ADDRESS names or the latest one `ray start` started on
        this machine, else starts a local Ray instance sized to the machine; "auto" or
        "ray://host:10001" joins an existing cluster. Ignored when Ray is already initialised.

    Errors: kernel and option errors raise as they do locally (ValueError/TypeError), before any
    worker runs; a worker's load or search error raises as the local search would (same class
    and message, naming the file's path as the worker sees it). A worker that dies has its shard
    run again on a new worker (up to MAX_SHARD_ATTEMPTS times).
"""


def search(nodes: Any, edges: Any, visit: Any, next_state: Mapping[str, Any], stop: Any,
           initial_state: Mapping[str, Any], start_nodes: Sequence[Any], *,
           max_depth: int | None = None, max_paths: int | None = None, strategy: str = "dfs",
           parallel: bool = False, intermediate_states: bool = False, progress: bool = False,
           max_visits_per_node: int = 1, payloads: str = "eager", workers: int | None = None,
           shards: int | None = None, address: str | None = None) -> Result:
    """Runs an expression-kernel search (the arguments of Kernel: Polars expressions or their
    JSON) on the workers; returns the answer of `Graph.search` with `parallel=False` as a Result.
    """
    plan = _plan_expr(nodes, edges, visit, next_state, stop, initial_state, start_nodes,
                      max_depth, max_paths, strategy, parallel, intermediate_states, progress,
                      max_visits_per_node, payloads, workers, shards, address)
    return _whole(plan)


def search_batches(nodes: Any, edges: Any, visit: Any, next_state: Mapping[str, Any], stop: Any,
                   initial_state: Mapping[str, Any], start_nodes: Sequence[Any], *,
                   max_depth: int | None = None, max_paths: int | None = None,
                   strategy: str = "dfs", parallel: bool = False,
                   intermediate_states: bool = False, progress: bool = False,
                   max_visits_per_node: int = 1, payloads: str = "eager",
                   workers: int | None = None, shards: int | None = None,
                   address: str | None = None, batch_size: int = 65536) -> Batches:
    """As search(), but hands out the answer as record batches of at most `batch_size` rows in
    the serial order, as the shards finish."""
    plan = _plan_expr(nodes, edges, visit, next_state, stop, initial_state, start_nodes,
                      max_depth, max_paths, strategy, parallel, intermediate_states, progress,
                      max_visits_per_node, payloads, workers, shards, address)
    return Batches(plan, batch_size)


def search_kernel(nodes: Any, edges: Any, name: str, params: Any, start_nodes: Sequence[Any], *,
                  max_depth: int | None = None, max_paths: int | None = None,
                  strategy: str = "dfs", parallel: bool = False,
                  intermediate_states: bool = False, progress: bool = False,
                  max_visits_per_node: int = 1, payloads: str = "eager",
                  workers: int | None = None, shards: int | None = None,
                  address: str | None = None) -> Result:
    """Runs the native kernel `name` built from `params` on the workers; returns the answer of
    `Graph.search_kernel` with `parallel=False` as a Result."""
    plan = _plan_native(nodes, edges, name, params, start_nodes, max_depth, max_paths, strategy,
                        parallel, intermediate_states, progress, max_visits_per_node, payloads,
                        workers, shards, address)
    return _whole(plan)


def search_kernel_batches(nodes: Any, edges: Any, name: str, params: Any,
                          start_nodes: Sequence[Any], *, max_depth: int | None = None,
                          max_paths: int | None = None, strategy: str = "dfs",
                          parallel: bool = False, intermediate_states: bool = False,
                          progress: bool = False, max_visits_per_node: int = 1,
                          payloads: str = "eager", workers: int | None = None,
                          shards: int | None = None, address: str | None = None,
                          batch_size: int = 65536) -> Batches:
    """As search_kernel(), as record batches in the serial order (see search_batches)."""
    plan = _plan_native(nodes, edges, name, params, start_nodes, max_depth, max_paths, strategy,
                        parallel, intermediate_states, progress, max_visits_per_node, payloads,
                        workers, shards, address)
    return Batches(plan, batch_size)


for _f in (search, search_batches, search_kernel, search_kernel_batches):
    _f.__doc__ = (_f.__doc__ or "") + _OPTIONS_DOC
del _f
