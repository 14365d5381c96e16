"""Preprocessing steps against numpy on the same data, side by side: text to float64, fill
missing and log, each alone, then the three chained from Python lists to Python lists.

The time of one step is taken from two pipelines that differ only in how often they repeat
it (same columns, same output): (time with REPEAT copies - time with one) / (REPEAT - 1),
so the list conversions of predict cancel out; the loader's warnings about the repeated
producer of one output are silenced. numpy's time is its operation on arrays. Outputs are
checked bit for bit: against numpy, or against the C library where the step calls it (log, exp).

Run by hand:  python3 bench/bench_preprocessing.py [--sizes 1000 1000000] [--repeat 5]
"""

import argparse
import math
import os
import pathlib
import sys
import tempfile
import time

import numpy

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
import archive_writer  # noqa: E402
from bench_common import libm, quiet_stderr  # noqa: E402
import cppruvo  # noqa: E402
from archive_writer import make_pipeline, step  # noqa: E402

REPEAT = 11


def parse(texts):
    return numpy.array(texts).astype(numpy.float64)


def fill(values):
    return numpy.where(numpy.isnan(values), 1.0, values)


# name -> (input type, the step from x to y, numpy's input from the texts, numpy's operation)
STEPS = {
    "as_type string->float64": ("string", lambda: step("as_type_op", ["x"], ["y"]), numpy.array, parse),
    "fill_na float64": ("float64", lambda: step("fill_na_op", ["x"], ["y"], float64_replacement=1.0), parse, fill),
    "log float64": ("float64", lambda: step("log_op", ["x"], ["y"]), lambda texts: fill(parse(texts)), numpy.log),
    "exp float64": ("float64", lambda: step("exp_op", ["x"], ["y"]), lambda texts: numpy.log1p(fill(parse(texts))),
                    numpy.exp),
}


# Steps whose numpy operation may round otherwise than the C library the step calls:
# their outputs are checked against these instead.
LIBM_REFERENCES = {"log float64": lambda x: libm("log", x), "exp float64": lambda x: libm("exp", x)}


def chain_pipeline():
    return make_pipeline(features=[("x", "string")], interims=[("a", "float64"), ("b", "float64")],
                         outputs=[("y", "float64")],
                         steps=[step("as_type_op", ["x"], ["a"]),
                                step("fill_na_op", ["a"], ["b"], float64_replacement=1.0),
                                step("log_op", ["b"], ["y"])])


def best_time(run, repeat):
    best = math.inf
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def make_texts(nrow, rng):
    values = rng.lognormal(0.0, 3.0, nrow).tolist()
    # Every tenth value missing, written "nan" so that numpy parses the same texts.
    return ["nan" if i % 10 == 0 else repr(v) for i, v in enumerate(values)]


def predict_time(model, data, nrow, repeat):
    calls = max(1, 10000 // nrow)

    def run():
        for _ in range(calls):
            model.predict(data, nrow, False, False, False, False)

    return best_time(run, repeat) / calls


def numpy_time(operation, prepared, nrow, repeat):
    calls = max(1, 10000 // nrow)

    def run():
        for _ in range(calls):
            operation(prepared)

    return best_time(run, repeat) / calls


def row(nrow, name, ours, theirs):
    print(f"{nrow:>9}  {name:<24}  {ours * 1e6:>10.1f}us  {theirs * 1e6:>10.1f}us  {ours / theirs:>6.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[1000, 1000000])
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    rng = numpy.random.default_rng(1)
    folder = tempfile.TemporaryDirectory()
    write = lambda name, pipeline: cppruvo.model(  # noqa: E731
        archive_writer.write_archive(pathlib.Path(folder.name) / f"{name}.zip", pipeline), "")
    models = {}
    with quiet_stderr():
        for name, (in_type, make_step, _, _) in STEPS.items():
            models[name] = [write(f"{name}-{count}", make_pipeline(features=[("x", in_type)], outputs=[("y", "float64")],
                                                                    steps=[make_step() for _ in range(count)]))
                            for count in (1, REPEAT)]
    chain = write("chain", chain_pipeline())
    print(f"{'rows':>9}  {'step':<24}  {'ours':>12}  {'numpy':>12}  {'ratio':>6}")
    for nrow in args.sizes:
        texts = make_texts(nrow, rng)
        for name, (in_type, _, prepare, operation) in STEPS.items():
            prepared = prepare(texts)
            data = [texts if in_type == "string" else prepared.tolist()]
            once, repeated = models[name]
            [ours_result] = once.predict(data, nrow, False, False, False, False)
            expected = LIBM_REFERENCES.get(name, operation)(prepared)
            numpy.testing.assert_allclose(numpy.array(ours_result, dtype=numpy.float64), expected, rtol=0, atol=0)
            step_time = (predict_time(repeated, data, nrow, args.repeat) -
                         predict_time(once, data, nrow, args.repeat)) / (REPEAT - 1)
            row(nrow, name, max(step_time, 1e-9), numpy_time(operation, prepared, nrow, args.repeat))

        def numpy_lists():
            numpy.log(fill(parse(texts))).tolist()

        row(nrow, "chain, lists to lists", predict_time(chain, [texts], nrow, args.repeat),
            best_time(numpy_lists, args.repeat))
    folder.cleanup()


if __name__ == "__main__":
    main()
