"""Copies the benchmark's summary tables from bench/results/ into README.md.

    python bench/update_readme.py

Each table sits in README.md between a pair of marker lines; the text
between them is replaced and everything else is kept.
"""

from __future__ import annotations

import json
import sys
from pathlib import Path

from report import readme_table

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


def main() -> int:
    text = README.read_text()
    source = RESULTS / "results.json"
    if not source.exists():
        raise SystemExit(f"error: {source} is missing; run `python bench/run.py` first")
    results = json.loads(source.read_text())
    text = replace_between(text, "encoders", readme_table(results["records"], results["context"]["peer_names"]))
    README.write_text(text)
    print(f"updated {README} from {source}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
