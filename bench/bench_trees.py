"""Tree ensembles on one thread: our scoring of XGBoost and LightGBM models (exported to
tree-model entries) against the libraries themselves on the same model and rows.

Kernel rows come from bench/tree_reference_bench.cpp, which runs our booster and the
libraries' C interfaces in one process. Rows through cppruvo.model(...).predict run
here, against xgboost / lightgbm / shap called from Python the usual way.

    python3 bench/bench_trees.py [--smoke] [--repeat N] [--json PATH] [--cpp-dir build/wheel]
"""

import json
import os
import pathlib
import shutil
import subprocess
import tempfile

import lightgbm
import numpy
import shap
import xgboost

import bench_common
import bench_models
import archive_writer  # noqa: E402 (path set by bench_common)
import cppruvo

GROUP = "trees"
LIBRARIES = {"xgb": "XGBoost model", "lgb": "LightGBM model"}
# Column types a pipeline declares for each library's model: the precision the library
# itself reads features in, so that both sides compute the same splits.
COLUMN_TYPES = {"xgb": "float32", "lgb": "float64"}
KERNEL_REFERENCES = {
    ("predict", "xgb"): "xgboost inplace predict (C API, nthread=1)",
    ("predict", "lgb"): "lightgbm predict (C API, num_threads=1)",
    ("contributions", "xgb"): "xgboost pred_contribs (C API, nthread=1)",
    ("contributions", "lgb"): "lightgbm pred_contrib (C API, num_threads=1)",
}
SIDES = {"ours-xgboost": ("xgb", "ours"), "xgboost": ("xgb", "theirs"),
         "ours-lightgbm": ("lgb", "ours"), "lightgbm": ("lgb", "theirs")}


def cases(smoke):
    """(name, shape, predicted sizes, contribution rows)."""
    if smoke:
        return [("large", bench_models.Shape(3, 8, 50), [10, 1], 5),
                ("small", bench_models.Shape(3, 6, 10), [10, 1], 5)]
    return [("large", bench_models.Shape(500, 8, 50), [100000, 100, 10, 1], 100),
            ("small", bench_models.Shape(100, 6, 10), [100000, 100, 10, 1], 2000)]


def write_inputs(folder, plan):
    """Models and rows of every case for the C++ benchmark; returns the rows per case."""
    lines, data = [], {}
    for name, shape, sizes, contrib_rows in plan:
        trained = bench_models.models(shape)
        for suffix in ("xgb.json", "xgb.pb", "lgb.txt", "lgb.pb"):
            shutil.copyfile(trained.folder / f"model.{suffix}", folder / f"{name}.{suffix}")
        data[name] = bench_models.rows(max(sizes + [contrib_rows]), shape.features, seed=3)
        (folder / f"{name}.rows").write_bytes(data[name].tobytes())
        lines.append(f"{name} {shape.features} {','.join(map(str, sizes))} {contrib_rows}\n")
    (folder / "cases.txt").write_text("".join(lines))
    return data


def run_kernels(binary, folder, repeat, min_time):
    """Medians of every benchmark of tree_reference_bench, by run name; errors by run name."""
    environment = dict(os.environ, RUVO_BENCH_TREE_DIR=str(folder),
                       RUVO_BENCH_XGBOOST_LIB=xgboost.core._LIB._name,
                       RUVO_BENCH_LIGHTGBM_LIB=lightgbm.basic._LIB._name, OMP_NUM_THREADS="1")
    output = folder / "kernels.json"
    run = subprocess.run([str(binary), f"--benchmark_repetitions={repeat}", f"--benchmark_min_time={min_time}",
                          "--benchmark_enable_random_interleaving=true", "--benchmark_report_aggregates_only=true",
                          f"--benchmark_out={output}", "--benchmark_out_format=json"],
                         env=environment, capture_output=True, text=True)
    if run.returncode != 0:
        raise SystemExit(f"{binary.name} failed (exit {run.returncode}):\n{run.stderr}")
    medians, errors = {}, {}
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    for entry in json.loads(output.read_text())["benchmarks"]:
        if entry.get("error_occurred"):
            errors[entry["run_name"]] = entry["error_message"]
        elif entry.get("aggregate_name") == "median" or repeat == 1:
            medians[entry["run_name"]] = entry["real_time"] * scale[entry["time_unit"]]
    return medians, errors


def kernel_rows(report, plan, medians, errors):
    for name, shape, sizes, contrib_rows in plan:
        runs = [("predict", size) for size in sizes] + [("contributions", contrib_rows)]
        for kind, size in runs:
            for library, label in LIBRARIES.items():
                figures, failures = {}, []
                for side, (side_library, role) in SIDES.items():
                    if side_library == library:
                        run = f"{kind}/{name}/{size}/{side}"
                        figures[role] = medians.get(run)
                        failures += [f"{side}: {errors[run]}"] if run in errors else []
                title = f"kernel {kind}, {shape.label}, {bench_common.rows_label(size)}, {label}"
                reference = KERNEL_REFERENCES[(kind, library)]
                if figures.get("ours") is None or figures.get("theirs") is None:
                    report.add(bench_common.unavailable(GROUP, title, reference, "; ".join(failures) or "no figure"))
                else:
                    report.add(bench_common.row(GROUP, title, figures["ours"], reference, figures["theirs"],
                                                rows=size))


def scoring_model(folder, trained, library, features):
    """cppruvo model of a pipeline whose one step is the library's tree step, or the reason it cannot score."""
    kind = {"xgb": "xgb_op", "lgb": "lgbm_op"}[library]
    names = trained.feature_names(library)
    pipeline = archive_writer.make_pipeline(
        features=[(n, COLUMN_TYPES[library]) for n in names], outputs=[("prediction", COLUMN_TYPES[library])],
        steps=[archive_writer.step(kind, names, ["prediction"], file_name="model.pb")])
    path = archive_writer.write_archive(folder / f"{library}-{features}.zip", pipeline,
                                        {"model.pb": trained.entry(library)})
    try:
        with bench_common.quiet_stderr():
            model = cppruvo.model(path, "")
            model.predict([[0.0] for _ in names], 1, False, False, False, False)
    except RuntimeError as error:
        return None, f"{kind} step: {error}"
    return model, None


def columns_of(data):
    return [data[:, j].tolist() for j in range(data.shape[1])]


def check_close(ours, theirs, what):
    if not numpy.allclose(numpy.asarray(ours, dtype=float), numpy.asarray(theirs, dtype=float),
                          rtol=1e-4, atol=1e-4, equal_nan=True):
        raise AssertionError(f"cppruvo and the reference disagree: {what}")


def predict_rows(report, args, trained, data, shape, sizes, folder):
    references = {"xgb": ("xgboost Booster.inplace_predict (nthread=1)", trained.xgboost.inplace_predict),
                  "lgb": ("lightgbm Booster.predict (num_threads=1)",
                          lambda rows: trained.lightgbm.predict(rows, num_threads=1))}
    for library, (reference, predict) in references.items():
        model, reason = scoring_model(folder, trained, library, shape.features)
        for size in sizes:
            title = f"cppruvo predict, {shape.label}, {bench_common.rows_label(size)}, {LIBRARIES[library]}"
            if model is None:
                report.add(bench_common.unavailable(GROUP, title, reference, reason))
                continue
            rows = data[:size]
            columns = columns_of(rows)
            check_close(model.predict(columns, size, False, False, False, False)[0], predict(rows), title)
            ours, theirs = bench_common.compare(lambda: model.predict(columns, size, False, False, False, False),
                                                lambda: predict(rows), args.repeat, args.min_time)
            report.add(bench_common.row(GROUP, title, ours, reference, theirs, rows=size))


def contribution_rows(report, args, trained, data, shape, size, folder, kernel_figure):
    rows = data[:size]
    matrix = xgboost.DMatrix(rows)
    explainer = shap.TreeExplainer(trained.xgboost)
    references = [("xgboost Booster.predict(pred_contribs=True) (nthread=1)",
                   lambda: trained.xgboost.predict(matrix, pred_contribs=True)),
                  ("shap.TreeExplainer(xgboost model).shap_values", lambda: explainer.shap_values(rows))]
    model, reason = scoring_model(folder, trained, "xgb", shape.features)
    for reference, theirs in references:
        title = f"contributions, {shape.label}, {bench_common.rows_label(size)}, XGBoost model"
        if model is not None:
            columns = columns_of(rows)
            ours = lambda: model.predict(columns, size, True, False, False, False)  # noqa: E731
            ours_time, theirs_time = bench_common.compare(ours, theirs, args.repeat, args.min_time)
            report.add(bench_common.row(GROUP, "cppruvo " + title, ours_time, reference, theirs_time, rows=size))
        elif kernel_figure is not None and reference.startswith("shap"):
            # Without the model step, shap is set against our kernel timed earlier in this run.
            theirs_time = bench_common.median_time(theirs, args.repeat, args.min_time)
            report.add(bench_common.row(GROUP, "kernel " + title, kernel_figure, reference, theirs_time, rows=size,
                                        note=f"ours: C++ kernel run above ({reason})"))
        else:
            report.add(bench_common.unavailable(GROUP, "cppruvo " + title, reference, reason))


def main():
    def extra(parser):
        parser.add_argument("--cpp-dir", type=pathlib.Path, default=bench_common.ROOT / "build" / "wheel")

    args = bench_common.arguments(__doc__.splitlines()[0], extra)
    plan = cases(args.smoke)
    report = bench_common.Report(args)
    folder = bench_common.ROOT / "build" / "bench" / "trees"
    folder.mkdir(parents=True, exist_ok=True)
    data = write_inputs(folder, plan)
    binary = args.cpp_dir / "tree_reference_bench"
    medians, errors = {}, {}
    if binary.exists():
        medians, errors = run_kernels(binary, folder, args.repeat, 0.01 if args.smoke else 0.2)
    else:
        errors = {f"{k}/{n}/{s}/{side}": f"{binary} not built" for n, _, sizes, c in plan
                  for k, s in [("predict", s) for s in sizes] + [("contributions", c)] for side in SIDES}
    kernel_rows(report, plan, medians, errors)
    with tempfile.TemporaryDirectory() as scratch:
        scratch = pathlib.Path(scratch)
        for name, shape, sizes, contrib_rows in plan:
            trained = bench_models.models(shape)
            predict_rows(report, args, trained, data[name], shape, sizes, scratch)
            kernel = medians.get(f"contributions/{name}/{contrib_rows}/ours-xgboost")
            contribution_rows(report, args, trained, data[name], shape, contrib_rows, scratch, kernel)
    report.close()


if __name__ == "__main__":
    main()
