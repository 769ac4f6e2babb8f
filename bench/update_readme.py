"""Copies the benchmarks' summary tables from bench/results/ into README.md.

    python bench/update_readme.py

Each table sits in README.md between a pair of marker lines; the text
between them is replaced and everything else is kept.
"""

from __future__ import annotations

import json
import sys
from pathlib import Path

import estimator_report
import report

RESULTS = Path(__file__).resolve().parent / "results"
README = Path(__file__).resolve().parent.parent / "README.md"


def markers(name: str) -> tuple[str, str]:
    return f"<!-- benchmark table {name}: written by bench/update_readme.py -->", f"<!-- end of {name} -->"


def replace_between(text: str, name: str, lines: list[str]) -> str:
    start, end = markers(name)
    if text.count(start) != 1 or text.count(end) != 1:
        raise SystemExit(f"error: README.md needs exactly one line '{start}' and one '{end}'")
    before, rest = text.split(start)
    _, after = rest.split(end)
    return before + "\n".join([start, *lines, end]) + after


def load(name: str, command: str) -> dict:
    source = RESULTS / name
    if not source.exists():
        raise SystemExit(f"error: {source} is missing; run `{command}` first")
    return json.loads(source.read_text())


def main() -> int:
    encoders = load("results.json", "python bench/run.py")
    estimator = load("estimator.json", "python bench/estimator.py")
    text = README.read_text()
    text = replace_between(
        text, "encoders", report.readme_table(encoders["records"], encoders["context"]["peer_names"])
    )
    text = replace_between(text, "estimator", estimator_report.readme_table(estimator["records"]))
    README.write_text(text)
    print(f"updated {README} from {RESULTS / 'results.json'} and {RESULTS / 'estimator.json'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
