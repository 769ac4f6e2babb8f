"""Copies the benchmarks' summary tables from bench/results/ into README.md.

    python bench/update_readme.py

Each table sits in README.md between a pair of marker lines; the text
between them is replaced and everything else is kept.
"""

from __future__ import annotations

import json
import sys
from pathlib import Path

import dask_report
import estimator_report
import report
from harness import RESULTS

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


TABLES = (
    # (marker name, results file, command that writes it, table from its records and context)
    (
        "encoders",
        "results.json",
        "python bench/run.py",
        lambda results: report.readme_table(results["records"], results["context"]["peer_names"]),
    ),
    (
        "estimator",
        "estimator.json",
        "python bench/estimator.py",
        lambda results: estimator_report.readme_table(results["records"]),
    ),
    ("dask", "dask.json", "python bench/dask_out_of_core.py", dask_report.readme_table),
)


def main() -> int:
    text = README.read_text()
    missing = []
    for name, file_name, command, table in TABLES:
        source = RESULTS / file_name
        if not source.exists():
            missing.append(f"{source} is missing (run `{command}`); the {name} table is left as it was")
            continue
        text = replace_between(text, name, table(json.loads(source.read_text())))
        print(f"{name} table from {source}")
    README.write_text(text)
    for line in missing:
        print(f"warning: {line}", file=sys.stderr)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
