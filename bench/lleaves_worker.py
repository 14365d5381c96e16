"""The lleaves rows of the tree runtimes benchmark, run in lleaves's own environment.

bench_tree_runtimes.py runs it with the python of build/lleaves_env (scripts/lleaves_env.sh),
which has lleaves and numpy but not the main environment's packages.

Compiles a LightGBM model file with lleaves, or loads the object an earlier run compiled
(kept beside the model file with the compile's time in a JSON file), predicts the rows of
ROWS.npy with n_jobs=1, and times it against cppruvo scoring the same rows, both sides
sampled alternately in this process. cppruvo is loaded from the extension file MODULE, not
through the main environment's site-packages, whose llvmlite would shadow this one's.
Writes into OUT: predictions.npy and lleaves.json with the versions, the compile record and,
for each row count, the median seconds per call of ours and of lleaves.

    python bench/lleaves_worker.py MODEL.txt ARCHIVE.zip MODULE.so ROWS.npy OUT --sizes 1,10
        [--repeat N] [--min-time S]
"""

import argparse
import datetime
import importlib.machinery
import importlib.metadata
import importlib.util
import json
import os
import pathlib
import sys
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


def load_cppruvo(path):
    loader = importlib.machinery.ExtensionFileLoader("cppruvo", str(path))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("cppruvo", loader))
    loader.exec_module(module)
    sys.modules["cppruvo"] = module
    return module


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("model_file", type=pathlib.Path)
    parser.add_argument("archive", type=pathlib.Path, help="our pipeline of the same model")
    parser.add_argument("module", type=pathlib.Path, help="the cppruvo extension file to time")
    parser.add_argument("rows", type=pathlib.Path)
    parser.add_argument("out", type=pathlib.Path)
    parser.add_argument("--sizes", required=True, help="row counts to time, comma-separated")
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--min-time", type=float, default=0.2)
    args = parser.parse_args()

    model, record = compiled(args.model_file)
    with bench_common.quiet_stderr():
        ours = load_cppruvo(args.module).model(str(args.archive), "")
    rows = numpy.ascontiguousarray(numpy.load(args.rows), dtype=numpy.float64)
    numpy.save(args.out / "predictions.npy", model.predict(rows, n_jobs=1))
    times = {}
    for size in map(int, args.sizes.split(",")):
        part = rows[:size]
        columns = [part[:, j].tolist() for j in range(part.shape[1])]
        times[size] = bench_common.compare(lambda: ours.predict(columns, size, False, False, False, False),
                                           lambda: model.predict(part, n_jobs=1), args.repeat, args.min_time)
    (args.out / "lleaves.json").write_text(json.dumps({"compile": record, "times": times}))


if __name__ == "__main__":
    main()
