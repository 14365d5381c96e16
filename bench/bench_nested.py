"""Prediction intervals and nested pipelines through cppruvo.model(...).predict, from Python
lists to Python lists.

- Interval map: rows per second of a pipeline whose only work is the interval columns of a
  float64 target looked up by 1 and by 3 int32 group columns among 10,000 groups (a tenth of
  the rows in no group), against numpy doing the same lookup with searchsorted over encoded
  group keys, also from lists to lists.
- One nested level: a 10-step pipeline (fill-missing, log, exp, expm1, identity) scored at
  top level and inside one nested-pipeline step; the reference is the flat pipeline, so the
  ratio is flat time / nested time (goal: at least 0.95, a nested level costing at most 5%).

    python3 bench/bench_nested.py [--smoke] [--repeat N] [--json PATH]
"""

import pathlib
import tempfile

import numpy

import bench_common
import archive_writer  # noqa: E402 (path set by bench_common)
from archive_writer import external_data, make_pipeline, spec, step, typed_array
import cppruvo

GROUP = "nested"
GROUPS = 10000
INTERVAL_REFERENCE = "numpy searchsorted on encoded keys, .tolist()"
NESTED_REFERENCE = "the same 10 steps at top level"


def group_table(columns, rng):
    """GROUPS distinct keys over `columns` int32 columns, and their lower and upper offsets."""
    side = round(GROUPS ** (1 / columns)) + 1
    codes = rng.choice(side**columns, GROUPS, replace=False)
    keys = [(codes // side**k) % side for k in range(columns)]
    lower = -rng.random(GROUPS)
    upper = rng.random(GROUPS)
    return side, keys, lower, upper


def interval_archive(folder, columns, keys, lower, upper):
    names = [f"g{k}" for k in range(columns)]
    side = {f"k{k}": typed_array(keys[k].tolist(), "int32") for k in range(columns)}
    side.update(lo=typed_array(lower.tolist(), "float64"), hi=typed_array(upper.tolist(), "float64"),
                mlo=typed_array([-9.0], "float64"), mhi=typed_array([9.0], "float64"))
    interval = spec.PredictionInterval(tgc=names, bounds_by_tgc=spec.MapOp(
        key=[external_data(f"k{k}", "int32") for k in range(columns)],
        value=[external_data("lo", "float64"), external_data("hi", "float64")],
        missing=[external_data("mlo", "float64"), external_data("mhi", "float64")]))
    problem = spec.Problem(supervised_detail=spec.SupervisedProblemDetail(
        regression_problem_detail=spec.RegressionProblemDetail(prediction_interval=interval)))
    pipeline = make_pipeline(features=[(name, "int32") for name in names] + [("y", "float64")],
                             outputs=[("y", "float64")], problem=problem)
    return archive_writer.write_archive(folder / f"interval-{columns}.zip", pipeline, side)


def reference_intervals(data, side, keys, lower, upper):
    """The same lookup in numpy: group keys encoded as one integer, found by binary search."""
    columns = len(keys)
    stored = sum(keys[k].astype(numpy.int64) * side**k for k in range(columns))
    order = numpy.argsort(stored)
    sorted_codes, lower, upper = stored[order], lower[order], upper[order]
    groups = [numpy.asarray(column, dtype=numpy.int64) for column in data[:columns]]
    codes = sum(groups[k] * side**k for k in range(columns))
    prediction = numpy.asarray(data[columns], dtype=numpy.float64)
    position = numpy.minimum(numpy.searchsorted(sorted_codes, codes), GROUPS - 1)
    found = sorted_codes[position] == codes
    low = numpy.where(found, lower[position], -9.0)
    high = numpy.where(found, upper[position], 9.0)
    return [prediction.tolist(), (prediction + low).tolist(), (prediction + high).tolist()]


def interval_rows(report, args, folder):
    rng = numpy.random.default_rng(11)
    nrow = 1000 if args.smoke else 200000
    for columns in (1, 3):
        side, keys, lower, upper = group_table(columns, rng)
        model = cppruvo.model(interval_archive(folder, columns, keys, lower, upper), "")
        chosen = rng.integers(0, GROUPS, nrow)
        # A tenth of the rows hold a key of no group: every group value beyond the key range.
        outside = rng.random(nrow) < 0.1
        data = [numpy.where(outside, side, keys[k][chosen]).tolist() for k in range(columns)]
        data.append(rng.normal(size=nrow).tolist())

        def ours():
            return model.predict(data, nrow, False, False, True, False)

        def theirs():
            return reference_intervals(data, side, keys, lower, upper)

        if not numpy.allclose(ours(), theirs(), rtol=0, atol=1e-12):
            raise AssertionError("cppruvo and the reference disagree on the intervals")
        mine, reference = bench_common.compare(ours, theirs, args.repeat, args.min_time)
        title = f"interval map, {columns} group column{'s' if columns > 1 else ''}, {GROUPS:,} groups, " \
                f"{bench_common.rows_label(nrow)}"
        report.add(bench_common.row(GROUP, title, mine, INTERVAL_REFERENCE, reference, rows=nrow))


def ten_steps():
    """Ten steps over float64 columns: fill, then log, exp, expm1 and copies."""
    chain = [("fill_na_op", {"float64_replacement": 1.0}), ("log_op", {}), ("exp_op", {}), ("identity_op", {}),
             ("log_op", {}), ("expm1_op", {}), ("fill_na_op", {"float64_replacement": 0.0}), ("identity_op", {}),
             ("exp_op", {}), ("log_op", {})]
    steps = [step(kind, [f"c{i}"], [f"c{i + 1}"], **fields) for i, (kind, fields) in enumerate(chain)]
    interims = [(f"c{i}", "float64") for i in range(1, len(chain))]
    return steps, interims, f"c{len(chain)}"


def nested_rows(report, args, folder):
    steps, interims, last = ten_steps()
    flat = make_pipeline(features=[("c0", "float64")], interims=interims, outputs=[(last, "float64")], steps=steps)
    outer = make_pipeline(features=[("c0", "float64")], outputs=[(last, "float64")],
                          steps=[step("exec_pipe_op", file_name="inner.pb")])
    flat_model = cppruvo.model(archive_writer.write_archive(folder / "flat.zip", flat), "")
    nested_model = cppruvo.model(archive_writer.write_archive(folder / "nested.zip", outer, {"inner.pb": flat}), "")
    rng = numpy.random.default_rng(12)
    for nrow in ([1, 100] if args.smoke else [1, 1000, 100000]):
        values = numpy.abs(rng.normal(size=nrow)) + 0.5
        data = [[None if i % 9 == 0 else v for i, v in enumerate(values.tolist())]]

        def ours():
            return nested_model.predict(data, nrow, False, False, False, False)

        def theirs():
            return flat_model.predict(data, nrow, False, False, False, False)

        if ours() != theirs():
            raise AssertionError("the nested and the flat pipeline disagree")
        mine, reference = bench_common.compare(ours, theirs, args.repeat, args.min_time)
        title = f"one nested level around 10 steps, {bench_common.rows_label(nrow)}"
        report.add(bench_common.row(GROUP, title, mine, NESTED_REFERENCE, reference, rows=nrow,
                                    note="ratio flat/nested; goal at least 0.95"))


def main():
    args = bench_common.arguments(__doc__.splitlines()[0])
    report = bench_common.Report(args)
    with tempfile.TemporaryDirectory() as scratch:
        folder = pathlib.Path(scratch)
        interval_rows(report, args, folder)
        nested_rows(report, args, folder)
    report.close()


if __name__ == "__main__":
    main()
