"""results.md and results.png from the measurement records of all worker processes."""

from __future__ import annotations

import os
import platform
from collections import defaultdict
from pathlib import Path
from statistics import geometric_mean

from competitors import OURS

MIB = 2**20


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


def milliseconds(value: float | None) -> str:
    if value is None:
        return ""
    return f"{value:.3g}" if value < 100 else f"{value:,.0f}"


def ratio(numerator: float | None, denominator: float | None) -> str:
    if numerator is None or not denominator:
        return "-"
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

    def peer_ratios(self, peer: str, phase: str = "fit_transform_ms") -> list[tuple[float, dict]]:
        return [
            (record[phase] / self.ours_at_max_threads(record)[phase], record)
            for record in self.records
            if record["competitor"] == peer and record["skipped"] is None
        ]

    def floor_multiples(self, phase: str = "fit_transform_ms", threads: int | None = None) -> list[tuple[float, dict]]:
        threads = threads or self.max_threads
        return [
            (record[phase] / record["copy_ms"], record)
            for record in self.records
            if record["competitor"] == OURS and record["threads"] == threads
        ]


def point_label(record: dict) -> str:
    return f"{record['dataset']}, {record['rows']:,} × {record['cols']} {record['dtype']}"


def spread(values: list[float]) -> str:
    if not values:
        return "-"
    return f"{geometric_mean(values):.2f} ({min(values):.2f}–{max(values):.2f}, n={len(values)})"


def headline(results: Results) -> list[str]:
    lines = [
        "## Headline",
        "",
        f"Fit+transform time of each peer divided by ours at {results.max_threads} threads, per data set: "
        "geometric mean (min–max, number of grid points). Above 1 means the peer took longer.",
        "",
        "| peer | " + " | ".join(results.datasets) + " | all |",
        "|---|" + "---|" * (len(results.datasets) + 1),
    ]
    for peer in results.peer_names:
        ratios = results.peer_ratios(peer)
        cells = [spread([value for value, record in ratios if record["dataset"] == dataset]) for dataset in results.datasets]
        lines.append(f"| {peer} | " + " | ".join(cells) + f" | {spread([value for value, _ in ratios])} |")
    lines += ["", f"Our time divided by the `numpy.copy` floor at {results.max_threads} threads, per data set:", ""]
    lines += ["| phase | " + " | ".join(results.datasets) + " | all |", "|---|" + "---|" * (len(results.datasets) + 1)]
    for phase, label in (("fit_ms", "fit"), ("transform_ms", "transform"), ("fit_transform_ms", "fit+transform")):
        multiples = results.floor_multiples(phase)
        cells = [spread([value for value, record in multiples if record["dataset"] == dataset]) for dataset in results.datasets]
        lines.append(f"| {label} | " + " | ".join(cells) + f" | {spread([value for value, _ in multiples])} |")
    if results.max_threads > 1:
        single = {(record["dataset"], shape_key(record)): record for _, record in results.floor_multiples(threads=1)}
        speedups = [
            single[(record["dataset"], shape_key(record))]["fit_transform_ms"] / record["fit_transform_ms"]
            for _, record in results.floor_multiples()
            if (record["dataset"], shape_key(record)) in single
        ]
        if speedups:
            lines += ["", f"Our fit+transform at 1 thread divided by at {results.max_threads} threads: {spread(speedups)}."]
    lines += ["", "Where we are slow:", ""]
    for peer in results.peer_names:
        faster = sorted(results.peer_ratios(peer), key=lambda item: item[0])
        wins = [item for item in faster if item[0] < 1]
        if wins:
            shown = "; ".join(f"{point_label(record)} ({value:.2f})" for value, record in wins[:5])
            lines.append(f"- {peer} took less fit+transform time than ours on {len(wins)} of {len(faster)} points; "
                         f"lowest ratios: {shown}")
    worst = sorted(results.floor_multiples(), key=lambda item: -item[0])[:5]
    lines.append("- highest multiples of the copy floor (fit+transform): "
                 + "; ".join(f"{point_label(record)} ({value:.0f}×)" for value, record in worst))
    for phase, label in (("fit_ms", "fit"), ("transform_ms", "transform")):
        worst = sorted(results.floor_multiples(phase), key=lambda item: -item[0])[:3]
        lines.append(f"- highest multiples of the copy floor ({label}): "
                     + "; ".join(f"{point_label(record)} ({value:.0f}×)" for value, record in worst))
    return lines + [""]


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
    times = " | ".join(milliseconds(record[phase]) for phase in phases)
    repeats = triple([str(count) for count in record["repeats"]])
    if record["competitor"] == OURS:
        floor = triple([ratio(record[phase], record["copy_ms"]) for phase in phases])
        memory = triple([f"{record[key] / MIB:,.1f}" if record[key] is not None else "n/a"
                         for key in ("peak_fit_bytes", "peak_transform_bytes")])
        return start + f"| {times} | | {floor} | {memory} | {repeats} |"
    ours = results.ours_at_max_threads(record)
    versus = triple([ratio(record[phase], ours[phase]) for phase in phases])
    return start + f"| {times} | {versus} | | | {repeats} |"


def dataset_section(dataset: str, results: Results, notes: list[str]) -> list[str]:
    lines = [f"## {dataset}", "", *TABLE_HEADER]
    records = [record for record in results.records if record["dataset"] == dataset]
    order = {name: index for index, name in enumerate([OURS, *results.peer_names])}
    for shape in sorted({shape_key(record) for record in records}, key=lambda key: (key[0], key[1], key[2] != "float64")):
        at_shape = [record for record in records if shape_key(record) == shape]
        at_shape.sort(key=lambda record: (order[record["competitor"]], record["threads"]))
        for record in at_shape:
            lines.append(table_row(record, results))
            if record["competitor"] == OURS and record["threads"] == results.max_threads:
                lines.append(f"| {shape[0]:,} × {shape[1]} | {shape[2]} | numpy.copy (floor) | 1 | | | "
                             f"{milliseconds(record['copy_ms'])} | | | | |")
    lines.append("")
    lines += [f"- {note}" for note in notes]
    return lines + [""]


def write_markdown(path: Path, records: list[dict], notes: dict[str, list[str]], context: dict) -> None:
    results = Results(records, context["peer_names"])
    lines = ["# zelvane_encoders target-encoding benchmark", "", "### Machine", "", *context["machine"], "",
             "### Run", "", *context["run"], "", "### How to read the tables", ""]
    lines += [f"- {line}" for line in context["method"]]
    lines += ["", "### Competitors", ""]
    lines += [f"- **{name}**: {description}" for name, description in context["descriptions"].items()]
    lines += [f"- {note}" for note in notes.get("", [])]
    lines += ["", *headline(results)]
    for dataset in results.datasets:
        lines += dataset_section(dataset, results, notes.get(dataset, []))
    path.write_text("\n".join(lines))


def write_plot(path: Path, records: list[dict], peer_names: list[str], cols: int) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    chosen = [record for record in records if record["distribution"] == "uniform" and record["dtype"] == "float64"
              and record["cols"] == cols and record["skipped"] is None]
    cardinalities = list(dict.fromkeys(record["cardinality"] for record in chosen))
    if not cardinalities:
        return
    figure, axes = plt.subplots(1, len(cardinalities), figsize=(4.5 * len(cardinalities), 4.2), squeeze=False,
                                sharey=True)
    series: dict[tuple[str, str], dict[int, float]] = defaultdict(dict)
    for record in chosen:
        label = f"{OURS} ({record['threads']} thr)" if record["competitor"] == OURS else record["competitor"]
        series[(record["cardinality"], label)][record["rows"]] = record["fit_transform_ms"]
        if record["competitor"] == OURS:
            series[(record["cardinality"], "numpy.copy floor")][record["rows"]] = record["copy_ms"]
    for axis, cardinality in zip(axes[0], cardinalities):
        for (series_cardinality, label), points in series.items():
            if series_cardinality != cardinality:
                continue
            rows = sorted(points)
            style = "--" if label == "numpy.copy floor" else "-"
            width = 2.5 if label.startswith(OURS) else 1.2
            axis.plot(rows, [points[row] for row in rows], style, marker="o", linewidth=width, label=label)
        axis.set_xscale("log")
        axis.set_yscale("log")
        axis.set_xlabel("rows")
        axis.set_title(f"cardinality {cardinality}")
        axis.grid(True, which="both", alpha=0.3)
    axes[0][0].set_ylabel("fit+transform ms (best of repeats)")
    axes[0][-1].legend(fontsize=7)
    figure.suptitle(f"fit+transform time, synthetic uniform codes, {cols} columns, float64")
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)


def ordered_notes(pairs: list[tuple[str, str]]) -> dict[str, list[str]]:
    notes: dict[str, list[str]] = defaultdict(list)
    for dataset, text in pairs:
        if text not in notes[dataset]:
            notes[dataset].append(text)
    return notes
