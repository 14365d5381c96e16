"""A typical whole pipeline through cppruvo.model(...).predict: number texts converted to
float32, missing values filled, then an XGBoost model (100 trees depth 6, 10 features),
against numpy doing the same conversions and xgboost inplace_predict (nthread=1), on the
same Python lists; latency per call and rows per second. Also the growth of the peak
resident memory over the size before one call scoring 1,000,000 rows, measured in a fresh
subprocess, against the input and output size: returning the outputs, and every column.

While the tree step is not built, the same pipeline without it (its outputs the filled
columns) is measured as well, so the conversion and fill-missing figures stay visible.

    python3 bench/bench_pipeline.py [--smoke] [--repeat N] [--json PATH]
"""

import json
import pathlib
import resource
import subprocess
import sys
import tempfile

import numpy

import bench_common
import bench_models
import archive_writer  # noqa: E402 (path set by bench_common)
import cppruvo

GROUP = "pipeline"
SHAPE = bench_models.Shape(100, 6, 10)
SMOKE_SHAPE = bench_models.Shape(3, 6, 10)
TEXT_FEATURES = 5  # features 0-4 arrive as number texts, the others as floats with None
FILL_VALUE = 0.0
# float32, the precision XGBoost reads features in, so both sides take the same splits.
NUMBER = "float32"
REFERENCE = "numpy conversions + xgboost inplace_predict (nthread=1)"
PREPROCESSING_REFERENCE = "numpy conversions, .tolist()"


def build_pipeline(model_features, with_trees):
    """Pipeline features s0.. (string) and n5.. (float32) -> converted -> filled -> the model's features."""
    features, interims, steps = [], [], []
    for index, name in enumerate(model_features):
        if index < TEXT_FEATURES:
            features.append((f"s{index}", "string"))
            interims.append((f"x{index}", NUMBER))
            steps.append(archive_writer.step("as_type_op", [f"s{index}"], [f"x{index}"]))
            source = f"x{index}"
        else:
            features.append((f"n{index}", NUMBER))
            source = f"n{index}"
        steps.append(archive_writer.step("fill_na_op", [source], [name], float32_replacement=FILL_VALUE))
    filled = [(name, NUMBER) for name in model_features]
    if with_trees:
        steps.append(archive_writer.step("xgb_op", model_features, ["prediction"], file_name="model.pb"))
        return archive_writer.make_pipeline(features=features, interims=interims + filled,
                                            outputs=[("prediction", NUMBER)], steps=steps)
    return archive_writer.make_pipeline(features=features, interims=interims, outputs=filled, steps=steps)


def input_columns(nrow, seed):
    """The pipeline's input lists: number texts ("" when missing), floats (None when missing).

    Made column by column, so that making them raises the peak resident size little above
    what they hold (the memory measure reads the peak before and after a call).
    """
    columns = []
    for index in range(SHAPE.features):
        values = bench_models.rows(nrow, 1, seed * 100 + index)[:, 0].tolist()
        if index < TEXT_FEATURES:
            columns.append(["" if v != v else repr(v) for v in values])
        else:
            columns.append([None if v != v else v for v in values])
    return columns


def reference_preprocessing(columns):
    """What the pipeline's steps do, with numpy: the filled float32 feature matrix."""
    numbers = []
    for index, column in enumerate(columns):
        if index < TEXT_FEATURES:
            text = numpy.asarray(column)
            numbers.append(numpy.where(text == "", "nan", text).astype(numpy.float32))
        else:
            numbers.append(numpy.asarray(column, dtype=numpy.float32))
    matrix = numpy.column_stack(numbers)
    return numpy.where(numpy.isnan(matrix), numpy.float32(FILL_VALUE), matrix)


def load(folder, trained, with_trees):
    """The cppruvo model of the pipeline, or None and why it cannot score."""
    names = trained.feature_names("xgb")
    path = archive_writer.write_archive(folder / f"pipeline-{with_trees}.zip", build_pipeline(names, with_trees),
                                        {"model.pb": trained.entry("xgb")})
    try:
        with bench_common.quiet_stderr():
            model = cppruvo.model(path, "")
            model.predict(input_columns(1, seed=9), 1, False, False, False, False)
    except RuntimeError as error:
        return None, str(error)
    return model, None


def timing_rows(report, args, trained, shape, folder):
    full, reason = load(folder, trained, True)
    preprocessing, _ = load(folder, trained, False)
    booster = trained.xgboost
    sizes = [1, 100] if args.smoke else [1, 100, 100000]
    for nrow in sizes:
        columns = input_columns(nrow, seed=4)
        title = f"conversion + fill-missing + XGBoost ({shape.label}), {bench_common.rows_label(nrow)}"
        if full is None:
            report.add(bench_common.unavailable(GROUP, title, REFERENCE, reason))
        else:
            def ours():
                return full.predict(columns, nrow, False, False, False, False)

            def theirs():
                return booster.inplace_predict(reference_preprocessing(columns)).tolist()

            if not numpy.allclose(ours()[0], theirs(), rtol=1e-4, atol=1e-4):
                raise AssertionError("cppruvo and the reference disagree on the pipeline")
            ours_time, theirs_time = timed(ours, theirs, args)
            report.add(bench_common.row(GROUP, title, ours_time, REFERENCE, theirs_time, rows=nrow))
        if full is None:
            def ours_preprocessing():
                return preprocessing.predict(columns, nrow, False, False, False, False)

            def theirs_preprocessing():
                return [column.tolist() for column in reference_preprocessing(columns).T]

            if ours_preprocessing() != theirs_preprocessing():
                raise AssertionError("cppruvo and numpy disagree on the pipeline's preprocessing")
            ours_time, theirs_time = timed(ours_preprocessing, theirs_preprocessing, args)
            title = f"the same without the tree step, {bench_common.rows_label(nrow)}"
            report.add(bench_common.row(GROUP, title, ours_time, PREPROCESSING_REFERENCE, theirs_time, rows=nrow))
    return full is not None, reason


def timed(ours, theirs, args):
    return bench_common.compare(ours, theirs, args.repeat, args.min_time)


def data_size(columns, outputs):
    """Bytes of the data as the pipeline types it: 4 per float32 number, the text's bytes per string."""
    size = 0
    for column in list(columns) + list(outputs):
        if any(isinstance(v, str) for v in column[:1000]):
            size += sum(len(v) for v in column if v is not None)
        else:
            size += 4 * len(column)
    return size


def resident_kib(field):
    status = pathlib.Path("/proc/self/status").read_text()
    return next(int(line.split()[1]) for line in status.splitlines() if line.startswith(field + ":"))


def peak_growth(call):
    """What `call` returns and the growth (bytes) of the peak resident size during it over the size before
    it; where the system cannot restart the peak, over the peak before it."""
    try:
        pathlib.Path("/proc/self/clear_refs").write_text("5")
    except OSError:
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        result = call()
        return result, (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
    before = resident_kib("VmRSS")
    result = call()
    return result, (resident_kib("VmHWM") - before) * 1024


def memory_child(nrow, with_trees, smoke, verbose):
    """Run in a fresh process: peak resident growth of one predict, and the data size."""
    trained = bench_models.models(SMOKE_SHAPE if smoke else SHAPE)
    with tempfile.TemporaryDirectory() as folder:
        model, reason = load(pathlib.Path(folder), trained, with_trees)
        columns = input_columns(nrow, seed=5)
        outputs, growth = peak_growth(lambda: model.predict(columns, nrow, False, False, False, verbose))
    print(json.dumps({"growth": growth, "data": data_size(columns, outputs)}))


def memory_row(report, nrow, with_trees, smoke, verbose=False):
    command = [sys.executable, __file__, "--memory-child", str(nrow), "--with-trees", str(int(with_trees)),
               "--verbose-output", str(int(verbose))]
    result = subprocess.run(command + (["--smoke"] if smoke else []), capture_output=True, text=True, check=True)
    figures = json.loads(result.stdout.splitlines()[-1])
    what = "the whole pipeline" if with_trees else "the pipeline without the tree step"
    if verbose:
        what += ", every column returned (verbose)"
    title = f"peak resident memory growth scoring {bench_common.rows_label(nrow)}, {what}"
    report.add(bench_common.row(GROUP, title, figures["growth"], "input + output data size", figures["data"],
                                unit="bytes"))


def main():
    def extra(parser):
        parser.add_argument("--memory-child", type=int, help=argparse_hidden)
        parser.add_argument("--with-trees", type=int, default=1, help=argparse_hidden)
        parser.add_argument("--verbose-output", type=int, default=0, help=argparse_hidden)

    argparse_hidden = "internal: run the memory measure in this process"
    args = bench_common.arguments(__doc__.splitlines()[0], extra)
    if args.memory_child is not None:
        return memory_child(args.memory_child, bool(args.with_trees), args.smoke, bool(args.verbose_output))
    report = bench_common.Report(args)
    shape = SMOKE_SHAPE if args.smoke else SHAPE
    with tempfile.TemporaryDirectory() as folder:
        available, reason = timing_rows(report, args, bench_models.models(shape), shape, pathlib.Path(folder))
    nrow = 1000 if args.smoke else 1000000
    title = f"peak resident memory growth scoring {bench_common.rows_label(nrow)}, the whole pipeline"
    if available:
        memory_row(report, nrow, True, args.smoke)
        memory_row(report, nrow, True, args.smoke, verbose=True)
    else:
        report.add(bench_common.unavailable(GROUP, title, "input + output data size", reason))
        memory_row(report, nrow, False, args.smoke)
    report.close()


if __name__ == "__main__":
    main()
