"""Runs every benchmark and prints one table: benchmark, our figure, the reference's figure
on the same data in the same run, and their ratio, under a line naming the machine. The
table is also written to build/bench/results.md (results-smoke.md with --smoke).

scripts/bench.sh builds what this needs and calls it; by hand:
    python3 bench/run_benchmarks.py [--smoke] [--cpp-dir build/wheel]

Python benchmarks are the bench/bench_*.py scripts that report rows (see bench_common);
C++ benchmarks are the Google Benchmark executables built from bench/*_bench.cpp.
"""

import argparse
import datetime
import json
import os
import pathlib
import platform
import re
import subprocess
import sys
import tempfile

import bench_common

BENCH = bench_common.ROOT / "bench"
# Python benchmarks in table order; a missing script gives a "not available" row.
PYTHON_BENCHMARKS = [
    ("conversion", "bench_conversion.py"),
    ("preprocessing", "bench_preprocessing.py"),
    ("element-wise", "bench_elementwise.py"),
    ("arithmetic", "bench_arithmetic.py"),
    ("trees", "bench_trees.py"),
    ("tree runtimes", "bench_tree_runtimes.py"),
    ("pipeline", "bench_pipeline.py"),
    ("nested", "bench_nested.py"),
    ("images", "bench_images.py"),
    ("text", "bench_text_count.py"),
    ("runtimes", "bench_runtimes.py"),
    ("lookup and statistics", "bench_lookup_stats.py"),
    ("tokenizers", "bench_tokenizers.py"),
]
# Scripts that print a text table instead of rows: their arguments (full run, smoke run),
# the pattern of a table line (rows, name, ours us, reference us), the reference's name,
# a note for every row, and the steps the table should hold.
TEXT_TABLES = {
    "bench_preprocessing.py": {
        "arguments": (["--sizes", "1000", "1000000", "--repeat", "7"], ["--sizes", "10", "--repeat", "1"]),
        "line": re.compile(r"^\s*(\d+)\s+(.+?)\s+(-?[\d.]+)us\s+(-?[\d.]+)us\s+-?[\d.]+\s*$"),
        "reference": {"chain, lists to lists": "numpy parse, fill, log, .tolist()"},
        "default_reference": "numpy on arrays",
        "note": {"chain, lists to lists": "best of samples"},
        "default_note": "best of samples; one step's time from pipelines with 11 copies and with 1",
        "expected": ["exp float64"],
    },
}
# Run by bench_trees.py, which writes its inputs.
DRIVEN_ELSEWHERE = {"tree_reference_bench"}
# C++ benchmarks with a reference side in the same executable: ours, reference, its label.
CPP_PAIRS = {
    "flexible_col_bench": [("BM_FlexibleColGet", "BM_PlainVector", "the same loop over a std::vector<double>")],
}
# Smoke runs of C++ benchmarks whose sizes are fixed: the quickest of their cases.
CPP_SMOKE_FILTERS = {"tree_bench": "BM_Predict<float"}


def machine():
    model = "unknown CPU"
    for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            model = line.split(":", 1)[1].strip()
            break
    versions = []
    for package in ("numpy", "xgboost", "lightgbm", "shap"):
        try:
            versions.append(f"{package} {__import__(package).__version__}")
        except ImportError:
            versions.append(f"{package} missing")
    commit = subprocess.run(["git", "-C", str(bench_common.ROOT), "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip() or "unknown"
    return (f"{os.cpu_count()} cores, {model}; load average {os.getloadavg()[0]:.1f} at start; "
            f"Python {platform.python_version()}, {', '.join(versions)}; commit {commit}; "
            f"{datetime.datetime.now().isoformat(timespec='seconds')}")


def run_python(group, script, args, scratch):
    path = BENCH / script
    if not path.exists():
        return [bench_common.unavailable(group, f"bench/{script}", "-", f"bench/{script} is not on this branch yet")]
    if script in TEXT_TABLES:
        return run_text_table(group, path, TEXT_TABLES[script], args)
    output = scratch / f"{path.stem}.json"
    command = [sys.executable, str(path), "--json", str(output)] + (["--smoke"] if args.smoke else [])
    if args.cpp_dir is not None and script == "bench_trees.py":
        command += ["--cpp-dir", str(args.cpp_dir)]
    print(f"== {script}", flush=True)
    status = subprocess.run(command).returncode
    if status != 0 or not output.exists():
        if args.smoke:
            raise SystemExit(f"bench/{script} failed (exit {status})")
        return [bench_common.row(group, f"bench/{script}", None, "-", None, note=f"failed: exit {status}")]
    return json.loads(output.read_text())


def run_text_table(group, path, table, args):
    """Rows read from the text table a script prints."""
    print(f"== {path.name}", flush=True)
    run = subprocess.run([sys.executable, str(path)] + table["arguments"][args.smoke], capture_output=True, text=True)
    print(run.stdout, end="", flush=True)
    rows, seen = [], set()
    for line in run.stdout.splitlines():
        match = table["line"].match(line)
        if match is None:
            continue
        nrow, name, ours, theirs = int(match[1]), match[2].strip(), float(match[3]), float(match[4])
        seen.add(name)
        reference = table["reference"].get(name, table["default_reference"])
        rows.append(bench_common.row(group, f"{name}, {bench_common.rows_label(nrow)}", ours * 1e-6, reference,
                                     theirs * 1e-6, rows=nrow,
                                     note=table["note"].get(name, table["default_note"])))
    if run.returncode != 0 or not rows:
        if args.smoke:
            raise SystemExit(f"bench/{path.name} failed (exit {run.returncode}):\n{run.stderr}")
        rows.append(bench_common.row(group, f"bench/{path.name}", None, "-", None, note=f"failed: exit {run.returncode}"))
    for name in table["expected"]:
        if name not in seen:
            rows.append(bench_common.unavailable(group, name, table["default_reference"],
                                                 f"bench/{path.name} does not measure it"))
    return rows


def google_benchmark(binary, args, scratch):
    """Medians (seconds per iteration) of every benchmark of one executable, by run name."""
    output = scratch / f"{binary.name}.json"
    command = [str(binary), f"--benchmark_out={output}", "--benchmark_out_format=json"]
    if args.smoke:
        command += ["--benchmark_min_time=0.001", "--benchmark_repetitions=1"]
        if binary.name in CPP_SMOKE_FILTERS:
            command.append(f"--benchmark_filter={CPP_SMOKE_FILTERS[binary.name]}")
    else:
        command += ["--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true",
                    "--benchmark_enable_random_interleaving=true"]
    print(f"== {binary.name}", flush=True)
    run = subprocess.run(command, capture_output=True, text=True)
    if run.returncode != 0:
        raise RuntimeError(f"{binary.name} failed (exit {run.returncode}):\n{run.stderr}")
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    medians = {}
    for entry in json.loads(output.read_text())["benchmarks"]:
        if entry.get("aggregate_name") == "median" or args.smoke:
            medians[entry["run_name"]] = entry["real_time"] * scale[entry["time_unit"]]
    return medians


def run_cpp(args, scratch):
    if args.cpp_dir is None or not args.cpp_dir.is_dir():
        return [bench_common.unavailable("C++ kernels", "Google Benchmark executables", "-",
                                         f"no build folder {args.cpp_dir}")]
    rows = []
    binaries = sorted(p for p in args.cpp_dir.glob("*_bench") if os.access(p, os.X_OK))
    for binary in binaries:
        if binary.name in DRIVEN_ELSEWHERE:
            continue
        try:
            medians = google_benchmark(binary, args, scratch)
        except RuntimeError as error:
            if args.smoke:
                raise SystemExit(str(error))
            rows.append(bench_common.row("C++ kernels", binary.name, None, "-", None, note=str(error).splitlines()[0]))
            continue
        paired = set()
        for ours, theirs, label in CPP_PAIRS.get(binary.name, []):
            paired |= {ours, theirs}
            rows.append(bench_common.row("C++ kernels", f"{binary.name} {ours}", medians.get(ours), label,
                                         medians.get(theirs)))
        for name, seconds in medians.items():
            if name not in paired:
                rows.append(bench_common.row("C++ kernels", f"{binary.name} {name}", seconds, "-", None,
                                             note="no reference side: our kernel alone, for tracking"))
    return rows


def table(rows, header):
    lines = [f"Machine: {header}", "",
             "Ratio: the reference's time per call divided by ours (above 1: we are faster); for memory, "
             "our peak growth divided by the data size. Figures are medians of samples taken in this run.", "",
             "| group | benchmark | ours | reference | reference figure | ratio | note |",
             "|---|---|---|---|---|---|---|"]
    for entry in rows:
        lines.append(f"| {entry['group']} | {entry['name']} | {bench_common.format_figure(entry['ours'], entry)} | "
                     f"{entry['reference']} | {bench_common.format_figure(entry['theirs'], entry)} | "
                     f"{bench_common.format_ratio(entry)} | {entry['note']} |")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--smoke", action="store_true", help="tiny sizes, one sample: checks that everything runs")
    parser.add_argument("--cpp-dir", type=pathlib.Path, help="build folder of the C++ benchmarks")
    args = parser.parse_args()
    header = machine()
    rows = []
    with tempfile.TemporaryDirectory() as scratch:
        scratch = pathlib.Path(scratch)
        for group, script in PYTHON_BENCHMARKS:
            rows += run_python(group, script, args, scratch)
        rows += run_cpp(args, scratch)
    text = table(rows, header)
    out = bench_common.ROOT / "build" / "bench" / ("results-smoke.md" if args.smoke else "results.md")
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(text)
    print()
    print(text, end="")
    print(f"\n(written to {out.relative_to(bench_common.ROOT)})")


if __name__ == "__main__":
    main()
