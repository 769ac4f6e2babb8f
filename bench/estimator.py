"""Times zelvane_sklearn's TargetEncoder against scikit-learn's and category_encoders' on categorical tables.

The estimator's peers and data, at the versions of the committed results:

    pip install -r bench/requirements.txt

Usage:

    python bench/estimator.py              # default grid (about 20 minutes on 2 cores), writes bench/results/
    python bench/estimator.py --quick      # small grid for CI, writes to a temporary directory (or --out DIR)
    python bench/update_readme.py          # copies the headline of bench/results/ into README.md

Each data set is given in every input form a user has (NumPy `object`
strings, pandas `str` and `category` columns, polars String columns, NumPy
integer codes); every encoder is timed on each form it accepts, in one
process. Floors are measured in the same run: one `pandas.factorize` of the
columns, one lookup of every value in a hash index of the categories, and
the native fit on the codes. Writes estimator.md and estimator.json. Exits 2
if our encodings differ from the native encoder's on the same categories;
timings are reported, never checked.
"""

from __future__ import annotations

import argparse
import gc
import importlib.util
import sys
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from datetime import datetime, timezone
from itertools import product
from typing import Any

import competitors
import numpy as np
from estimator_report import write_markdown
from harness import PeerCostModel, Recipe, add_run_options, fill_defaults, made, results_directory, write_results
from measure import in_new_process, peak_extra_rss, peak_rss_measurable, time_best
from report import machine_description
from workloads import FLIGHTS_DATASET, FLIGHTS_REQUIREMENT, FLIGHTS_TARGET, MISSING_FLIGHTS, flights_table

OURS = "zelvane_sklearn"
MISSING_OURS = (
    "zelvane_sklearn is not importable: install this project (`pip install .`) into the interpreter that runs "
    "the benchmark"
)
EXIT_MISSING_REQUIREMENT = 1
EXIT_DISAGREEMENT = 2
FLIGHTS_FEATURES = ("carrier", "origin", "dest", "tailnum", "month", "hour")
FOLDS = 5
SEED = 0
OBJECT, STR, CATEGORY, POLARS, CODES = (
    "NumPy object",
    "pandas str",
    "pandas category",
    "polars String",
    "NumPy int64 codes",
)
INPUTS = (OBJECT, STR, CATEGORY, POLARS, CODES)
FRAMES = (STR, CATEGORY, POLARS)

FULL_DEFAULTS = dict(
    rows="1e6,1e7",
    cols="4,8",
    cardinality="10,1000,100000",
    flights_rows=None,
    repeats=5,
    budget=1.0,
    peer_limit=30.0,
)
QUICK_DEFAULTS = dict(
    rows="1e4",
    cols="4",
    cardinality="10,1000",
    flights_rows=10_000,
    repeats=2,
    budget=0.05,
    peer_limit=60.0,
)
ONE_ROW_REPEATS = 200
ONE_ROW_BUDGET = 0.5


class DisagreementError(Exception):
    pass


@dataclass(frozen=True)
class Table:
    """A data set as loaded: a pandas DataFrame of its feature columns and the target."""

    dataset: str
    frame: Any
    target: np.ndarray
    cardinality: str

    @property
    def rows(self) -> int:
        return len(self.frame)

    @property
    def cols(self) -> int:
        return len(self.frame.columns)


def parse_args(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_run_options(parser)
    parser.add_argument("--rows", help="synthetic row counts, e.g. 1e6,1e7")
    parser.add_argument("--cols", help="synthetic column counts, e.g. 4,8")
    parser.add_argument("--cardinality", help="categories per synthetic column, e.g. 10,1000,100000")
    parser.add_argument("--inputs", default=",".join(INPUTS), help=f"input forms, from: {', '.join(INPUTS)}")
    args = parser.parse_args(argv)
    fill_defaults(args, QUICK_DEFAULTS, FULL_DEFAULTS)
    args.rows = [int(float(item)) for item in args.rows.split(",")]
    args.cols = [int(item) for item in args.cols.split(",")]
    args.cardinality = [int(float(item)) for item in args.cardinality.split(",")]
    args.inputs = args.inputs.split(",")
    unknown = sorted(set(args.inputs) - set(INPUTS))
    if unknown:
        parser.error(f"--inputs: unknown {', '.join(unknown)}; choose from {', '.join(INPUTS)}")
    return args


# ---------------------------------------------------------------- data


def flights(row_limit: int | None) -> Table:
    table = flights_table(row_limit)
    return Table(
        dataset=FLIGHTS_DATASET,
        frame=table[list(FLIGHTS_FEATURES)].reset_index(drop=True),
        target=table[FLIGHTS_TARGET].to_numpy(np.float64),
        cardinality="mixed",
    )


def synthetic(rows: int, cols: int, cardinality: int) -> Table:
    """String categories drawn uniformly per column; the target is exponential (positive, skewed)."""
    import pandas as pd

    rng = np.random.default_rng(SEED)
    width = len(str(cardinality - 1))
    categories = np.array([f"category {index:0{width}d}" for index in range(cardinality)], dtype=object)
    frame = pd.DataFrame({f"c{col}": categories[rng.integers(0, cardinality, rows)] for col in range(cols)})
    return Table(
        dataset=f"synthetic strings, {cardinality:,} categories",
        frame=frame,
        target=rng.exponential(10.0, rows),
        cardinality=str(cardinality),
    )


def tables(args: argparse.Namespace) -> Iterator[tuple[Recipe, Table]]:
    """Flights first, then the synthetic tables from the smallest up, so peers' costs extrapolate; each with
    its recipe."""
    if args.flights_rows != 0:
        yield made(flights, args.flights_rows)
    for rows, cols, cardinality in sorted(product(args.rows, args.cols, args.cardinality)):
        yield made(synthetic, rows, cols, cardinality)


def as_input(table: Table, form: str) -> Any:
    """The table's features in one input form, built outside the timed region."""
    import pandas as pd
    import polars as pl

    frame = table.frame
    if form == OBJECT:
        return frame.to_numpy(object)
    if form == STR:
        return frame
    if form == CATEGORY:
        return frame.astype("category")
    if form == POLARS:
        return pl.DataFrame(
            {
                name: pl.Series(column.to_numpy(object), dtype=pl.String, nan_to_null=True)
                if pd.api.types.is_string_dtype(column)
                else pl.Series(column.to_numpy())
                for name, column in frame.items()
            }
        )
    return category_codes(table)


def category_codes(table: Table) -> np.ndarray:
    """Each column's values numbered in order of first appearance, a missing value as a category of its own."""
    import pandas as pd

    return np.column_stack([pd.factorize(column, use_na_sentinel=False)[0] for _, column in table.frame.items()])


def first_row(data: Any) -> Any:
    return data[:1] if isinstance(data, np.ndarray) else data.head(1)


def input_bytes(data: Any, target: np.ndarray) -> int:
    """The input arrays' own buffers: an object column counts its pointers, not the strings they share."""
    if isinstance(data, np.ndarray):
        size = data.nbytes
    elif hasattr(data, "estimated_size"):
        size = data.estimated_size()
    else:
        size = int(data.memory_usage(index=False, deep=False).sum())
    return size + target.nbytes


def feature_columns(data: Any) -> list[Any]:
    if isinstance(data, np.ndarray):
        return [data[:, col] for col in range(data.shape[1])]
    return [data[name] for name in data.columns]


# ---------------------------------------------------------------- encoders


@dataclass(frozen=True)
class Encoder:
    name: str
    make: Callable[[Any], Any]
    # Whether its fit_transform cross-fits; one that does not is not timed there.
    cross_fits: bool
    description: str


def ours() -> Encoder:
    from zelvane_sklearn import TargetEncoder

    return Encoder(
        name=OURS,
        make=lambda data: TargetEncoder(
            competitors.SMOOTHING,
            competitors.MIN_SAMPLES_LEAF,
            target_type="continuous",
            cv=FOLDS,
            random_state=SEED,
        ),
        cross_fits=True,
        description=f"`zelvane_sklearn.TargetEncoder({competitors.SMOOTHING}, {competitors.MIN_SAMPLES_LEAF}, "
        f'target_type="continuous", cv={FOLDS}, random_state={SEED})`; ndarray out.',
    )


def sklearn_peer() -> Encoder:
    from sklearn.model_selection import KFold
    from sklearn.preprocessing import TargetEncoder

    return Encoder(
        name="scikit-learn TargetEncoder",
        make=lambda data: TargetEncoder(
            target_type="continuous",
            smooth=competitors.SMOOTHING,
            cv=KFold(FOLDS, shuffle=True, random_state=SEED),
        ),
        cross_fits=True,
        description=f'`TargetEncoder(target_type="continuous", smooth={competitors.SMOOTHING}, '
        f"cv=KFold({FOLDS}, shuffle=True, random_state={SEED}))`, the folds ours draws; its blend is the "
        "m-estimate, so numbers differ and are not compared. ndarray out.",
    )


def category_encoders_peer() -> Encoder:
    from category_encoders import TargetEncoder

    def make(data: Any) -> Any:
        names = list(range(data.shape[1])) if isinstance(data, np.ndarray) else list(data.columns)
        # Numeric columns are left alone unless named.
        return TargetEncoder(cols=names, smoothing=competitors.SMOOTHING, min_samples_leaf=competitors.MIN_SAMPLES_LEAF)

    return Encoder(
        name="category_encoders TargetEncoder",
        make=make,
        cross_fits=False,
        description=f"`TargetEncoder(cols=all, smoothing={competitors.SMOOTHING}, "
        f"min_samples_leaf={competitors.MIN_SAMPLES_LEAF})`; its fit_transform does not cross-fit, so it is not "
        "timed there. DataFrame out.",
    )


def available_peers() -> tuple[list[Encoder], list[str]]:
    peers, missing = [], []
    for factory in (sklearn_peer, category_encoders_peer):
        try:
            peers.append(factory())
        except ImportError as error:
            missing.append(f"{factory.__name__}: not installed ({error})")
    return peers, missing


# ---------------------------------------------------------------- measurement


def peer_kind(peer: Encoder, table: Table, form: str) -> tuple[str, str, str]:
    """A peer's time extrapolates from larger tables of the same cardinality in the same input form."""
    return peer.name, table.cardinality, form


def new_record(encoder: str, table: Table, form: str) -> dict:
    return dict(
        dataset=table.dataset,
        rows=table.rows,
        cols=table.cols,
        cardinality=table.cardinality,
        input=form,
        encoder=encoder,
        skipped=None,
        fit_ms=None,
        transform_ms=None,
        fit_transform_ms=None,
        one_row_ms=None,
        repeats=None,
    )


def time_encoder(encoder: Encoder, data: Any, target: np.ndarray, record: dict, args: argparse.Namespace) -> Any:
    """Times fit, transform, cross-fitted fit_transform and a one-row transform into the record; returns the
    fitted encoder and its transform's output."""
    fit, model = time_best(lambda: encoder.make(data).fit(data, target), args.repeats, args.budget)
    transform, output = time_best(lambda: model.transform(data), args.repeats, args.budget)
    one_row_data = first_row(data)
    one_row, _ = time_best(lambda: model.transform(one_row_data), ONE_ROW_REPEATS, ONE_ROW_BUDGET)
    repeats = [fit.repeats, transform.repeats]
    if encoder.cross_fits:
        both, _ = time_best(lambda: encoder.make(data).fit_transform(data, target), args.repeats, args.budget)
        record["fit_transform_ms"] = both.seconds * 1e3
        repeats.append(both.repeats)
    record.update(
        fit_ms=fit.seconds * 1e3,
        transform_ms=transform.seconds * 1e3,
        one_row_ms=one_row.seconds * 1e3,
        repeats=[*repeats, one_row.repeats],
    )
    return model, output


def measure_floors(data: Any, record: dict, args: argparse.Namespace) -> None:
    """One pandas.factorize of every column, and one lookup of every value in a hash index of the column's
    categories (the index built beforehand), on the same columns as the encoders get."""
    import pandas as pd

    columns = feature_columns(data)
    factorize, _ = time_best(lambda: [pd.factorize(column) for column in columns], args.repeats, args.budget)
    indexes = [pd.Index(pd.unique(column)) for column in columns]
    lookup, _ = time_best(
        lambda: [index.get_indexer(column) for index, column in zip(indexes, columns)], args.repeats, args.budget
    )
    record.update(factorize_ms=factorize.seconds * 1e3, lookup_ms=lookup.seconds * 1e3)


def native_reference(table: Table, args: argparse.Namespace) -> tuple[np.ndarray, float]:
    """The native encoder's encodings of the table's category codes, and its fit time on them."""
    from zelvane_encoders import TargetEncoder_f64

    codes = category_codes(table).astype(np.float64)

    def fit() -> Any:
        return TargetEncoder_f64.fit(
            codes, table.target, smoothing=competitors.SMOOTHING, min_samples_leaf=competitors.MIN_SAMPLES_LEAF
        )

    timing, model = time_best(fit, args.repeats, args.budget)
    return model.transform(codes), timing.seconds * 1e3


def check_agreement(output: Any, expected: np.ndarray, table: Table, form: str) -> None:
    actual = np.asarray(output, dtype=np.float64)
    if actual.shape == expected.shape and np.array_equal(actual, expected, equal_nan=True):
        return
    where = f"{table.dataset}, {table.rows:,} × {table.cols}, {form}"
    if actual.shape != expected.shape:
        raise DisagreementError(f"{OURS} returned shape {actual.shape}, the native encoder {expected.shape} ({where})")
    row, col = np.argwhere(~((actual == expected) | (np.isnan(actual) & np.isnan(expected))))[0]
    raise DisagreementError(
        f"{OURS} disagrees with the native encoder on the same categories ({where}): at row {row}, column {col} "
        f"(value {table.frame.iat[row, col]!r}) it gives {actual[row, col]!r}, the native encoder "
        f"{expected[row, col]!r}. Its timings would be of a different computation."
    )


def measure_ours(
    mine: Encoder, table: Table, form: str, data: Any, reference: tuple[np.ndarray, float], args: argparse.Namespace
) -> dict:
    expected, native_fit_ms = reference
    record = new_record(mine.name, table, form)
    _, output = time_encoder(mine, data, table.target, record, args)
    check_agreement(output, expected, table, form)
    record.update(native_fit_ms=native_fit_ms, input_bytes=input_bytes(data, table.target))
    if form in (OBJECT, STR):
        measure_floors(data, record, args)
    return record


def fit_peak_of_ours(recipe: Recipe, form: str) -> int:
    """Peak extra memory of a new encoder's fit on the recipe's table in the form, in this process; run in a
    new one, whose native module has kept no buffers of earlier points for the fit to reuse. The input is
    built here as it was for the timed calls: a polars frame sent whole would arrive in several chunks."""
    mine = ours()
    warm_up([mine], [form])
    table = recipe.make()
    data = as_input(table, form)
    peak, _ = peak_extra_rss(lambda: mine.make(data).fit(data, table.target))
    return peak


def measure_peer(
    peer: Encoder, table: Table, form: str, data: Any, args: argparse.Namespace, cost: PeerCostModel
) -> dict:
    record = new_record(peer.name, table, form)
    predicted = cost.predict(peer_kind(peer, table, form), table.rows * table.cols)
    if predicted is not None and predicted > args.peer_limit:
        record["skipped"] = f"extrapolated {predicted:.0f} s > --peer-limit {args.peer_limit:g} s"
        return record
    started = time.perf_counter()
    try:
        time_encoder(peer, data, table.target, record, args)
    except (TypeError, ValueError) as error:
        record["skipped"] = f"does not take this input: {type(error).__name__}: {error}"
    else:
        cost.observe(peer_kind(peer, table, form), table.rows * table.cols, time.perf_counter() - started)
    return record


def measure_table(
    table: Table, mine: Encoder, peers: list[Encoder], args: argparse.Namespace, cost: PeerCostModel
) -> list[list[dict]]:
    """The records of each input form's point, ours first."""
    reference = native_reference(table, args)
    points = []
    for form in args.inputs:
        data = as_input(table, form)
        point = [measure_ours(mine, table, form, data, reference, args)]
        point += [measure_peer(peer, table, form, data, args, cost) for peer in peers]
        print(progress_line(point), file=sys.stderr, flush=True)
        points.append(point)
    return points


def progress_line(records: list[dict]) -> str:
    first = records[0]
    parts = [
        f"{record['encoder']} skipped"
        if record["skipped"]
        else f"{record['encoder']} fit {record['fit_ms']:.1f} transform {record['transform_ms']:.1f}"
        for record in records
    ]
    return f"{first['dataset']}, {first['rows']:,} × {first['cols']}, {first['input']}: ms: " + "; ".join(parts)


def method_notes(args: argparse.Namespace) -> list[str]:
    return [
        f"Times are wall-clock milliseconds, the best of 2 to {args.repeats} calls; a timing stops repeating once "
        f"its calls add up to {args.budget:g} s. fit is a new encoder's fit; transform is the fitted encoder's "
        f"transform of the same rows; fit_transform is a new encoder's cross-fitted fit_transform ({FOLDS} "
        f"shuffled folds on both sides); one-row transform is the fitted encoder's transform of the input's first "
        f"row, in the same form (a one-row DataFrame for frames), best of up to {ONE_ROW_REPEATS} calls.",
        "Everything is timed in one process at the machine's default thread count; pandas, scikit-learn and "
        "category_encoders are single-threaded.",
        "Input forms: NumPy `object` arrays of Python strings (ints for the flights table's month and hour); "
        "pandas DataFrames with pandas' default `str` columns as loaded, and the same cast to `category`; polars "
        "DataFrames of String columns; NumPy int64 arrays of each column's category codes. Each is built outside "
        "the timed region. A peer that raises on an input form is listed as not taking it.",
        "Floors, on the same columns in the same form (object strings only): one `pandas.factorize` of each "
        "column, and one `pandas.Index.get_indexer` of each column in an index of its categories built "
        "beforehand. The native fit is `zelvane_encoders.TargetEncoder_f64.fit` on the float64 category codes.",
        "Peak extra memory of fit (MiB) is measured on one extra call of a new encoder's fit, in a new process "
        "for each point, once every point is timed, after a warm-up on a tiny input of the same form (the native "
        "module keeps freed buffers for its next ones, so a fit after earlier points could reuse theirs), the "
        "way bench/run.py measures it "
        "(glibc's malloc_trim, the kernel's peak resident set reset through "
        "/proc/self/clear_refs, then VmHWM after the call minus VmRSS before it); it counts the fitted encoder.",
        "The input size is the input arrays' own buffers and the target's: an object column counts 8-byte "
        "pointers, not the strings they share; a polars frame its estimated size.",
        f"Our transform's output is checked to equal the native encoder's on the same category codes, bit for bit, "
        f"at every point; the run aborts if it differs. A peer is skipped where its calls on a point, extrapolated "
        f"from the largest point of the same cardinality and input form it ran, exceed --peer-limit "
        f"{args.peer_limit:g} s.",
    ]


def warm_up(encoders: list[Encoder], forms: list[str]) -> None:
    """The first call of each starts thread pools and imports lazily; this keeps that out of what is measured."""
    tiny = synthetic(1000, 2, 10)
    for encoder, form in product(encoders, forms):
        data = as_input(tiny, form)
        try:
            encoder.make(data).fit(data, tiny.target).transform(data)
        except (TypeError, ValueError):
            continue


def run(args: argparse.Namespace, argv: list[str]) -> int:
    if importlib.util.find_spec(OURS) is None:
        print(f"error: {MISSING_OURS}", file=sys.stderr)
        return EXIT_MISSING_REQUIREMENT
    if args.flights_rows != 0 and importlib.util.find_spec(FLIGHTS_REQUIREMENT) is None:
        print(f"error: {MISSING_FLIGHTS}", file=sys.stderr)
        return EXIT_MISSING_REQUIREMENT
    started = time.perf_counter()
    out = results_directory(args, "zelvane-estimator-")
    mine = ours()
    peers, notes = available_peers()
    warm_up([mine, *peers], args.inputs)
    gc.freeze()
    args.memory = peak_rss_measurable()
    if not args.memory:
        notes.append("Peak memory is not measurable here (needs glibc and a writable /proc/self/clear_refs).")
    cost = PeerCostModel()
    records: list[dict] = []
    measured_later: list[tuple[dict, Recipe, str]] = []
    try:
        for recipe, table in tables(args):
            for form, point in zip(args.inputs, measure_table(table, mine, peers, args, cost)):
                records += point
                measured_later.append((point[0], recipe, form))
    except DisagreementError as error:
        print(f"\nAGREEMENT CHECK FAILED: {error}", file=sys.stderr)
        return EXIT_DISAGREEMENT
    # After every timing, as bench/run.py does: the new processes' memory, given back, would slow the calls
    # timed next on a virtual machine that hands free memory back to its host.
    for record, recipe, form in measured_later if args.memory else []:
        record["peak_fit_bytes"] = in_new_process(fit_peak_of_ours, recipe, form)
    elapsed = time.perf_counter() - started
    context = dict(
        machine=machine_description(competitors.package_versions()),
        run=[
            f"- `python bench/estimator.py {' '.join(argv)}` ({'quick' if args.quick else 'full'} grid), "
            f"{datetime.now(timezone.utc):%Y-%m-%d %H:%M} UTC, {elapsed:.0f} s in all",
            (
                f"- flights: columns {', '.join(FLIGHTS_FEATURES)}, target {FLIGHTS_TARGET}, "
                + ("all rows" if args.flights_rows is None else f"first {args.flights_rows:,} rows")
            )
            if args.flights_rows != 0
            else "- flights: not run",
            f"- synthetic: rows {args.rows}, columns {args.cols}, categories {args.cardinality}; seed {SEED}",
            f"- input forms: {', '.join(args.inputs)}",
        ],
        method=method_notes(args),
        descriptions={encoder.name: encoder.description for encoder in [mine, *peers]},
        peer_names=[peer.name for peer in peers],
        notes=notes,
    )
    write_results(out, "estimator", records, context, lambda path: write_markdown(path, records, context))
    print(f"finished in {elapsed:.1f} s")
    return 0


def main() -> int:
    argv = sys.argv[1:]
    return run(parse_args(argv), argv)


if __name__ == "__main__":
    sys.exit(main())
