"""Arithmetic steps against numpy on the same arrays, one row per kernel family and size:
clipping, aggregation across columns, binary and constant binary operations.

One step's time is taken from two pipelines that differ only in how often they repeat it
(same columns, same output): (time with REPEAT copies - time with one) / (REPEAT - 1), so the
list conversions of predict cancel out; the loader's warnings about the repeated producer of
one output are silenced. numpy's time is its operation on arrays (a new result array per call).
Before timing, our output is checked bit for bit against numpy's, or against the C library's
where the step calls it (pow).

Run by hand:  python3 bench/bench_arithmetic.py [--smoke] [--json PATH]
"""

import pathlib
import sys
import tempfile

import numpy

import bench_common
from bench_common import quiet_stderr

import archive_writer  # noqa: E402  (tests/python is on the path through bench_common)
import cppruvo  # noqa: E402
from archive_writer import make_pipeline, spec, step  # noqa: E402

REPEAT = 51
GROUP = "arithmetic"


def const(type_name, **fields):
    return lambda inputs: step("const_binary_op", inputs, ["out"], pos=spec.RIGHT, **fields)


# name -> (column type, input count, the step from its inputs to "out", numpy's operation)
KERNELS = {
    "clip float64": ("float64", 1, lambda inputs: step("clip_op", inputs, ["out"], float64_min=-1.0, float64_max=1.0),
                     lambda x: numpy.clip(x, -1.0, 1.0)),
    "agg sum of 3 float64": ("float64", 3, lambda inputs: step("agg_op", inputs, ["out"], type=spec.SUM),
                             lambda a, b, c: a + b + c),
    "agg max of 3 int64": ("int64", 3, lambda inputs: step("agg_op", inputs, ["out"], type=spec.MAX),
                           lambda a, b, c: numpy.maximum(numpy.maximum(a, b), c)),
    "binary add float64": ("float64", 2, lambda inputs: step("binary_op", inputs, ["out"], type=spec.ADD),
                           numpy.add),
    "binary multiply float32": ("float32", 2, lambda inputs: step("binary_op", inputs, ["out"], type=spec.MULTIPLY),
                                numpy.multiply),
    "binary add int32": ("int32", 2, lambda inputs: step("binary_op", inputs, ["out"], type=spec.ADD), numpy.add),
    "binary divide float64": ("float64", 2, lambda inputs: step("binary_op", inputs, ["out"], type=spec.DIVIDE),
                              numpy.divide),
    "binary divide int64": ("int64", 2, lambda inputs: step("binary_op", inputs, ["out"], type=spec.DIVIDE),
                            lambda a, b: numpy.trunc(a / b).astype(numpy.int64)),
    "binary divide+eps float64": ("float64", 2,
                                  lambda inputs: step("binary_op", inputs, ["out"], type=spec.DIVIDE, float64_eps=0.5),
                                  lambda a, b: a / (numpy.where(b >= 0, 0.5, -0.5) + b)),
    "const multiply float64": ("float64", 1, const("float64", type=spec.MULTIPLY, float64_val=1.5),
                               lambda x: x * 1.5),
    "const add int32": ("int32", 1, const("int32", type=spec.ADD, int32_val=3), lambda x: x + numpy.int32(3)),
    "const divide float32": ("float32", 1, const("float32", type=spec.DIVIDE, float32_val=3.0),
                             lambda x: x / numpy.float32(3.0)),
    "const pow float64": ("float64", 1, const("float64", type=spec.POW, float64_val=1.7),
                          lambda x: numpy.power(x, 1.7)),
}
# Kernels whose numpy operation may round otherwise than the C library the step calls.
LIBM_REFERENCES = {"const pow float64": lambda x: bench_common.libm("pow", x, 1.7)}
DTYPES = {"int32": numpy.int32, "int64": numpy.int64, "float32": numpy.float32, "float64": numpy.float64}
NAMES = ["a", "b", "c"]


def make_arrays(type_name, count, nrow, rng):
    if type_name.startswith("int"):
        # Divisors and sums stay away from zero and overflow.
        return [rng.integers(1, 10000, nrow).astype(DTYPES[type_name]) for _ in range(count)]
    return [rng.uniform(0.5, 4.0, nrow).astype(DTYPES[type_name]) for _ in range(count)]


def load(folder, name, type_name, count, make_step, copies):
    inputs = NAMES[:count]
    pipeline = make_pipeline(features=[(n, type_name) for n in inputs], outputs=[("out", type_name)],
                             steps=[make_step(inputs) for _ in range(copies)])
    path = archive_writer.write_archive(pathlib.Path(folder) / f"{name}-{copies}.zip".replace(" ", "_"), pipeline)
    return cppruvo.model(path, "")


def main():
    args = bench_common.arguments(__doc__.splitlines()[0])
    sizes = [10] if args.smoke else [1000, 1000000]
    report = bench_common.Report(args)
    rng = numpy.random.default_rng(3)
    with tempfile.TemporaryDirectory() as folder, quiet_stderr():
        models = {name: [load(folder, name, type_name, count, make_step, copies) for copies in (1, REPEAT)]
                  for name, (type_name, count, make_step, _) in KERNELS.items()}
    for nrow in sizes:
        for name, (type_name, count, _, operation) in KERNELS.items():
            arrays = make_arrays(type_name, count, nrow, rng)
            data = [array.tolist() for array in arrays]
            once, repeated = models[name]
            [ours] = once.predict(data, nrow, False, False, False, False)
            expected = LIBM_REFERENCES.get(name, operation)(*arrays)
            numpy.testing.assert_allclose(numpy.array(ours, dtype=numpy.float64), expected.astype(numpy.float64),
                                          rtol=0, atol=0)
            with_copies, alone = bench_common.compare(
                lambda: repeated.predict(data, nrow, False, False, False, False),
                lambda: once.predict(data, nrow, False, False, False, False), args.repeat, args.min_time)
            step_time = max((with_copies - alone) / (REPEAT - 1), 1e-9)
            theirs = bench_common.median_time(lambda: operation(*arrays), args.repeat, args.min_time)
            report.add(bench_common.row(GROUP, f"{name}, {bench_common.rows_label(nrow)}", step_time,
                                        "numpy on arrays", theirs, rows=nrow,
                                        note=f"median; one step's time from pipelines with {REPEAT} copies and with 1"))
    report.close()


if __name__ == "__main__":
    sys.exit(main())
