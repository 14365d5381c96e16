"""Conversion layer throughput: predict on a pipeline without steps (outputs are its float64 and
string features) against numpy.asarray(column).tolist() of the same columns, side by side.

Run by hand:  python3 bench/bench_conversion.py [--sizes 1 1000 1000000] [--repeat 5]
"""

import argparse
import pathlib
import random
import sys
import tempfile
import time

import numpy

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
import archive_writer  # noqa: E402
import cppruvo  # noqa: E402


def make_model(folder):
    columns = [("f", "float64"), ("s", "string")]
    pipeline = archive_writer.make_pipeline(features=columns, outputs=columns)
    return cppruvo.model(archive_writer.write_archive(folder / "bench.zip", pipeline), "")


def make_columns(nrow, rng):
    floats = [rng.uniform(-1e3, 1e3) for _ in range(nrow)]
    strings = [f"value-{rng.randrange(10**6)}" for _ in range(nrow)]
    return [floats, strings]


def best_time(run, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def measure(model, nrow, repeat, rng):
    data = make_columns(nrow, rng)
    calls = max(1, 10000 // max(nrow, 1))  # several calls per sample for tiny batches

    def predict():
        for _ in range(calls):
            model.predict(data, nrow, False, False, False, False)

    def reference():
        for _ in range(calls):
            [numpy.asarray(column).tolist() for column in data]

    assert model.predict(data, nrow, False, False, False, False) == [numpy.asarray(c).tolist() for c in data]
    ours = best_time(predict, repeat) / calls
    theirs = best_time(reference, repeat) / calls
    return ours, theirs


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[1, 1000, 1000000])
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    rng = random.Random(1)
    with tempfile.TemporaryDirectory() as folder:
        model = make_model(pathlib.Path(folder))
        print(f"{'rows':>9}  {'predict':>12}  {'numpy ref':>12}  {'ratio':>6}")
        for nrow in args.sizes:
            ours, theirs = measure(model, nrow, args.repeat, rng)
            print(f"{nrow:>9}  {ours * 1e6:>10.1f}us  {theirs * 1e6:>10.1f}us  {ours / theirs:>6.2f}")


if __name__ == "__main__":
    main()
