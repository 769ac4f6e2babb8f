"""results.md and results.png from the measurement records of all worker processes."""

from __future__ import annotations

import os
import platform
from collections import defaultdict
from itertools import product
from pathlib import Path
from statistics import geometric_mean

from competitors import OURS
from workloads import CODES, WIDE_DATASET

MIB = 2**20
FLOOR_LABEL = "numpy.copy floor"
LARGE_POINT_CELLS = 10**6
ITEM_BYTES = {"float64": 8, "float32": 4}
PHASES = (("fit_ms", "fit"), ("transform_ms", "transform"), ("fit_transform_ms", "fit+transform"))
POLARS = "polars group_by+join"
# The speed goals the report checks: fit+transform at least this many times
# faster than the polars idiom at every point; on the wide and long shapes,
# fit and transform within these multiples of one copy of data this large.
POLARS_GOAL = 1.5
WIDE_FIT_GOAL = 20
WIDE_TRANSFORM_GOAL = 5
GOAL_MIN_BYTES = 10**6


def machine_description(versions: dict[str, str]) -> list[str]:
    cpu = "unknown CPU"
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as meminfo:
        memory_kib = int(next(line for line in meminfo if line.startswith("MemTotal:")).split()[1])
    return [
        f"- CPU: {cpu}; {os.cpu_count()} logical CPUs, {len(os.sched_getaffinity(0))} usable by this run",
        f"- Memory: {memory_kib / 2**20:.1f} GiB",
        f"- OS: {platform.system()} {platform.release()}",
        f"- Python {platform.python_version()}; "
        + "; ".join(f"{package} {version}" for package, version in versions.items()),
    ]


def three_figures(value: float) -> str:
    return f"{value:.3g}" if value < 100 else f"{value:,.0f}"


def ratio(numerator: float, denominator: float) -> str:
    return f"{numerator / denominator:.2f}"


def triple(values: list[str]) -> str:
    return " / ".join(values)


def shape_key(record: dict) -> tuple:
    return record["rows"], record["cols"], record["dtype"]


class Results:
    """Records indexed the ways the report reads them."""

    def __init__(self, records: list[dict], peer_names: list[str]):
        self.records = records
        self.peer_names = peer_names
        self.thread_counts = sorted({record["threads"] for record in records if record["competitor"] == OURS})
        self.max_threads = self.thread_counts[-1]
        self.datasets = list(dict.fromkeys(record["dataset"] for record in records))
        self.ours = {
            (record["dataset"], shape_key(record), record["threads"]): record
            for record in records
            if record["competitor"] == OURS
        }

    def ours_at(self, record: dict, threads: int) -> dict | None:
        """Our record for the record's point at the thread count, if a peer record there compares with it."""
        if record["competitor"] != OURS and record["threaded"] and record["threads"] != threads:
            return None
        return self.ours.get((record["dataset"], shape_key(record), threads))

    def peer_ratios(self, peer: str, threads: int, phase: str = "fit_transform_ms") -> list[tuple[float, dict]]:
        """The peer's time for the phase divided by ours at the thread count, per point the peer ran."""
        pairs = [
            (record, self.ours_at(record, threads))
            for record in self.records
            if record["competitor"] == peer and record["skipped"] is None
        ]
        return [(record[phase] / ours[phase], record) for record, ours in pairs if ours is not None]

    def floor_multiples(self, phase: str, threads: int | None = None) -> list[tuple[float, dict]]:
        threads = threads or self.max_threads
        return [
            (record[phase] / record["copy_ms"], record)
            for record in self.records
            if record["competitor"] == OURS and record["threads"] == threads
        ]

    def thread_speedups(
        self, phase: str = "fit_transform_ms", shapes=lambda rows, cols: True
    ) -> list[tuple[float, dict]]:
        """Our time for the phase at 1 thread divided by at the most threads, per point of the chosen shapes."""
        return [
            (self.ours[(dataset, shape, 1)][phase] / record[phase], record)
            for (dataset, shape, threads), record in self.ours.items()
            if threads == self.max_threads and (dataset, shape, 1) in self.ours and shapes(shape[0], shape[1])
        ]

    def peak_fit_over_input(self) -> list[tuple[float, dict]]:
        """Our peak extra memory during fit divided by the size of its input, data and target."""
        return [
            (record["peak_fit_bytes"] / input_bytes(record), record)
            for record in self.records
            if record["competitor"] == OURS
            and record["threads"] == self.max_threads
            and record.get("peak_fit_bytes") is not None
        ]


def input_bytes(record: dict) -> int:
    return (record["rows"] * record["cols"] + record["rows"]) * ITEM_BYTES[record["dtype"]]


def data_bytes(record: dict) -> int:
    return record["rows"] * record["cols"] * ITEM_BYTES[record["dtype"]]


def point_label(record: dict) -> str:
    return f"{record['dataset']}, {record['rows']:,} × {record['cols']} {record['dtype']}"


def ratio_mean(values: list[float]) -> float:
    """The geometric mean of ratios, zero when one is zero (a fit that grew memory by nothing measurable)."""
    return geometric_mean(values) if min(values) > 0 else 0.0


def spread(values: list[float]) -> str:
    if not values:
        return "-"
    return f"{ratio_mean(values):.2f} ({min(values):.2f}–{max(values):.2f}, {len(values)})"


def threads_label(threads: int) -> str:
    return f"{threads} thread{'s' if threads > 1 else ''}"


def peer_columns(results: Results) -> dict[str, list[tuple[float, dict]]]:
    return {
        f"{peer} ÷ ours at {threads_label(threads)}": results.peer_ratios(peer, threads)
        for peer in results.peer_names
        for threads in results.thread_counts
    }


def our_columns(results: Results) -> dict[str, list[tuple[float, dict]]]:
    top = results.max_threads
    columns = {f"ours ÷ copy, {label}": results.floor_multiples(phase) for phase, label in PHASES}
    if top > 1:
        columns[f"ours, 1 thread ÷ {top} threads, fit+transform"] = results.thread_speedups()
        columns[f"ours, 1 thread ÷ {top} threads, fit of ≥ 4 columns"] = results.thread_speedups(
            "fit_ms", lambda rows, cols: cols >= 4
        )
        columns[f"ours, 1 thread ÷ {top} threads, fit of 1 column of ≥ 10⁶ rows"] = results.thread_speedups(
            "fit_ms", lambda rows, cols: cols == 1 and rows >= 10**6
        )
    columns["ours, peak extra memory of fit ÷ input (data + target)"] = results.peak_fit_over_input()
    return columns


def summary_table(results: Results, columns: dict[str, list[tuple[float, dict]]]) -> list[str]:
    lines = ["| data set | " + " | ".join(columns) + " |", "|---|" + "---|" * len(columns)]
    for dataset in [*results.datasets, None]:
        cells = [
            spread([value for value, record in pairs if dataset in (None, record["dataset"])])
            for pairs in columns.values()
        ]
        if dataset is None or any(cell != "-" for cell in cells):
            lines.append(f"| {dataset or '**all**'} | " + " | ".join(cells) + " |")
    return lines


def headline(results: Results) -> list[str]:
    top = results.max_threads
    lines = [
        "## Headline",
        "",
        "Each cell: geometric mean (min–max, points) over the data set's grid.",
        "",
        "### Peers",
        "",
        "A peer's fit+transform time divided by ours at the thread count (above 1: the peer took longer).",
        "",
        *summary_table(results, peer_columns(results)),
        "",
        "### Ours",
        "",
        f"Our time at {top} threads divided by the `numpy.copy` floor; our time at 1 thread divided by ours at "
        f"{top}; our peak extra memory of fit divided by its input.",
        "",
        *summary_table(results, our_columns(results)),
        "",
        *goals(results),
        "### Where we are slow",
        "",
    ]
    for peer, threads in product(results.peer_names, results.thread_counts):
        ratios = sorted(results.peer_ratios(peer, threads), key=lambda item: item[0])
        faster = [item for item in ratios if item[0] < 1]
        if faster:
            lines.append(
                f"- {peer} took less fit+transform time than ours at {threads_label(threads)} on {len(faster)} "
                f"of {len(ratios)} points; lowest ratios: {listing(faster[:5], '.2f')}"
            )
    if top > 1:
        slower = sorted((item for item in results.thread_speedups() if item[0] < 1), key=lambda item: item[0])
        lines.append(
            f"- {top} threads took longer than 1 thread (fit+transform) on {len(slower)} of "
            f"{len(results.thread_speedups())} points; lowest 1-thread ÷ {top}-thread ratios: "
            f"{listing(slower[:5], '.2f')}"
        )
    lines.append("")
    lines.append(
        f"Highest multiples of the copy floor at {LARGE_POINT_CELLS:,} cells or more (smaller matrices "
        "copy within the CPU caches, so their multiples are large by construction):"
    )
    for phase, label in PHASES:
        large = [
            (value, record)
            for value, record in results.floor_multiples(phase)
            if record["rows"] * record["cols"] >= LARGE_POINT_CELLS
        ]
        lines.append(f"- {label}: {listing(sorted(large, key=lambda item: -item[0])[:5], '.0f')}")
    return [*lines, ""]


def goals(results: Results) -> list[str]:
    """Where the speed goals are met: the polars idiom's ratio at every point, and our multiples of the
    copy floor on the wide and long shapes."""
    lines = ["### Goals", ""]
    if POLARS in results.peer_names:
        for threads in results.thread_counts:
            ratios = sorted(results.peer_ratios(POLARS, threads), key=lambda item: item[0])
            short = [item for item in ratios if item[0] < POLARS_GOAL]
            lines.append(
                f"- {POLARS} ÷ ours at {threads_label(threads)}, fit+transform, at least {POLARS_GOAL:g} at every "
                f"point: met at {len(ratios) - len(short)} of {len(ratios)} points"
                + (f"; lowest: {listing(short[:5], '.2f')}" if short else "")
            )
    wide_records = [
        record for record in results.records if record["dataset"] == WIDE_DATASET and record["competitor"] == OURS
    ]
    if wide_records:
        lines += [
            "",
            f"Wide and long shapes: goal fit within {WIDE_FIT_GOAL:g}× and transform within "
            f"{WIDE_TRANSFORM_GOAL:g}× of one copy of the data at every shape above {GOAL_MIN_BYTES / 1e6:g} MB.",
            "",
            "| rows × cols | categories | dtype | threads | data MB | copy ms | fit ÷ copy | transform ÷ copy | goal |",
            "|---|---|---|---|---|---|---|---|---|",
        ]
        for record in sorted(wide_records, key=lambda record: (shape_key(record), record["threads"])):
            fit, transform = (record[phase] / record["copy_ms"] for phase in ("fit_ms", "transform_ms"))
            if data_bytes(record) <= GOAL_MIN_BYTES:
                verdict = "-"
            else:
                verdict = "met" if fit <= WIDE_FIT_GOAL and transform <= WIDE_TRANSFORM_GOAL else "missed"
            lines.append(
                f"| {record['rows']:,} × {record['cols']:,} | {record['cardinality']} | {record['dtype']} "
                f"| {record['threads']} | {data_bytes(record) / 1e6:.3g} | {three_figures(record['copy_ms'])} "
                f"| {fit:.1f} | {transform:.1f} | {verdict} |"
            )
    return [*lines, ""]


def listing(items: list[tuple[float, dict]], value_format: str) -> str:
    return "; ".join(f"{point_label(record)} ({value:{value_format}})" for value, record in items) or "none"


def table_header(results: Results) -> list[str]:
    versus = [f"peer ÷ ours at {threads_label(threads)} (fit / transform / f+t)" for threads in results.thread_counts]
    columns = [
        "rows × cols",
        "dtype",
        "competitor",
        "threads",
        "fit ms",
        "transform ms",
        "fit+transform ms",
        *versus,
        "÷ copy floor (fit / transform / f+t)",
        "peak extra RSS MiB (fit / transform)",
        "best of (fit / transform / f+t)",
    ]
    return ["| " + " | ".join(columns) + " |", "|" + "---|" * len(columns)]


def table_row(record: dict, results: Results) -> str:
    shape = f"{record['rows']:,} × {record['cols']}"
    start = f"| {shape} | {record['dtype']} | {record['competitor']} | {record['threads']} "
    blank_versus = "| " * len(results.thread_counts)
    if record["skipped"]:
        return start + f"| skipped: {record['skipped']} | | {blank_versus}| | | |"
    times = " | ".join(three_figures(record[phase]) for phase, _ in PHASES)
    repeats = triple([str(count) for count in record["repeats"]])
    if record["competitor"] == OURS:
        floor = triple([ratio(record[phase], record["copy_ms"]) for phase, _ in PHASES])
        memory = triple(
            [
                three_figures(record[key] / MIB) if record[key] is not None else "n/a"
                for key in ("peak_fit_bytes", "peak_transform_bytes")
            ]
        )
        return start + f"| {times} {blank_versus}| {floor} | {memory} | {repeats} |"
    versus = []
    for threads in results.thread_counts:
        ours = results.ours_at(record, threads)
        versus.append("" if ours is None else triple([ratio(record[phase], ours[phase]) for phase, _ in PHASES]))
    return start + f"| {times} | " + " | ".join(versus) + f" | | | {repeats} |"


def dataset_section(dataset: str, results: Results, notes: list[str]) -> list[str]:
    lines = [f"## {dataset}", "", *table_header(results)]
    records = [record for record in results.records if record["dataset"] == dataset]
    order = {name: index for index, name in enumerate([OURS, *results.peer_names])}
    shapes = sorted({shape_key(record) for record in records}, key=lambda key: (key[0], key[1], key[2] != "float64"))
    blank_versus = "| " * len(results.thread_counts)
    for shape in shapes:
        at_shape = [record for record in records if shape_key(record) == shape]
        at_shape.sort(key=lambda record: (order[record["competitor"]], record["threads"]))
        for record in at_shape:
            lines.append(table_row(record, results))
            if record["competitor"] == OURS and record["threads"] == results.max_threads:
                lines.append(
                    f"| {shape[0]:,} × {shape[1]} | {shape[2]} | numpy.copy (floor) | 1 | | | "
                    f"{three_figures(record['copy_ms'])} {blank_versus}| | | |"
                )
    lines.append("")
    lines += [f"- {note}" for note in notes]
    return [*lines, ""]


def preamble(title: str, context: dict, notes: list[str]) -> list[str]:
    """A results page's title, machine, run, method and competitors, with the notes on the whole run."""
    return [
        f"# {title}",
        "",
        "## Machine",
        "",
        *context["machine"],
        "",
        "## Run",
        "",
        *context["run"],
        "",
        "## How to read the tables",
        "",
        *(f"- {line}" for line in context["method"]),
        "",
        "## Competitors",
        "",
        *(f"- **{name}**: {description}" for name, description in context["descriptions"].items()),
        *(f"- {note}" for note in notes),
        "",
    ]


def write_markdown(path: Path, records: list[dict], notes: dict[str, list[str]], context: dict) -> None:
    results = Results(records, context["peer_names"])
    lines = [*preamble("zelvane_encoders target-encoding benchmark", context, notes.get("", [])), *headline(results)]
    for dataset in results.datasets:
        lines += dataset_section(dataset, results, notes.get(dataset, []))
    path.write_text("\n".join(lines))


def readme_table(records: list[dict], peer_names: list[str]) -> list[str]:
    """The README's summary: per data set, geometric means with the lowest (peers) or highest (ours) point."""
    results = Results(records, peer_names)
    top = results.max_threads
    per_thread = " / ".join(str(threads) for threads in results.thread_counts)
    columns: dict[str, tuple[list[list[tuple[float, dict]]], bool]] = {
        f"{peer.split()[0]} ÷ ours, {per_thread} threads": (
            [results.peer_ratios(peer, threads) for threads in results.thread_counts],
            False,
        )
        for peer in results.peer_names
    }
    columns[f"ours ÷ copy, fit ({top} threads)"] = ([results.floor_multiples("fit_ms")], True)
    columns[f"ours ÷ copy, transform ({top} threads)"] = ([results.floor_multiples("transform_ms")], True)
    if top > 1:
        columns[f"fit, 1 thread ÷ {top} threads (≥ 4 columns)"] = (
            [results.thread_speedups("fit_ms", lambda rows, cols: cols >= 4)],
            False,
        )
    columns["peak fit memory ÷ input"] = ([results.peak_fit_over_input()], True)
    lines = ["| data set | " + " | ".join(columns) + " |", "|---|" + "---|" * len(columns)]
    for dataset in [*results.datasets, None]:
        cells = []
        for series, highest_is_worst in columns.values():
            chosen = [[value for value, record in pairs if dataset in (None, record["dataset"])] for pairs in series]
            if not all(chosen):
                cells.append("-")
                continue
            worst = max if highest_is_worst else min
            means = " / ".join(f"{ratio_mean(values):.2f}" for values in chosen)
            extremes = " / ".join(f"{worst(values):.2f}" for values in chosen)
            cells.append(f"{means} ({extremes})")
        lines.append(f"| {dataset or '**all**'} | " + " | ".join(cells) + " |")
    return lines


def write_plot(path: Path, records: list[dict], cols: int | None) -> None:
    """fit+transform time against rows on uniform float64 codes, one panel per cardinality."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    uniform = [
        record
        for record in records
        if record["distribution"] == "uniform"
        and record["keys"] == CODES
        and record["dataset"] != WIDE_DATASET
        and record["dtype"] == "float64"
        and record["skipped"] is None
    ]
    if cols is None:
        rows_run = defaultdict(set)
        for record in uniform:
            rows_run[record["cols"]].add(record["rows"])
        cols = max(rows_run, key=lambda count: (len(rows_run[count]), count), default=None)
    chosen = sorted(
        (record for record in uniform if record["cols"] == cols),
        key=lambda record: (record["competitor"] != OURS, record["threads"]),
    )
    cardinalities = list(dict.fromkeys(record["cardinality"] for record in chosen))
    if not cardinalities:
        return
    top_threads = max(record["threads"] for record in chosen)
    series: dict[str, dict[str, dict[int, float]]] = defaultdict(lambda: defaultdict(dict))
    for record in chosen:
        label = (
            f"{record['competitor']}, {threads_label(record['threads'])}"
            if record["threaded"]
            else record["competitor"]
        )
        series[label][record["cardinality"]][record["rows"]] = record["fit_transform_ms"]
        if record["competitor"] == OURS and record["threads"] == top_threads:
            series[FLOOR_LABEL][record["cardinality"]][record["rows"]] = record["copy_ms"]
    figure, axes = plt.subplots(
        1, len(cardinalities), figsize=(3.6 * len(cardinalities) + 2.6, 4.2), squeeze=False, sharey=True
    )
    for axis, cardinality in zip(axes[0], cardinalities):
        for index, (label, by_cardinality) in enumerate(series.items()):
            points = by_cardinality.get(cardinality, {})
            rows = sorted(points)
            axis.plot(
                rows,
                [points[row] for row in rows],
                "--" if label == FLOOR_LABEL else "-",
                marker="o",
                color=f"C{index}",
                linewidth=2.5 if label.startswith(OURS) else 1.2,
                label=label,
            )
        axis.set_xscale("log")
        axis.set_yscale("log")
        axis.set_xlabel("rows")
        axis.set_title("all-unique codes" if cardinality == "unique" else f"{int(cardinality):,} categories")
        axis.grid(True, which="both", alpha=0.3)
    axes[0][0].set_ylabel("fit+transform ms (best of repeats)")
    handles, labels = axes[0][0].get_legend_handles_labels()
    figure.legend(handles, labels, loc="center right", fontsize=8)
    figure.suptitle(f"fit+transform time, synthetic uniform codes, {cols} column(s), float64")
    figure.tight_layout(rect=(0, 0, 1 - 2.5 / figure.get_figwidth(), 1))
    figure.savefig(path, dpi=110)
    plt.close(figure)


def ordered_notes(pairs: list[tuple[str, str]]) -> dict[str, list[str]]:
    notes: dict[str, list[str]] = defaultdict(list)
    for dataset, text in pairs:
        if text not in notes[dataset]:
            notes[dataset].append(text)
    return notes
