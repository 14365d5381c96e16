"""The conversion benchmark still runs (on tiny sizes; its timings are not checked)."""

import pathlib
import subprocess
import sys

BENCH = pathlib.Path(__file__).resolve().parents[2] / "bench" / "bench_conversion.py"


def test_conversion_benchmark_runs_on_tiny_sizes():
    result = subprocess.run([sys.executable, str(BENCH), "--sizes", "1", "10", "--repeat", "1"],
                            capture_output=True, text=True, check=True)
    assert len(result.stdout.splitlines()) == 3
