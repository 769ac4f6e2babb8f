"""estimator.md and the README's estimator table from the estimator benchmark's records."""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

from report import preamble, ratio_mean, three_figures

OURS = "zelvane_sklearn"
SKLEARN = "scikit-learn TargetEncoder"
CATEGORY_ENCODERS = "category_encoders TargetEncoder"
STRING_INPUTS = ("NumPy object", "pandas str")
FRAME_INPUTS = ("pandas str", "pandas category", "polars String")


@dataclass(frozen=True)
class Ratio:
    """One measured ratio of a point and the goal it is held to, if any on that input form."""

    label: str
    value: Callable[[dict, dict[str, dict]], float | None]
    # At least (True) or at most (False) the goal.
    at_least: bool
    goal: Callable[[str], float | None]


def peer_over_ours(peer: str, phase: str) -> Callable[[dict, dict[str, dict]], float | None]:
    def value(ours: dict, peers: dict[str, dict]) -> float | None:
        record = peers.get(peer)
        if record is None or record["skipped"] or record[phase] is None or ours[phase] is None:
            return None
        return record[phase] / ours[phase]

    return value


def ours_over(phase: str, floor: str) -> Callable[[dict, dict[str, dict]], float | None]:
    def value(ours: dict, peers: dict[str, dict]) -> float | None:
        return ours[phase] / ours[floor] if ours.get(floor) else None

    return value


def peak_over_input(ours: dict, peers: dict[str, dict]) -> float | None:
    return ours["peak_fit_bytes"] / ours["input_bytes"] if ours.get("peak_fit_bytes") is not None else None


def unless_strings(goal: float) -> Callable[[str], float | None]:
    return lambda form: None if form in STRING_INPUTS else goal


def on_strings(goal: float) -> Callable[[str], float | None]:
    return lambda form: goal if form in STRING_INPUTS else None


# The speed and memory goals: on pandas category, polars and numeric inputs
# at least 20 times the peers' fit and transform and scikit-learn's
# cross-fitted fit_transform; on object strings within 1.5 times the hashing
# floors and at least 4 times scikit-learn's fit_transform; a one-row
# DataFrame transform at least 10 times scikit-learn's; fit's peak extra
# memory at most twice its input.
RATIOS = (
    Ratio("scikit-learn ÷ ours, fit", peer_over_ours(SKLEARN, "fit_ms"), True, unless_strings(20)),
    Ratio("category_encoders ÷ ours, fit", peer_over_ours(CATEGORY_ENCODERS, "fit_ms"), True, unless_strings(20)),
    Ratio("scikit-learn ÷ ours, transform", peer_over_ours(SKLEARN, "transform_ms"), True, unless_strings(20)),
    Ratio(
        "category_encoders ÷ ours, transform",
        peer_over_ours(CATEGORY_ENCODERS, "transform_ms"),
        True,
        unless_strings(20),
    ),
    Ratio(
        "scikit-learn ÷ ours, cross-fitted fit_transform",
        peer_over_ours(SKLEARN, "fit_transform_ms"),
        True,
        lambda form: 4 if form in STRING_INPUTS else 20,
    ),
    Ratio(
        "scikit-learn ÷ ours, one-row transform",
        peer_over_ours(SKLEARN, "one_row_ms"),
        True,
        lambda form: 10 if form in FRAME_INPUTS else None,
    ),
    Ratio("ours fit ÷ pandas.factorize", ours_over("fit_ms", "factorize_ms"), False, on_strings(1.5)),
    Ratio("ours transform ÷ hash-index lookup", ours_over("transform_ms", "lookup_ms"), False, on_strings(1.5)),
    Ratio("ours fit ÷ native fit on codes", ours_over("fit_ms", "native_fit_ms"), False, lambda form: None),
    Ratio("ours peak fit memory ÷ input", peak_over_input, False, lambda form: 2),
)


def point_key(record: dict) -> tuple:
    return record["dataset"], record["rows"], record["cols"], record["input"]


def points(records: list[dict]) -> list[tuple[dict, dict[str, dict]]]:
    """Our record of each point with the peers' records of the same point by name."""
    peers: dict[tuple, dict[str, dict]] = {}
    for record in records:
        if record["encoder"] != OURS:
            peers.setdefault(point_key(record), {})[record["encoder"]] = record
    return [(record, peers.get(point_key(record), {})) for record in records if record["encoder"] == OURS]


def meets(ratio: Ratio, value: float, form: str) -> bool | None:
    goal = ratio.goal(form)
    if goal is None:
        return None
    return value >= goal if ratio.at_least else value <= goal


def ratio_cell(ratio: Ratio, ours: dict, peers: dict[str, dict]) -> str:
    value = ratio.value(ours, peers)
    if value is None:
        return "-"
    verdict = meets(ratio, value, ours["input"])
    goal = ratio.goal(ours["input"])
    mark = "" if verdict is None else f" {'✓' if verdict else '✗'} ({'≥' if ratio.at_least else '≤'} {goal:g})"
    return f"{value:.2f}{mark}"


def goals_table(records: list[dict]) -> list[str]:
    header = ["data set", "rows × cols", "input", *(ratio.label for ratio in RATIOS)]
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for ours, peers in points(records):
        cells = [ratio_cell(ratio, ours, peers) for ratio in RATIOS]
        lines.append(
            f"| {ours['dataset']} | {ours['rows']:,} × {ours['cols']} | {ours['input']} | " + " | ".join(cells) + " |"
        )
    return lines


def goal_summary(records: list[dict]) -> list[str]:
    lines = []
    for ratio in RATIOS:
        checked = [
            (value, ours)
            for ours, peers in points(records)
            if (value := ratio.value(ours, peers)) is not None and meets(ratio, value, ours["input"]) is not None
        ]
        if not checked:
            continue
        missed = [(value, ours) for value, ours in checked if not meets(ratio, value, ours["input"])]
        where = "; ".join(
            f"{ours['dataset']}, {ours['rows']:,} × {ours['cols']}, {ours['input']} ({value:.2f})"
            for value, ours in missed[:5]
        )
        lines.append(
            f"- {ratio.label}: goal met at {len(checked) - len(missed)} of {len(checked)} points"
            + (f"; missed at {where}" if missed else "")
        )
    return lines


def timings_section(dataset: str, records: list[dict]) -> list[str]:
    lines = [
        f"## {dataset}",
        "",
        "| rows × cols | input | encoder | fit ms | transform ms | fit_transform ms | one-row transform ms "
        "| peak extra RSS of fit MiB | best of (fit / transform / fit_transform / one row) |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    for record in (record for record in records if record["dataset"] == dataset):
        start = f"| {record['rows']:,} × {record['cols']} | {record['input']} | {record['encoder']} "
        if record["skipped"]:
            lines.append(start + f"| skipped: {record['skipped']} | | | | | |")
            continue
        times = " | ".join(
            three_figures(record[phase]) if record[phase] is not None else "-"
            for phase in ("fit_ms", "transform_ms", "fit_transform_ms", "one_row_ms")
        )
        peak = record.get("peak_fit_bytes")
        memory = three_figures(peak / 2**20) if peak is not None else ""
        lines.append(start + f"| {times} | {memory} | {' / '.join(map(str, record['repeats']))} |")
        floors = (("factorize_ms", "pandas.factorize (floor)", 0), ("lookup_ms", "hash-index lookup (floor)", 1))
        if record["encoder"] == OURS:
            for key, label, column in [*floors, ("native_fit_ms", "native fit on codes", 0)]:
                if record.get(key) is not None:
                    cells = ["", "", "", ""]
                    cells[column] = three_figures(record[key])
                    lines.append(
                        f"| {record['rows']:,} × {record['cols']} | {record['input']} | {label} | "
                        + " | ".join(cells)
                        + " | | |"
                    )
    return [*lines, ""]


def write_markdown(path: Path, records: list[dict], context: dict) -> None:
    lines = [
        *preamble("zelvane_sklearn estimator benchmark", context, context["notes"]),
        "## Goals",
        "",
        "Each ratio with its goal on that input form: ✓ met, ✗ missed; a ratio with no goal there is shown "
        "plain. Peer ÷ ours above 1 means the peer took longer.",
        "",
        *goal_summary(records),
        "",
        *goals_table(records),
        "",
    ]
    for dataset in dict.fromkeys(record["dataset"] for record in records):
        lines += timings_section(dataset, records)
    path.write_text("\n".join(lines))


def readme_table(records: list[dict]) -> list[str]:
    """Per input form: each ratio's geometric mean over the points, with the worst point in brackets."""
    header = ["input", *(ratio.label for ratio in RATIOS)]
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    forms = dict.fromkeys(record["input"] for record in records)
    for form in forms:
        at_form = [(ours, peers) for ours, peers in points(records) if ours["input"] == form]
        cells = []
        for ratio in RATIOS:
            values = [value for ours, peers in at_form if (value := ratio.value(ours, peers)) is not None]
            if not values:
                cells.append("-")
                continue
            worst = min(values) if ratio.at_least else max(values)
            cells.append(f"{ratio_mean(values):.2f} ({worst:.2f})")
        lines.append(f"| {form} | " + " | ".join(cells) + " |")
    return lines
