"""Tree ensembles on one thread against the runtimes users pick for serving: ONNX Runtime's tree
ensemble (model converted by onnxmltools), Treelite's interpreter (GTIL), TL2cgen (the model
compiled by gcc -O3 into a shared library) and lleaves (LightGBM models compiled by LLVM).

Every side is called from Python on the same model and rows, ours through
cppruvo.model(...).predict; each peer's outputs are checked against ours before timing.
A peer that is not installed, or fails to convert or compile the model, gives a
"not available" row.

lleaves needs an older llvmlite than numba (so shap), so it lives in an environment of its
own, build/lleaves_env (bash scripts/lleaves_env.sh): its python runs bench/lleaves_worker.py,
which compiles the LightGBM model (the object is kept beside the model, so reruns skip the
compile), returns its predictions and times it against this process's cppruvo module, both
sides sampled alternately there.
A row per model sets lleaves's compile time against loading the model with cppruvo.model;
a cached object reports the time of the compile that made it.

    python3 bench/bench_tree_runtimes.py [--smoke] [--repeat N] [--json PATH]
"""

import json
import pathlib
import subprocess
import tempfile

import numpy

import bench_common
import bench_models
import bench_trees
import cppruvo

GROUP = "tree runtimes"
LIBRARIES = bench_trees.LIBRARIES
# Share of outputs that must agree within the tolerance. Peers that keep thresholds in
# float32 send the few rows whose float64 value falls between a threshold and its float32
# rounding down another branch, so for them a small share may differ; everyone else agrees
# on every row.
TOLERANCE = 1e-4


def cases(smoke):
    """(name, shape, sizes)."""
    if smoke:
        return [("large", bench_models.Shape(3, 8, 50), [1, 10]),
                ("small", bench_models.Shape(3, 6, 10), [1, 10])]
    sizes = [1, 10, 100, 100000]
    return [("large", bench_models.Shape(500, 8, 50), sizes), ("small", bench_models.Shape(100, 6, 10), sizes)]


def onnx_runtime(trained, library, features, cache):
    import onnxmltools
    import onnxruntime
    from onnxmltools.convert.common.data_types import FloatTensorType

    path = cache / f"model.{library}.onnx"
    if not path.exists():
        types = [("input", FloatTensorType([None, features]))]
        if library == "xgb":
            converted = onnxmltools.convert_xgboost(trained.xgboost, initial_types=types)
        else:
            converted = onnxmltools.convert_lightgbm(trained.lightgbm, initial_types=types, zipmap=False)
        path.write_bytes(converted.SerializeToString())
    options = onnxruntime.SessionOptions()
    options.intra_op_num_threads = 1
    options.inter_op_num_threads = 1
    options.execution_mode = onnxruntime.ExecutionMode.ORT_SEQUENTIAL
    session = onnxruntime.InferenceSession(str(path), options, providers=["CPUExecutionProvider"])
    name = session.get_inputs()[0].name
    return lambda rows: session.run(None, {name: rows})[0].reshape(-1), numpy.float32, 0.999


def treelite_model(trained, library):
    import treelite

    if library == "xgb":
        return treelite.frontend.from_xgboost(trained.xgboost)
    return treelite.frontend.load_lightgbm_model(str(trained.folder / "model.lgb.txt"))


def treelite_gtil(trained, library, features, cache):
    import treelite

    model = treelite_model(trained, library)
    return lambda rows: treelite.gtil.predict(model, rows, nthread=1).reshape(-1), None, 1.0


def tl2cgen_compiled(trained, library, features, cache):
    import tl2cgen

    path = cache / f"model.{library}.tl2cgen.so"
    if not path.exists():
        # Trees split over several sources: one source of 500 deep trees takes gcc -O3 many minutes.
        tl2cgen.export_lib(treelite_model(trained, library), toolchain="gcc", libpath=str(path),
                           params={"parallel_comp": 16}, options=["-O3"], nthread=2)
    predictor = tl2cgen.Predictor(str(path), nthread=1)
    dtype = predictor.threshold_type

    def predict(rows):
        return predictor.predict(tl2cgen.DMatrix(rows, dtype=dtype)).reshape(-1)

    return predict, None, 1.0


# The interpreter takes minutes per call at full batch size: it is timed up to this many rows.
INTERPRETER_ROWS = 100

# name, reference label, maker of (predict(rows), input dtype or None for the model's own, share that must agree)
PEERS = [
    ("onnxruntime", "ONNX Runtime TreeEnsemble via onnxmltools (1 intra-op, 1 inter-op thread)", onnx_runtime),
    ("treelite", "Treelite GTIL predict (nthread=1)", treelite_gtil),
    ("tl2cgen", "TL2cgen compiled with gcc -O3 (nthread=1)", tl2cgen_compiled),
]
LLEAVES_PYTHON = bench_common.ROOT / "build" / "lleaves_env" / "bin" / "python"
LLEAVES_SETUP = "bash scripts/lleaves_env.sh"
LLEAVES_REFERENCE = "lleaves compiled (n_jobs=1)"


def agreement(ours, theirs):
    """Share of outputs within TOLERANCE (relative above 1)."""
    ours = numpy.asarray(ours, dtype=numpy.float64)
    theirs = numpy.asarray(theirs, dtype=numpy.float64)
    if ours.shape != theirs.shape:
        return 0.0
    return float(numpy.mean(numpy.abs(ours - theirs) <= TOLERANCE * (1 + numpy.abs(theirs))))


def run_case(report, args, name, shape, sizes, data, scratch):
    trained = bench_models.models(shape)
    for library, label in LIBRARIES.items():
        model, reason = bench_trees.scoring_model(scratch, trained, library, shape.features)
        own_dtype = numpy.float32 if bench_trees.COLUMN_TYPES[library] == "float32" else numpy.float64
        for peer, reference, make in PEERS:
            try:
                with bench_common.quiet_stderr():  # the peers' compilers log to stderr
                    made = make(trained, library, shape.features, trained.folder)
            except Exception as error:  # a peer missing or failing here must not stop the table
                made, reason_peer = False, f"{type(error).__name__}: {error}".splitlines()[0]
            if made is None:
                continue
            for size in sizes:
                if peer == "treelite" and size > INTERPRETER_ROWS:
                    continue
                title = f"cppruvo predict, {shape.label}, {bench_common.rows_label(size)}, {label}"
                if model is None or made is False:
                    report.add(bench_common.unavailable(GROUP, title, reference, reason if model is None else reason_peer))
                    continue
                predict, dtype, share = made
                rows = numpy.ascontiguousarray(data[:size], dtype=dtype or own_dtype)
                columns = bench_trees.columns_of(data[:size].astype(own_dtype))
                ours = lambda: model.predict(columns, size, False, False, False, False)  # noqa: E731
                with bench_common.quiet_stderr():
                    agreed = agreement(ours()[0], predict(rows))
                if agreed < share:
                    report.add(bench_common.unavailable(
                        GROUP, title, reference, f"outputs disagree with ours ({agreed:.2%} within {TOLERANCE})"))
                    continue
                ours_time, theirs_time = bench_common.compare(ours, lambda: predict(rows), args.repeat, args.min_time)
                note = "" if agreed == 1.0 else f"{agreed:.2%} of outputs within {TOLERANCE} (float32 thresholds)"
                report.add(bench_common.row(GROUP, title, ours_time, reference, theirs_time, rows=size, note=note))
        if library == "lgb":
            lleaves_rows(report, args, trained, shape, sizes, data, model, reason, scratch)


def lleaves_side(trained, archive, data, sizes, args, scratch):
    """lleaves in its environment's python: (predictions of data, median seconds of ours and of
    lleaves by row count, compile record)."""
    out = pathlib.Path(tempfile.mkdtemp(dir=scratch))
    numpy.save(out / "rows.npy", numpy.ascontiguousarray(data, dtype=numpy.float64))
    command = [str(LLEAVES_PYTHON), str(pathlib.Path(__file__).with_name("lleaves_worker.py")),
               str(trained.folder / "model.lgb.txt"), str(archive), cppruvo.__file__, str(out / "rows.npy"), str(out),
               "--sizes", ",".join(map(str, sizes)), "--repeat", str(args.repeat), "--min-time", str(args.min_time)]
    run = subprocess.run(command, capture_output=True, text=True)
    if run.returncode != 0:
        lines = run.stderr.strip().splitlines() or [f"exit status {run.returncode}"]
        raise RuntimeError(f"lleaves worker: {lines[-1]}")
    result = json.loads((out / "lleaves.json").read_text())
    times = {int(size): seconds for size, seconds in result["times"].items()}
    return numpy.load(out / "predictions.npy"), times, result["compile"]


def lleaves_rows(report, args, trained, shape, sizes, data, model, reason, scratch):
    """The LightGBM model's lleaves rows: a predict row per size, then lleaves's compile against our load."""
    label = LIBRARIES["lgb"]
    titles = [f"cppruvo predict, {shape.label}, {bench_common.rows_label(size)}, {label}" for size in sizes]
    load_title, load_reference = f"cppruvo.model load, {shape.label}, {label}", "lleaves compile (parse and LLVM)"
    archive = scratch / f"lgb-{shape.features}.zip"  # written by bench_trees.scoring_model
    if model is not None and not LLEAVES_PYTHON.exists():
        reason = f"run {LLEAVES_SETUP}"
    elif model is not None:
        try:
            predictions, times, record = lleaves_side(trained, archive, data[:max(sizes)], sizes, args, scratch)
        except Exception as error:  # a failing peer must not stop the table
            reason = f"{type(error).__name__}: {error}".splitlines()[0]
    if model is None or reason is not None:
        for title in titles:
            report.add(bench_common.unavailable(GROUP, title, LLEAVES_REFERENCE, reason))
        report.add(bench_common.unavailable(GROUP, load_title, load_reference, reason))
        return
    for size, title in zip(sizes, titles):
        columns = bench_trees.columns_of(data[:size])  # float64, as LightGBM reads features
        ours = lambda: model.predict(columns, size, False, False, False, False)  # noqa: E731
        with bench_common.quiet_stderr():
            agreed = agreement(ours()[0], predictions[:size])
        if agreed < 1.0:
            report.add(bench_common.unavailable(
                GROUP, title, LLEAVES_REFERENCE, f"outputs disagree with ours ({agreed:.2%} within {TOLERANCE})"))
            continue
        ours_time, theirs_time = times[size]
        report.add(bench_common.row(GROUP, title, ours_time, LLEAVES_REFERENCE, theirs_time, rows=size,
                                    note="both sides timed in lleaves's own environment"))
    with bench_common.quiet_stderr():
        load_time = bench_common.median_time(lambda: cppruvo.model(str(archive), ""), args.repeat, args.min_time)
    made = "in this run" if not record["cached"] else f"on {record['when']}, which made the cached object"
    report.add(bench_common.row(GROUP, load_title, load_time, load_reference, record["seconds"],
                                note=f"ours: loading the exported model (median); theirs: one compile, {made}"))


def main():
    args = bench_common.arguments(__doc__.splitlines()[0])
    report = bench_common.Report(args)
    with tempfile.TemporaryDirectory() as scratch:
        for name, shape, sizes in cases(args.smoke):
            data = bench_models.rows(max(sizes), shape.features, seed=3)
            run_case(report, args, name, shape, sizes, data, pathlib.Path(scratch))
    report.close()


if __name__ == "__main__":
    main()
