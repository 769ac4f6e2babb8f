"""results.md and results.png from the measurement records of all worker processes."""

from __future__ import annotations

import os
import platform
from collections import defaultdict
from pathlib import Path
from statistics import geometric_mean

from competitors import OURS

MIB = 2**20
FLOOR_LABEL = "numpy.copy floor"
LARGE_POINT_CELLS = 10**6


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
        self.max_threads = max(record["threads"] for record in records)
        self.datasets = list(dict.fromkeys(record["dataset"] for record in records))
        self.ours = {
            (record["dataset"], shape_key(record), record["threads"]): record
            for record in records
            if record["competitor"] == OURS
        }

    def ours_at_max_threads(self, record: dict) -> dict:
        return self.ours[(record["dataset"], shape_key(record), self.max_threads)]

    def peer_ratios(self, peer: str) -> list[tuple[float, dict]]:
        return [
            (record["fit_transform_ms"] / self.ours_at_max_threads(record)["fit_transform_ms"], record)
            for record in self.records
            if record["competitor"] == peer and record["skipped"] is None
        ]

    def floor_multiples(self, phase: str) -> list[tuple[float, dict]]:
        return [
            (record[phase] / record["copy_ms"], record)
            for record in self.records
            if record["competitor"] == OURS and record["threads"] == self.max_threads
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
    itemsize = {"float64": 8, "float32": 4}[record["dtype"]]
    return (record["rows"] * record["cols"] + record["rows"]) * itemsize


def point_label(record: dict) -> str:
    return f"{record['dataset']}, {record['rows']:,} × {record['cols']} {record['dtype']}"


def spread(values: list[float]) -> str:
    if not values:
        return "-"
    return f"{geometric_mean(values):.2f} ({min(values):.2f}–{max(values):.2f}, {len(values)})"


def headline(results: Results) -> list[str]:
    top = results.max_threads
    phases = (("fit_ms", "fit"), ("transform_ms", "transform"), ("fit_transform_ms", "fit+transform"))
    columns = {f"{peer} ÷ ours": results.peer_ratios(peer) for peer in results.peer_names}
    columns.update({f"ours ÷ copy, {label}": results.floor_multiples(phase) for phase, label in phases})
    if top > 1:
        columns[f"ours, 1 thread ÷ {top} threads, fit+transform"] = results.thread_speedups()
        columns[f"ours, 1 thread ÷ {top} threads, fit of ≥ 4 columns"] = results.thread_speedups(
            "fit_ms", lambda rows, cols: cols >= 4
        )
        columns[f"ours, 1 thread ÷ {top} threads, fit of 1 column of ≥ 10⁶ rows"] = results.thread_speedups(
            "fit_ms", lambda rows, cols: cols == 1 and rows >= 10**6
        )
    columns["ours, peak extra memory of fit ÷ input (data + target)"] = results.peak_fit_over_input()
    lines = [
        "## Headline",
        "",
        f"Each cell: geometric mean (min–max, points) over the data set's grid. '÷ ours' divides a peer's "
        f"fit+transform time by ours at {top} threads (above 1: the peer took longer); 'ours ÷ copy' divides "
        f"our time at {top} threads by the `numpy.copy` floor.",
        "",
        "| data set | " + " | ".join(columns) + " |",
        "|---|" + "---|" * len(columns),
    ]
    for dataset in [*results.datasets, None]:
        cells = [
            spread([value for value, record in pairs if dataset in (None, record["dataset"])])
            for pairs in columns.values()
        ]
        lines.append(f"| {dataset or '**all**'} | " + " | ".join(cells) + " |")
    lines += ["", "### Where we are slow", ""]
    for peer in results.peer_names:
        ratios = sorted(results.peer_ratios(peer), key=lambda item: item[0])
        faster = [item for item in ratios if item[0] < 1]
        if faster:
            lines.append(
                f"- {peer} took less fit+transform time than ours on {len(faster)} of {len(ratios)} points; "
                f"lowest ratios: {listing(faster[:5], '.2f')}"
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
    for phase, label in phases:
        large = [
            (value, record)
            for value, record in results.floor_multiples(phase)
            if record["rows"] * record["cols"] >= LARGE_POINT_CELLS
        ]
        lines.append(f"- {label}: {listing(sorted(large, key=lambda item: -item[0])[:5], '.0f')}")
    return [*lines, ""]


def listing(items: list[tuple[float, dict]], value_format: str) -> str:
    return "; ".join(f"{point_label(record)} ({value:{value_format}})" for value, record in items) or "none"


TABLE_HEADER = [
    "| rows × cols | dtype | competitor | threads | fit ms | transform ms | fit+transform ms "
    "| peer ÷ ours (fit / transform / f+t) | ÷ copy floor (fit / transform / f+t) "
    "| peak extra RSS MiB (fit / transform) | best of (fit / transform / f+t) |",
    "|---|---|---|---|---|---|---|---|---|---|---|",
]


def table_row(record: dict, results: Results) -> str:
    shape = f"{record['rows']:,} × {record['cols']}"
    start = f"| {shape} | {record['dtype']} | {record['competitor']} | {record['threads']} "
    if record["skipped"]:
        return start + f"| skipped: {record['skipped']} | | | | | | |"
    phases = ("fit_ms", "transform_ms", "fit_transform_ms")
    times = " | ".join(three_figures(record[phase]) for phase in phases)
    repeats = triple([str(count) for count in record["repeats"]])
    if record["competitor"] == OURS:
        floor = triple([ratio(record[phase], record["copy_ms"]) for phase in phases])
        memory = triple(
            [
                three_figures(record[key] / MIB) if record[key] is not None else "n/a"
                for key in ("peak_fit_bytes", "peak_transform_bytes")
            ]
        )
        return start + f"| {times} | | {floor} | {memory} | {repeats} |"
    ours = results.ours_at_max_threads(record)
    versus = triple([ratio(record[phase], ours[phase]) for phase in phases])
    return start + f"| {times} | {versus} | | | {repeats} |"


def dataset_section(dataset: str, results: Results, notes: list[str]) -> list[str]:
    lines = [f"## {dataset}", "", *TABLE_HEADER]
    records = [record for record in results.records if record["dataset"] == dataset]
    order = {name: index for index, name in enumerate([OURS, *results.peer_names])}
    shapes = sorted({shape_key(record) for record in records}, key=lambda key: (key[0], key[1], key[2] != "float64"))
    for shape in shapes:
        at_shape = [record for record in records if shape_key(record) == shape]
        at_shape.sort(key=lambda record: (order[record["competitor"]], record["threads"]))
        for record in at_shape:
            lines.append(table_row(record, results))
            if record["competitor"] == OURS and record["threads"] == results.max_threads:
                lines.append(
                    f"| {shape[0]:,} × {shape[1]} | {shape[2]} | numpy.copy (floor) | 1 | | | "
                    f"{three_figures(record['copy_ms'])} | | | | |"
                )
    lines.append("")
    lines += [f"- {note}" for note in notes]
    return [*lines, ""]


def write_markdown(path: Path, records: list[dict], notes: dict[str, list[str]], context: dict) -> None:
    results = Results(records, context["peer_names"])
    lines = [
        "# zelvane_encoders target-encoding benchmark",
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
    ]
    lines += [f"- {line}" for line in context["method"]]
    lines += ["", "## Competitors", ""]
    lines += [f"- **{name}**: {description}" for name, description in context["descriptions"].items()]
    lines += [f"- {note}" for note in notes.get("", [])]
    lines += ["", *headline(results)]
    for dataset in results.datasets:
        lines += dataset_section(dataset, results, notes.get(dataset, []))
    path.write_text("\n".join(lines))


def write_plot(path: Path, records: list[dict], cols: int | None) -> None:
    """fit+transform time against rows on uniform float64 codes, one panel per cardinality."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    uniform = [
        record
        for record in records
        if record["distribution"] == "uniform" and record["dtype"] == "float64" and record["skipped"] is None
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
        label = f"{OURS}, {record['threads']} thread(s)" if record["competitor"] == OURS else record["competitor"]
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
