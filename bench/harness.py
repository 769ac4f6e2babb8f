"""What both benchmarks share: the options that size a run, where results go, and the peer cost model."""

from __future__ import annotations

import argparse
import json
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable

RESULTS = Path(__file__).resolve().parent / "results"


def add_run_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--quick", action="store_true", help="small grid for CI; results go to a temporary directory")
    parser.add_argument("--out", type=Path, help=f"results directory (default {RESULTS}, or a temporary one)")
    parser.add_argument("--flights-rows", type=int, help="first N rows of the flights table (0: leave it out)")
    parser.add_argument("--repeats", type=int, help="most calls per timing; the best is reported")
    parser.add_argument("--budget", type=float, help="stop repeating a timing once its calls took this many seconds")
    parser.add_argument(
        "--peer-limit",
        type=float,
        help="skip a peer where its time on a point, extrapolated from smaller ones, exceeds this (s)",
    )


def fill_defaults(args: argparse.Namespace, quick: dict, full: dict) -> None:
    for name, value in (quick if args.quick else full).items():
        if getattr(args, name) is None:
            setattr(args, name, value)


def results_directory(args: argparse.Namespace, prefix: str) -> Path:
    """--out, else a new temporary directory for a quick run, else bench/results; created if missing."""
    out = args.out or (Path(tempfile.mkdtemp(prefix=prefix)) if args.quick else RESULTS)
    out.mkdir(parents=True, exist_ok=True)
    return out


def write_results(out: Path, stem: str, records: list[dict], context: dict, markdown: Callable[[Path], None]) -> None:
    """<stem>.md, written by markdown, and <stem>.json with the records and the context."""
    markdown(out / f"{stem}.md")
    (out / f"{stem}.json").write_text(json.dumps({"records": records, "context": context}, indent=1))
    print(f"wrote {out / f'{stem}.md'}, {out / f'{stem}.json'}")


@dataclass(frozen=True)
class Recipe:
    """How a data set was made, so that another process can make the same one."""

    build: Callable[..., Any]
    parameters: tuple[Any, ...]

    def make(self) -> Any:
        return self.build(*self.parameters)


def made(build: Callable[..., Any], *parameters: Any) -> tuple[Recipe, Any]:
    """The recipe and the data set it makes."""
    recipe = Recipe(build, parameters)
    return recipe, recipe.make()


class PeerCostModel:
    """Predicts a peer's seconds on a point from the largest point of the same kind it has run, assuming
    time proportional to cells."""

    def __init__(self) -> None:
        self.largest: dict[tuple, tuple[int, float]] = {}

    def predict(self, kind: tuple, cells: int) -> float | None:
        known = self.largest.get(kind)
        return None if known is None else known[1] * cells / known[0]

    def observe(self, kind: tuple, cells: int, seconds: float) -> None:
        known = self.largest.get(kind)
        if known is None or cells >= known[0]:
            self.largest[kind] = (cells, seconds)
