"""Target encoding, on Dask, a table larger than any one worker may hold.

Writes a Parquet data set file by file (never the whole table in memory):
eight categorical columns, from 5 to 1,000,000 categories, some integer
codes and some text, and a continuous target. Starts a local Dask cluster
of two worker processes whose memory limit is too small for either to hold
the data set, fits
zelvane_sklearn.TargetEncoder on the Dask DataFrame (statistics per
partition, then a reduction), transforms it lazily and writes the encoded
table to Parquet, one partition at a time. Prints the time of each step and
the peak resident memory of each worker and of this process, then deletes
its files and stops the cluster.

Run: pip install ".[dask]" && python examples/dask_out_of_core.py
     python examples/dask_out_of_core.py --rows 20e6        # a smaller table
     python examples/dask_out_of_core.py --quick            # seconds, for CI
"""

from __future__ import annotations

import argparse
import os
import resource
import sys
import tempfile
import time
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import dask.dataframe as dd
import numpy as np
import pandas as pd
from distributed import Client, LocalCluster

from zelvane_sklearn import TargetEncoder


@dataclass(frozen=True)
class Feature:
    name: str
    categories: int
    text: bool


FEATURES = (
    Feature("user", 1_000_000, text=False),
    Feature("item", 100_000, text=False),
    Feature("shop", 10_000, text=False),
    Feature("city", 2_000, text=True),
    Feature("brand", 1_000, text=False),
    Feature("country", 200, text=True),
    Feature("hour", 24, text=False),
    Feature("device", 5, text=True),
)
FEATURE_NAMES = [feature.name for feature in FEATURES]
TARGET = "spend"
SMOOTHING = 1.0
MIN_SAMPLES_LEAF = 2
WORKERS = 2
SEED = 14
MIB = 2**20
GIB = 2**30
DEFAULT_ROWS = 50_000_000
QUICK_ROWS = 200_000
# About 100 MB a file in memory, the partition size Dask advises.
DEFAULT_ROWS_PER_FILE = 1_000_000
QUICK_ROWS_PER_FILE = 25_000
DEFAULT_MEMORY_LIMIT = 2 * GIB


@dataclass(frozen=True)
class DataSet:
    directory: Path
    rows: int
    files: int
    bytes_on_disk: int
    # What the table would take as pandas DataFrames, all at once.
    bytes_in_memory: int


@dataclass(frozen=True)
class Timings:
    fit_seconds: float
    transform_seconds: float


@dataclass(frozen=True)
class PeakMemory:
    # Peak resident set of each worker process, by worker address, and of this process, in bytes.
    workers: dict[str, int]
    client: int
    # Workers that were not the ones the cluster started with (a worker restarted after exceeding its limit).
    replaced_workers: int


def part_name(index: int) -> str:
    """File names that sort in partition order."""
    return f"part-{index:05d}.parquet"


def chunk(rows: int, rng: np.random.Generator) -> pd.DataFrame:
    columns: dict[str, Any] = {}
    for feature in FEATURES:
        codes = rng.integers(0, feature.categories, rows)
        if feature.text:
            width = len(str(feature.categories - 1))
            names = pd.Index([f"{feature.name} {code:0{width}d}" for code in range(feature.categories)], dtype="str")
            columns[feature.name] = names.take(codes)
        else:
            columns[feature.name] = codes
    columns[TARGET] = rng.exponential(20.0, rows)
    return pd.DataFrame(columns)


def write_data_set(directory: Path, rows: int, rows_per_file: int) -> DataSet:
    """Writes the table file by file; only one file's rows are in memory at a time."""
    directory.mkdir(parents=True)
    rng = np.random.default_rng(SEED)
    bytes_in_memory = 0
    files = 0
    for start in range(0, rows, rows_per_file):
        frame = chunk(min(rows_per_file, rows - start), rng)
        bytes_in_memory += int(frame.memory_usage(index=False, deep=True).sum())
        frame.to_parquet(directory / part_name(files), index=False)
        files += 1
    bytes_on_disk = sum(path.stat().st_size for path in directory.iterdir())
    return DataSet(directory, rows, files, bytes_on_disk, bytes_in_memory)


@contextmanager
def local_cluster(memory_limit: int, scratch: Path) -> Iterator[Client]:
    """Worker processes, one thread each: each worker's native pool has the process's CPUs to itself."""
    with (
        LocalCluster(
            n_workers=WORKERS,
            threads_per_worker=1,
            processes=True,
            memory_limit=memory_limit,
            # Any free port: another cluster may hold the default one.
            dashboard_address=":0",
            local_directory=str(scratch),
        ) as cluster,
        Client(cluster) as client,
    ):
        yield client


def process_peak_rss() -> int:
    """This process's peak resident set size, in bytes.

    On Linux, VmHWM: ru_maxrss survives fork and exec, so a worker started
    from a large process would report its parent's size. Elsewhere, ru_maxrss
    (in bytes on macOS).
    """
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return peak if sys.platform == "darwin" else peak * 1024


def peak_memory(client: Client, started_workers: Sequence[int]) -> PeakMemory:
    workers: dict[str, int] = client.run(process_peak_rss)
    pids: dict[str, int] = client.run(os.getpid)
    return PeakMemory(workers, process_peak_rss(), len(set(pids.values()) - set(started_workers)))


def worker_pids(client: Client) -> list[int]:
    pids: dict[str, int] = client.run(os.getpid)
    return list(pids.values())


def encode_with_zelvane(data: Path, encoded: Path) -> tuple[TargetEncoder, Timings]:
    """Fits on the Dask DataFrame read from data, then writes its encoding to encoded, partition by partition."""
    frame = dd.read_parquet(data)
    start = time.perf_counter()
    encoder = TargetEncoder(SMOOTHING, MIN_SAMPLES_LEAF, target_type="continuous").fit(
        frame[FEATURE_NAMES], frame[TARGET]
    )
    fitted = time.perf_counter()
    # A lazy Dask DataFrame: each partition is encoded, written and dropped in turn.
    encoding = encoder.transform(frame[FEATURE_NAMES])
    encoding.to_parquet(encoded, write_index=False, name_function=part_name)
    return encoder, Timings(fitted - start, time.perf_counter() - fitted)


def parse_args(argv: Sequence[str] | None = None, parser: argparse.ArgumentParser | None = None) -> argparse.Namespace:
    """The data set's and the cluster's options, added to parser if given."""
    parser = parser or argparse.ArgumentParser(description=__doc__.split("\n\n")[0] if __doc__ else None)
    parser.add_argument("--rows", type=float, help=f"rows of the data set (default {DEFAULT_ROWS:,})")
    parser.add_argument("--rows-per-file", type=int, help=f"rows per Parquet file (default {DEFAULT_ROWS_PER_FILE:,})")
    parser.add_argument(
        "--memory-limit",
        type=float,
        default=DEFAULT_MEMORY_LIMIT / GIB,
        help=f"GiB each worker may use (default {DEFAULT_MEMORY_LIMIT // GIB})",
    )
    parser.add_argument("--quick", action="store_true", help=f"{QUICK_ROWS:,} rows in files of {QUICK_ROWS_PER_FILE:,}")
    parser.add_argument("--scratch", type=Path, help="directory for the temporary files (default: the system's)")
    args = parser.parse_args(argv)
    if args.rows is None:
        args.rows = QUICK_ROWS if args.quick else DEFAULT_ROWS
    if args.rows_per_file is None:
        args.rows_per_file = QUICK_ROWS_PER_FILE if args.quick else DEFAULT_ROWS_PER_FILE
    args.rows = int(args.rows)
    args.memory_limit = int(args.memory_limit * GIB)
    if args.rows < 1 or args.rows_per_file < 1 or args.memory_limit < 1:
        parser.error("--rows, --rows-per-file and --memory-limit must be positive")
    return args


def describe(data: DataSet, memory_limit: int) -> str:
    fits = "fits in" if data.bytes_in_memory <= WORKERS * memory_limit else "is larger than"
    return (
        f"{data.rows:,} rows × {len(FEATURES)} categorical columns and a target in {data.files} Parquet files: "
        f"{data.bytes_on_disk / MIB:,.0f} MiB on disk, {data.bytes_in_memory / MIB:,.0f} MiB as pandas DataFrames, "
        f"which {fits} the {WORKERS} workers' {WORKERS * memory_limit / MIB:,.0f} MiB"
    )


def main(argv: Sequence[str] | None = None) -> None:
    args = parse_args(argv)
    with tempfile.TemporaryDirectory(prefix="zelvane-dask-", dir=args.scratch) as scratch_name:
        scratch = Path(scratch_name)
        start = time.perf_counter()
        data = write_data_set(scratch / "input", args.rows, args.rows_per_file)
        print(f"wrote {describe(data, args.memory_limit)} in {time.perf_counter() - start:.1f} s")
        with local_cluster(args.memory_limit, scratch / "workers") as client:
            started_workers = worker_pids(client)
            encoder, timings = encode_with_zelvane(data.directory, scratch / "encoded")
            memory = peak_memory(client, started_workers)
        encoded_bytes = sum(path.stat().st_size for path in (scratch / "encoded").iterdir())
    sizes = ", ".join(f"{name} {len(categories):,}" for name, categories in zip(FEATURE_NAMES, encoder.categories_))
    print(f"categories seen: {sizes}; target mean {encoder.target_mean_:.4f}")
    print(
        f"fit {timings.fit_seconds:.1f} s, transform and write {encoded_bytes / MIB:,.0f} MiB of Parquet "
        f"{timings.transform_seconds:.1f} s"
    )
    workers = ", ".join(f"{rss / MIB:,.0f}" for rss in memory.workers.values())
    print(
        f"peak resident memory (MiB): workers {workers} (limit {args.memory_limit / MIB:,.0f} each), "
        f"this process {memory.client / MIB:,.0f}"
    )
    if memory.replaced_workers:
        print(f"{memory.replaced_workers} worker(s) were restarted: their peaks before the restart are not counted")


if __name__ == "__main__":
    main()
