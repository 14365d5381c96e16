"""The lleaves side of the tree runtimes benchmark, run in lleaves's own environment.

bench_tree_runtimes.py runs it with the python of build/lleaves_env (scripts/lleaves_env.sh),
which has lleaves and numpy but not the main environment's packages.

Compiles a LightGBM model file with lleaves, or loads the object an earlier run compiled
(kept beside the model file with the compile's time in a JSON file), predicts the rows of
ROWS.npy with n_jobs=1, and writes into OUT: predictions.npy and lleaves.json with the
versions, the compile record and the median seconds per call for each row count.

    python bench/lleaves_worker.py MODEL.txt ROWS.npy OUT --sizes 1,10 [--repeat N] [--min-time S]
"""

import argparse
import datetime
import importlib.metadata
import json
import os
import pathlib
import time

import lleaves
import numpy

import bench_common


def compiled(model_file):
    """The lleaves model of model_file and the record of the compile that made its object."""
    versions = f"lleaves{importlib.metadata.version('lleaves')}-llvmlite{importlib.metadata.version('llvmlite')}"
    cache = model_file.with_name(f"{model_file.stem}.{versions}.o")
    record = cache.with_suffix(".json")
    if cache.exists() and record.exists():
        model = lleaves.Model(model_file=str(model_file))
        model.compile(cache=str(cache))
        return model, dict(json.loads(record.read_text()), cached=True)
    # The object goes in place last, so an object on disk always has its record beside it.
    partial = cache.with_suffix(".o.partial")
    partial.unlink(missing_ok=True)
    start = time.perf_counter()
    model = lleaves.Model(model_file=str(model_file))
    model.compile(cache=str(partial))
    seconds = time.perf_counter() - start
    entry = {"seconds": seconds, "when": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
             "versions": versions}
    record.write_text(json.dumps(entry))
    os.replace(partial, cache)
    return model, dict(entry, cached=False)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("model_file", type=pathlib.Path)
    parser.add_argument("rows", type=pathlib.Path)
    parser.add_argument("out", type=pathlib.Path)
    parser.add_argument("--sizes", required=True, help="row counts to time, comma-separated")
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--min-time", type=float, default=0.2)
    args = parser.parse_args()

    model, record = compiled(args.model_file)
    rows = numpy.ascontiguousarray(numpy.load(args.rows), dtype=numpy.float64)
    numpy.save(args.out / "predictions.npy", model.predict(rows, n_jobs=1))
    times = {}
    for size in map(int, args.sizes.split(",")):
        part = rows[:size]
        times[size] = bench_common.median_time(lambda: model.predict(part, n_jobs=1), args.repeat, args.min_time)
    (args.out / "lleaves.json").write_text(json.dumps({"compile": record, "times": times}))


if __name__ == "__main__":
    main()
