"""Out-of-core target encoding on a local Dask cluster: zelvane_sklearn against the Dask group-by idiom.

    pip install -r bench/requirements.txt

Usage:

    python bench/dask_out_of_core.py            # 50M rows (a quarter of an hour on 2 cores), writes bench/results/
    python bench/dask_out_of_core.py --quick    # a small table for CI, writes to a temporary directory (or --out DIR)
    python bench/update_readme.py               # copies the headline of bench/results/ into README.md

The data set is examples/dask_out_of_core.py's: eight categorical columns
(integer codes and text, 5 to 1,000,000 categories) and a continuous target,
written as Parquet files. Each encoder runs in a process of its own, with a
cluster of its own (two worker processes, one thread each, each limited to
--memory-limit), so each peak resident set is its own. Both read the Parquet
files, fit, and write their encoding of every row back to Parquet. The
encodings are compared row by row; the run exits 2 if they differ by more
than a relative 1e-9. Timings and memory are reported, never checked.
"""

from __future__ import annotations

import argparse
import importlib.util
import os
import sys
import tempfile
import time
from collections.abc import Iterator
from concurrent.futures import ProcessPoolExecutor
from datetime import datetime, timezone
from itertools import zip_longest
from multiprocessing import get_context
from pathlib import Path
from typing import Any

import numpy as np
from dask_report import BASELINE, OURS, write_markdown
from harness import RESULTS, results_directory, write_results
from report import machine_description

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "dask_out_of_core.py"
REQUIREMENTS = ("zelvane_sklearn", "dask", "distributed", "pyarrow")
EXIT_DISAGREEMENT = 2


def load_example() -> Any:
    """The example's module, by path: it writes the data set, starts the cluster and runs our encoder."""
    spec = importlib.util.spec_from_file_location("dask_out_of_core_example", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    # Registered before it runs: its dataclasses look their module up.
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    return module


missing_requirements = [name for name in REQUIREMENTS if importlib.util.find_spec(name) is None]
if missing_requirements:
    sys.exit(
        f"error: not importable: {', '.join(missing_requirements)} (`pip install .` and "
        "`pip install -r bench/requirements.txt`)"
    )
example = load_example()
AGREEMENT_RTOL = 1e-9
COMPARE_BATCH_ROWS = 1_000_000


def parse_args(argv: list[str]) -> argparse.Namespace:
    """The example's options, and where the results go."""
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", type=Path, help=f"results directory (default {RESULTS}; with --quick a temporary one)")
    return example.parse_args(argv, parser)


# ---------------------------------------------------------------- the Dask group-by idiom


def blend(sums: Any, counts: Any, prior: float) -> Any:
    """Each category's encoding from its target sum and row count, the formula of the README."""
    weight = 1.0 / (1.0 + np.exp(-(counts - example.MIN_SAMPLES_LEAF) / example.SMOOTHING))
    return (weight * (sums / counts) + (1.0 - weight) * prior).where(counts != 1, prior)


def encode_partition(partition: Any, tables: dict[str, Any]) -> Any:
    import pandas as pd

    return pd.DataFrame({name: partition[name].map(tables[name]) for name in tables}, index=partition.index)


def encode_with_groupby(data: Path, encoded: Path) -> example.Timings:
    """Per column the sum and count of the target by category, in one pass over the files; the blend in pandas
    on the client; then a Series.map per column and partition, written to Parquet."""
    import dask
    import dask.dataframe as dd
    import distributed

    frame = dd.read_parquet(data)
    start = time.perf_counter()
    statistics = [frame.groupby(name)[example.TARGET].agg(["sum", "count"]) for name in example.FEATURE_NAMES]
    *tables, total, rows = dask.compute(*statistics, frame[example.TARGET].sum(), frame[example.TARGET].count())
    prior = total / rows
    encodings = {name: blend(table["sum"], table["count"], prior) for name, table in zip(example.FEATURE_NAMES, tables)}
    fitted = time.perf_counter()
    features = frame[example.FEATURE_NAMES]
    meta = dict.fromkeys(example.FEATURE_NAMES, np.float64)
    # Sent to every worker once, rather than inside the graph.
    [shared_encodings] = distributed.get_client().scatter([encodings], broadcast=True)
    encoding = features.map_partitions(encode_partition, shared_encodings, meta=meta)
    encoding.to_parquet(encoded, write_index=False, name_function=example.part_name)
    return example.Timings(fitted - start, time.perf_counter() - fitted)


# ---------------------------------------------------------------- one encoder, in a process of its own


def encode_with_zelvane(data: Path, encoded: Path) -> example.Timings:
    return example.encode_with_zelvane(data, encoded)[1]


ENCODERS = {OURS: encode_with_zelvane, BASELINE: encode_with_groupby}


def run_encoder(name: str, data: Path, encoded: Path, memory_limit: int, scratch: Path) -> dict:
    """In a fresh process: a new cluster, the encoder, and the peak resident set of every process involved."""
    with example.local_cluster(memory_limit, scratch) as client:
        started_workers = example.worker_pids(client)
        idle_peaks: dict[str, int] = client.run(example.process_peak_rss)
        timings = ENCODERS[name](data, encoded)
        memory = example.peak_memory(client, started_workers)
    return dict(
        encoder=name,
        fit_s=timings.fit_seconds,
        transform_s=timings.transform_seconds,
        worker_peak_bytes=sorted(memory.workers.values()),
        worker_idle_peak_bytes=sorted(idle_peaks.values()),
        client_peak_bytes=memory.client,
        replaced_workers=memory.replaced_workers,
        encoded_bytes=sum(path.stat().st_size for path in encoded.iterdir()),
    )


def run_in_fresh_process(name: str, data: Path, encoded: Path, memory_limit: int, scratch: Path) -> dict:
    with ProcessPoolExecutor(1, mp_context=get_context("spawn")) as pool:
        return pool.submit(run_encoder, name, data, encoded, memory_limit, scratch).result()


# ---------------------------------------------------------------- agreement


def row_batches(directory: Path, rows: int) -> Iterator[np.ndarray]:
    """The encoded table in blocks of the given number of rows (the last may be shorter), files in order."""
    import pyarrow.parquet as pq

    pending: list[np.ndarray] = []
    held = 0
    for path in sorted(directory.glob("*.parquet")):
        for batch in pq.ParquetFile(path).iter_batches(batch_size=rows, columns=example.FEATURE_NAMES):
            pending.append(np.column_stack([column.to_numpy(zero_copy_only=False) for column in batch.columns]))
            held += len(pending[-1])
            while held >= rows:
                block = np.concatenate(pending)
                yield block[:rows]
                pending, held = [block[rows:]], held - rows
    if held:
        yield np.concatenate(pending)


def compare(ours: Path, baseline: Path) -> dict:
    """Row-by-row comparison of the two encodings, streamed so neither is ever whole in memory."""
    rows = 0
    worst = 0.0
    first_difference = None
    for mine, theirs in zip_longest(row_batches(ours, COMPARE_BATCH_ROWS), row_batches(baseline, COMPARE_BATCH_ROWS)):
        if mine is None or theirs is None or mine.shape != theirs.shape:
            shapes = [None if block is None else block.shape for block in (mine, theirs)]
            detail = f"from row {rows:,}, ours has {shapes[0]}, the idiom {shapes[1]}"
            return dict(rows=rows, agree=False, detail=detail)
        relative = np.abs(mine - theirs) / np.abs(theirs)
        worst = max(worst, float(np.nanmax(relative)))
        outside = ~(relative <= AGREEMENT_RTOL)
        if first_difference is None and outside.any():
            row, col = np.argwhere(outside)[0]
            first_difference = (
                f"row {rows + row:,}, column {example.FEATURE_NAMES[col]}: ours {mine[row, col]!r}, "
                f"the group-by idiom {theirs[row, col]!r}"
            )
        rows += len(mine)
    return dict(rows=rows, agree=first_difference is None, max_relative_difference=worst, detail=first_difference)


# ---------------------------------------------------------------- the run


def package_versions() -> dict[str, str]:
    from importlib.metadata import PackageNotFoundError, version

    versions = {}
    for package in ("zelvane_encoders", "numpy", "pandas", "pyarrow", "dask", "distributed"):
        try:
            versions[package] = version(package)
        except PackageNotFoundError:
            versions[package] = "not installed"
    return versions


def load_average() -> str:
    return " ".join(f"{load:.2f}" for load in os.getloadavg())


def run(argv: list[str]) -> int:
    args = parse_args(argv)
    out = results_directory(args, "zelvane-dask-")
    started = time.perf_counter()
    loads = [load_average()]
    records = []
    with tempfile.TemporaryDirectory(prefix="zelvane-dask-bench-", dir=args.scratch) as scratch_name:
        scratch = Path(scratch_name)
        data = example.write_data_set(scratch / "input", args.rows, args.rows_per_file)
        print(f"wrote {example.describe(data, args.memory_limit)}", file=sys.stderr, flush=True)
        for name in ENCODERS:
            record = run_in_fresh_process(name, data.directory, scratch / name, args.memory_limit, scratch / "workers")
            records.append(record)
            loads.append(load_average())
            print(
                f"{name}: fit {record['fit_s']:.1f} s, transform and write {record['transform_s']:.1f} s, "
                f"worker peaks {', '.join(f'{rss / example.MIB:,.0f}' for rss in record['worker_peak_bytes'])} MiB",
                file=sys.stderr,
                flush=True,
            )
        agreement = compare(scratch / OURS, scratch / BASELINE)
    elapsed = time.perf_counter() - started
    context = dict(
        machine=machine_description(package_versions()),
        run=[
            f"- `python bench/dask_out_of_core.py {' '.join(argv)}` ({'quick' if args.quick else 'full'}), "
            f"{datetime.now(timezone.utc):%Y-%m-%d %H:%M} UTC, {elapsed:.0f} s in all",
            f"- load average (1, 5, 15 minutes) before the run and after each encoder: {'; '.join(loads)}",
        ],
        load_average="; ".join(loads),
        data=dict(
            rows=data.rows,
            columns=[dict(name=f.name, categories=f.categories, text=f.text) for f in example.FEATURES],
            target=example.TARGET,
            files=data.files,
            bytes_on_disk=data.bytes_on_disk,
            bytes_in_memory=data.bytes_in_memory,
        ),
        cluster=dict(workers=example.WORKERS, threads_per_worker=1, memory_limit_bytes=args.memory_limit),
        agreement=agreement,
    )
    write_results(out, "dask", records, context, lambda path: write_markdown(path, records, context))
    print(f"finished in {elapsed:.1f} s")
    if not agreement["agree"]:
        print(f"\nAGREEMENT CHECK FAILED: {agreement['detail']}", file=sys.stderr)
        return EXIT_DISAGREEMENT
    return 0


if __name__ == "__main__":
    sys.exit(run(sys.argv[1:]))
