"""Timing and reporting helpers shared by the Python benchmarks.

Every comparison times both sides in the same process, interleaved sample by
sample, and keeps the median of each side. A benchmark script prints its own
rows and, given --json PATH, writes them for scripts/bench.sh to gather:

    {"group", "name", "ours", "reference", "theirs", "unit", "rows", "note"}

unit "s" (seconds per call; ratio = theirs / ours, above 1 when we are faster),
or "bytes" (ratio = ours / theirs). A row whose "ours" is None is a benchmark
that could not run; "note" then says why ("not available: <reason>").
"""

import argparse
import contextlib
import ctypes
import ctypes.util
import gc
import json
import os
import pathlib
import statistics
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
LIBM = ctypes.CDLL(ctypes.util.find_library("m"))


def libm(name, *arguments):
    """The C library's float64 function `name` element by element (arrays or scalars).

    Outputs are checked against this rather than numpy: the steps call the C library, and
    numpy's own SIMD kernels (AVX-512 exp, log, pow) may differ from it in the last place.
    """
    import numpy

    function = getattr(LIBM, name)
    function.restype, function.argtypes = ctypes.c_double, [ctypes.c_double] * len(arguments)
    return numpy.frompyfunc(function, len(arguments), 1)(*arguments).astype(numpy.float64)


def arguments(description, extra=None):
    """The common command line: --smoke (tiny sizes, one sample) and --json PATH."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--smoke", action="store_true", help="tiny sizes, one sample: checks that it runs")
    parser.add_argument("--repeat", type=int, default=7, help="samples per side (the median is kept)")
    parser.add_argument("--min-time", type=float, default=0.2, help="seconds per sample, at least one call")
    parser.add_argument("--json", type=pathlib.Path, help="also write the rows here")
    if extra is not None:
        extra(parser)
    args = parser.parse_args()
    if args.smoke:
        args.repeat, args.min_time = 1, 0.005
    return args


@contextlib.contextmanager
def quiet_stderr():
    """Hides the library's log lines, e.g. while probing whether a step is built."""
    saved = os.dup(2)
    with open(os.devnull, "w") as null:
        os.dup2(null.fileno(), 2)
    try:
        yield
    finally:
        os.dup2(saved, 2)
        os.close(saved)


def _calls_for(function, min_time):
    """Calls per sample so that one sample lasts about min_time (at least one call)."""
    start = time.perf_counter()
    function()
    once = time.perf_counter() - start
    return max(1, int(min_time / max(once, 1e-9)))


def _sample(function, calls):
    gc.collect()
    start = time.perf_counter()
    for _ in range(calls):
        function()
    return (time.perf_counter() - start) / calls


def compare(ours, theirs, repeat, min_time=0.2):
    """Median seconds per call of ours() and theirs(), sampled alternately in this process."""
    calls_ours, calls_theirs = _calls_for(ours, min_time), _calls_for(theirs, min_time)
    ours_samples, theirs_samples = [], []
    for index in range(repeat):
        # Alternate which side goes first so that drift (caches, clock) favours neither.
        if index % 2 == 0:
            ours_samples.append(_sample(ours, calls_ours))
            theirs_samples.append(_sample(theirs, calls_theirs))
        else:
            theirs_samples.append(_sample(theirs, calls_theirs))
            ours_samples.append(_sample(ours, calls_ours))
    return statistics.median(ours_samples), statistics.median(theirs_samples)


def median_time(function, repeat, min_time=0.2):
    """Median seconds per call of function() alone (for a side whose partner was timed elsewhere)."""
    calls = _calls_for(function, min_time)
    return statistics.median(_sample(function, calls) for _ in range(repeat))


def row(group, name, ours, reference, theirs, unit="s", rows=None, note=""):
    return {"group": group, "name": name, "ours": ours, "reference": reference, "theirs": theirs,
            "unit": unit, "rows": rows, "note": note}


def unavailable(group, name, reference, reason):
    return row(group, name, None, reference, None, note=f"not available: {reason}")


def rows_label(count):
    return f"{count:,} row" + ("" if count == 1 else "s")


def ratio(entry):
    """theirs / ours for times (above 1: we are faster); ours / theirs for sizes."""
    if entry["ours"] is None or entry["theirs"] is None or entry["ours"] <= 0 or entry["theirs"] <= 0:
        return None
    if entry["unit"] == "bytes":
        return entry["ours"] / entry["theirs"]
    return entry["theirs"] / entry["ours"]


def format_seconds(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def format_rate(per_second):
    for unit, scale in (("G", 1e9), ("M", 1e6), ("k", 1e3)):
        if per_second >= scale:
            return f"{per_second / scale:.3g}{unit}"
    return f"{per_second:.3g}"


def format_bytes(size):
    for unit, scale in (("GiB", 2**30), ("MiB", 2**20), ("KiB", 2**10)):
        if size >= scale:
            return f"{size / scale:.3g} {unit}"
    return f"{size:.0f} B"


def format_figure(value, entry):
    """A time per call (with rows per second when the row count is known), or a size."""
    if value is None:
        return "-"
    if entry["unit"] == "bytes":
        return format_bytes(value)
    text = format_seconds(value)
    if entry.get("rows") and value > 0:
        text += f" ({format_rate(entry['rows'] / value)} rows/s)"
    return text


def format_ratio(entry):
    value = ratio(entry)
    return "-" if value is None else f"{value:.2f}x"


def print_rows(rows, out=sys.stdout):
    for entry in rows:
        figures = (f"{format_figure(entry['ours'], entry)} | {entry['reference']}: "
                   f"{format_figure(entry['theirs'], entry)} | {format_ratio(entry)}")
        note = f" | {entry['note']}" if entry["note"] else ""
        print(f"{entry['group']}: {entry['name']} | {figures}{note}", file=out, flush=True)


class Report:
    """Prints each row as it is measured; close() writes them all to --json when given."""

    def __init__(self, args):
        self.args = args
        self.rows = []

    def add(self, entry):
        self.rows.append(entry)
        print_rows([entry])

    def close(self):
        if self.args.json is not None:
            self.args.json.parent.mkdir(parents=True, exist_ok=True)
            self.args.json.write_text(json.dumps(self.rows, indent=1))
