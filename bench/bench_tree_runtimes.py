"""Tree ensembles on one thread against the runtimes users pick for serving: ONNX Runtime's tree
ensemble (model converted by onnxmltools), Treelite's interpreter (GTIL), TL2cgen (the model
compiled by gcc -O3 into a shared library) and lleaves (LightGBM models compiled by LLVM).

Every side is called from Python on the same model and rows, ours through
cppruvo.model(...).predict; each peer's outputs are checked against ours before timing.
A peer that is not installed, or fails to convert or compile the model, gives a
"not available" row.

    python3 bench/bench_tree_runtimes.py [--smoke] [--repeat N] [--json PATH]
"""

import pathlib
import tempfile

import numpy

import bench_common
import bench_models
import bench_trees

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


def lleaves_compiled(trained, library, features, cache):
    if library != "lgb":
        return None
    try:
        import lleaves
    except ImportError as error:
        # lleaves 1.3.0, the latest, calls llvmlite's PassManagerBuilder, which the llvmlite
        # that numba (and so shap) needs no longer has: it is not in the pinned set.
        raise RuntimeError("lleaves is not installed: its latest release needs an older llvmlite than numba") from error

    model = lleaves.Model(model_file=str(trained.folder / "model.lgb.txt"))
    model.compile(cache=str(cache / "model.lgb.lleaves.o"))
    return lambda rows: model.predict(rows, n_jobs=1), numpy.float64, 1.0


# The interpreter takes minutes per call at full batch size: it is timed up to this many rows.
INTERPRETER_ROWS = 100

# name, reference label, maker of (predict(rows), input dtype or None for the model's own, share that must agree)
PEERS = [
    ("onnxruntime", "ONNX Runtime TreeEnsemble via onnxmltools (1 intra-op, 1 inter-op thread)", onnx_runtime),
    ("treelite", "Treelite GTIL predict (nthread=1)", treelite_gtil),
    ("tl2cgen", "TL2cgen compiled with gcc -O3 (nthread=1)", tl2cgen_compiled),
    ("lleaves", "lleaves compiled (n_jobs=1)", lleaves_compiled),
]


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
