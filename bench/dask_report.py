"""dask.md and the README's out-of-core table from the Dask benchmark's records."""

from __future__ import annotations

from pathlib import Path

from report import preamble

OURS = "zelvane_sklearn"
BASELINE = "Dask group-by idiom"
MIB = 2**20
DESCRIPTIONS = {
    OURS: '`zelvane_sklearn.TargetEncoder(1.0, 2, target_type="continuous")`: `fit(ddf[features], ddf[target])` '
    "(statistics per partition, reduced by Dask), then `transform(ddf[features])`, a lazy Dask DataFrame, "
    "`.to_parquet(...)`.",
    BASELINE: 'per column `ddf.groupby(column)[target].agg(["sum", "count"])`, all columns and the target\'s sum and '
    "count in one `dask.compute`; the blend computed in pandas on the client; then `map_partitions` of a "
    "`Series.map` per column, `.to_parquet(...)`.",
}
METHOD = [
    "Each encoder runs in a process of its own, with a `LocalCluster` of its own: worker processes with one "
    "thread each and the memory limit below, the dashboard on a free port. Both read the same Parquet files with "
    "`dask.dataframe.read_parquet` and write every row's encoding of the eight columns to Parquet.",
    "fit is wall-clock seconds from the read to the fitted tables on the client; transform is from there to the "
    "last encoded file written. Each is measured once: a run takes minutes.",
    "Peak resident memory (MiB, 2**20 bytes) is each process's peak resident set (VmHWM of /proc/self/status; "
    "`ru_maxrss` would include the size of the process that started it) at the end of its encoder's run: each "
    "worker's through `client.run`, and the client's. It includes what the process had before the encoder ran "
    "(the interpreter, pandas, Dask: a few hundred MiB); the table gives in brackets the workers' peak once the "
    "cluster had started, before the encoder ran.",
    "The two encodings are compared row by row; they must agree within a relative 1e-9.",
]


def mib(value: float) -> str:
    return f"{value / MIB:,.0f}"


def data_line(context: dict) -> str:
    data, cluster = context["data"], context["cluster"]
    categories = ", ".join(
        f"{column['name']} {column['categories']:,}{' (text)' if column['text'] else ''}" for column in data["columns"]
    )
    return (
        f"{data['rows']:,} rows × {len(data['columns'])} categorical columns ({categories}) and a float64 target, in "
        f"{data['files']} Parquet files: {mib(data['bytes_on_disk'])} MiB on disk, {mib(data['bytes_in_memory'])} MiB "
        f"as pandas DataFrames; {cluster['workers']} workers of {cluster['threads_per_worker']} thread, each limited "
        f"to {mib(cluster['memory_limit_bytes'])} MiB."
    )


def results_table(records: list[dict]) -> list[str]:
    lines = [
        "| encoder | fit (s) | transform and write (s) | total (s) | peak memory per worker (MiB) | "
        "peak memory of the client (MiB) |",
        "|---|---|---|---|---|---|",
    ]
    for record in records:
        total = record["fit_s"] + record["transform_s"]
        workers = " / ".join(mib(peak) for peak in record["worker_peak_bytes"])
        idle = " / ".join(mib(peak) for peak in record["worker_idle_peak_bytes"])
        restarted = f" ({record['replaced_workers']} restarted)" if record["replaced_workers"] else ""
        lines.append(
            f"| {record['encoder']} | {record['fit_s']:.1f} | {record['transform_s']:.1f} | {total:.1f} | "
            f"{workers} ({idle} idle){restarted} | {mib(record['client_peak_bytes'])} |"
        )
    by_name = {record["encoder"]: record for record in records}
    if OURS in by_name and BASELINE in by_name:
        ours, theirs = by_name[OURS], by_name[BASELINE]
        lines.append(
            f"| group-by idiom ÷ ours | {theirs['fit_s'] / ours['fit_s']:.2f} | "
            f"{theirs['transform_s'] / ours['transform_s']:.2f} | "
            f"{(theirs['fit_s'] + theirs['transform_s']) / (ours['fit_s'] + ours['transform_s']):.2f} | "
            f"{max(theirs['worker_peak_bytes']) / max(ours['worker_peak_bytes']):.2f} (highest) | "
            f"{theirs['client_peak_bytes'] / ours['client_peak_bytes']:.2f} |"
        )
    return lines


def agreement_line(agreement: dict) -> str:
    if not agreement["agree"]:
        return f"The encodings differ: {agreement['detail']}."
    return (
        f"The encodings of all {agreement['rows']:,} rows agree; the largest relative difference is "
        f"{agreement['max_relative_difference']:.2g}."
    )


def readme_table(results: dict) -> list[str]:
    context = results["context"]
    return [
        data_line(context),
        "",
        *results_table(results["records"]),
        "",
        f"{agreement_line(context['agreement'])} Load average (1, 5, 15 minutes) before the run and after each "
        f"encoder: {context['load_average']}.",
    ]


def write_markdown(path: Path, records: list[dict], context: dict) -> None:
    lines = [
        *preamble("zelvane_sklearn out of core on Dask", dict(context, method=METHOD, descriptions=DESCRIPTIONS), []),
        "## Results",
        "",
        data_line(context),
        "",
        *results_table(records),
        "",
        agreement_line(context["agreement"]),
        "",
    ]
    path.write_text("\n".join(lines))
