"""Element-wise and date-part steps against numpy on the same data: sqrt, sigmoid, softmax
over four columns, and date parts (year, day of month, weekday).

One step's time comes from two pipelines that differ only in how often they repeat it (same
columns, same output): (time with REPEAT copies - time with one) / (REPEAT - 1), so the list
conversions of predict cancel out; the loader's warnings about the repeated producer of one
output are silenced. numpy's time is its operation on arrays (datetime64[ms] for dates).
Outputs are checked bit for bit: against numpy, or against the C library's exp where the
step calls it.

    python3 bench/bench_elementwise.py [--smoke] [--repeat N] [--json PATH]
"""

import pathlib
import tempfile

import numpy

import bench_common
import archive_writer  # noqa: E402 (path set by bench_common)
import cppruvo
from archive_writer import make_pipeline, step

REPEAT = 11
COLUMNS = 4


def softmax(values):
    shifted = numpy.exp(values - values.max(axis=1, keepdims=True))
    return shifted / shifted.sum(axis=1, keepdims=True)


def sigmoid_libm(values):
    return 1.0 / (bench_common.libm("exp", -values) + 1.0)


def softmax_libm(values):
    """The step's own order: the C library's exp, then the row's sum from the first column on."""
    shifted = bench_common.libm("exp", values - values.max(axis=1, keepdims=True))
    total = shifted[:, 0]
    for column in range(1, shifted.shape[1]):
        total = total + shifted[:, column]
    return shifted / total[:, None]


def day_of_month(stamps):
    return (stamps.astype("datetime64[D]") - stamps.astype("datetime64[M]")).astype(numpy.int64) + 1


# Cases whose numpy operation may round otherwise than the C library the step calls:
# their outputs are checked against these instead.
LIBM_REFERENCES = {"sigmoid float64": sigmoid_libm, f"softmax {COLUMNS} float64 columns": softmax_libm}


# name -> (pipeline of `count` copies, data for predict, numpy's input, numpy's operation, note)
def cases(nrow, rng):
    values = rng.standard_normal(nrow) * 4
    table = rng.standard_normal((nrow, COLUMNS)) * 4
    milliseconds = rng.integers(0, 4_000_000_000_000, nrow)
    stamps = milliseconds.astype("datetime64[ms]")

    def one_column(kind):
        return lambda count: make_pipeline(features=[("x", "float64")], outputs=[("y", "float64")],
                                           steps=[step(kind, ["x"], ["y"]) for _ in range(count)])

    def softmax_pipeline(count):
        names = [f"x{j}" for j in range(COLUMNS)]
        outputs = [f"y{j}" for j in range(COLUMNS)]
        return make_pipeline(features=[(n, "float64") for n in names], outputs=[(n, "float64") for n in outputs],
                             steps=[step("softmax_op", names, outputs) for _ in range(count)])

    def datepart(part):
        return lambda count: make_pipeline(
            features=[("ms", "int64")], interims=[("when", "datetime")], outputs=[("y", "int64")],
            steps=[step("as_type_op", ["ms"], ["when"])] +
                  [step("datepart_op", ["when"], ["y"], type=part) for _ in range(count)])

    return {
        "sqrt float64": (one_column("sqrt_op"), [numpy.abs(values).tolist()], numpy.abs(values), numpy.sqrt,
                         "same bits as numpy"),
        "sigmoid float64": (one_column("sigmoid_op"), [values.tolist()], values,
                            lambda x: 1.0 / (1.0 + numpy.exp(-x)), "libm exp, numpy its own: not the same bits"),
        f"softmax {COLUMNS} float64 columns": (softmax_pipeline, [column.tolist() for column in table.T], table,
                                               softmax, "libm exp, numpy its own: not the same bits"),
        "datepart YEAR": (datepart("YEAR"), [milliseconds.tolist()], stamps,
                          lambda s: s.astype("datetime64[Y]").astype(numpy.int64) + 1970, "same values"),
        "datepart DAY": (datepart("DAY"), [milliseconds.tolist()], stamps, day_of_month, "same values"),
        "datepart WEEKDAY": (datepart("WEEKDAY"), [milliseconds.tolist()], stamps,
                             lambda s: (s.astype("datetime64[D]").astype(numpy.int64) + 3) % 7, "same values"),
    }


def main():
    args = bench_common.arguments(__doc__.splitlines()[0])
    sizes = [10] if args.smoke else [1000000]
    rng = numpy.random.default_rng(1)
    report = bench_common.Report(args)
    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        for nrow in sizes:
            for name, (make, data, prepared, operation, note) in cases(nrow, rng).items():
                with bench_common.quiet_stderr():
                    once, repeated = [
                        cppruvo.model(archive_writer.write_archive(folder / f"{name}-{count}.zip", make(count)), "")
                        for count in (1, REPEAT)]
                [*ours_result] = once.predict(data, nrow, False, False, False, False)
                expected = LIBM_REFERENCES.get(name, operation)(prepared)
                columns = numpy.array(ours_result, dtype=float)
                numpy.testing.assert_allclose(columns[0] if expected.ndim == 1 else columns.T, expected, rtol=0, atol=0)
                repeated_time, once_time = bench_common.compare(
                    lambda: repeated.predict(data, nrow, False, False, False, False),
                    lambda: once.predict(data, nrow, False, False, False, False), args.repeat, args.min_time)
                step_time = max((repeated_time - once_time) / (REPEAT - 1), 1e-9)
                theirs = bench_common.median_time(lambda: operation(prepared), args.repeat, args.min_time)
                report.add(bench_common.row("element-wise", f"{name}, {bench_common.rows_label(nrow)}", step_time,
                                            "numpy on arrays", theirs, rows=nrow,
                                            note=f"{note}; one step's time from pipelines with {REPEAT} copies and 1"))
    report.close()


if __name__ == "__main__":
    main()
