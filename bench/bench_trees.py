"""Tree-model steps against the libraries themselves, side by side in one process on one thread:
rows per second of an XGBoost and a LightGBM model scored through cppruvo's predict (Python
lists in, lists out) against XGBoost's inplace_predict (nthread=1) and LightGBM's predict
(num_threads=1) on the same model and rows, and of contributions against XGBoost's
pred_contribs (nthread=1).

Run by hand:  python3 bench/bench_trees.py [--trees 500] [--depth 8] [--features 50]
                  [--rows 100000] [--contrib-rows 300] [--repeat 3]
From Python:  bench_trees.run(...) returns rows (name, ours, reference, ratio): ours and
reference in rows per second, ratio = ours / reference (above 1: we are faster).
"""

import argparse
import math
import pathlib
import sys
import tempfile
import timeit

import lightgbm
import numpy
import xgboost

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
import archive_writer  # noqa: E402
import cppruvo  # noqa: E402
import tree_export  # noqa: E402
from archive_writer import make_pipeline, step  # noqa: E402

MISSING_SHARE = 0.02
CACHE = pathlib.Path(__file__).resolve().parents[1] / "build" / "bench" / "tree_models"


def make_rows(count, features, seed):
    """Normal float32 values (float64 steps then see what XGBoost sees), a few missing."""
    rng = numpy.random.default_rng(seed)
    rows = rng.normal(size=(count, features)).astype(numpy.float32)
    rows[rng.random(rows.shape) < MISSING_SHARE] = numpy.nan
    return rows


def train(trees, depth, features):
    """An XGBoost and a LightGBM regression ensemble of `trees` trees grown to `depth`, kept under
    build/bench/tree_models (keyed by shape and library versions) so that reruns skip training."""
    names = [f"f{i}" for i in range(features)]
    folder = CACHE / f"t{trees}-d{depth}-f{features}-xgboost{xgboost.__version__}-lightgbm{lightgbm.__version__}"
    xgb_path, lgb_path = folder / "model.xgb.json", folder / "model.lgb.txt"
    if not (xgb_path.exists() and lgb_path.exists()):
        data = make_rows(max(2000, 80 * 2**depth), features, seed=1)
        filled = numpy.nan_to_num(data.astype(numpy.float64))
        weights = numpy.random.default_rng(2).normal(size=features)
        target = numpy.sin(filled @ weights) + filled[:, 0] * filled[:, 1 % features]
        xgb = xgboost.train({"max_depth": depth, "eta": 0.1, "min_child_weight": 0, "lambda": 0.1, "nthread": 8,
                             "tree_method": "hist", "objective": "reg:squarederror"},
                            xgboost.DMatrix(data, label=target, feature_names=names), num_boost_round=trees)
        lgb = lightgbm.train({"max_depth": depth, "num_leaves": 2**depth, "learning_rate": 0.1, "min_data_in_leaf": 1,
                              "min_sum_hessian_in_leaf": 0, "num_threads": 8, "verbose": -1},
                             lightgbm.Dataset(data, label=target, feature_name=names), num_boost_round=trees)
        folder.mkdir(parents=True, exist_ok=True)
        xgb.save_model(str(xgb_path))
        lgb.save_model(str(lgb_path))
    xgb = xgboost.Booster(model_file=str(xgb_path))
    xgb.set_param({"nthread": 1})
    return names, xgb, lightgbm.Booster(model_file=str(lgb_path))


def load(folder, kind, names, message):
    """A float64 pipeline whose one step is the tree-model step of `kind`."""
    pipeline = make_pipeline(features=[(name, "float64") for name in names], outputs=[("prediction", "float64")],
                             steps=[step(kind, names, ["prediction"], file_name="model.pb")])
    path = archive_writer.write_archive(pathlib.Path(folder) / f"{kind}.zip", pipeline, {"model.pb": message})
    return cppruvo.model(path, "")


def columns_of(rows):
    return [[None if math.isnan(v) else v for v in rows[:, j].astype(numpy.float64).tolist()]
            for j in range(rows.shape[1])]


def contributions_in_feature_order(model, columns, count, names):
    """Our contribution columns as rows x (features, then the bias); returned in name order."""
    returned = model.predict(columns, count, True, False, False, False)
    position = {name: i for i, name in enumerate(model.pred_contrib_names())}
    return numpy.array([returned[position[f"contrib_{name}"]] for name in names + ["bias"]]).T


def compare(name, ours, theirs, reference, count, repeat, tolerance):
    """Checks that both sides agree, then times them; one result row in rows per second."""
    ours_values, their_values = numpy.asarray(ours(), dtype=float), numpy.asarray(theirs(), dtype=float)
    numpy.testing.assert_allclose(ours_values, their_values, rtol=0, atol=tolerance, err_msg=name)
    ours_rate = count / min(timeit.repeat(ours, number=1, repeat=repeat))
    their_rate = count / min(timeit.repeat(theirs, number=1, repeat=repeat))
    return name, ours_rate, reference, ours_rate / their_rate


def run(trees=500, depth=8, features=50, rows=100000, contrib_rows=300, repeat=3):
    """Rows (name, ours, reference, ratio) of prediction and contribution speed."""
    names, xgb, lgb = train(trees, depth, features)
    data = make_rows(rows, features, seed=3)
    data_columns = columns_of(data)
    contrib_data = data[:contrib_rows]
    contrib_columns = columns_of(contrib_data)
    shape = f"{trees} trees depth {depth}, {features} features"
    results = []
    with tempfile.TemporaryDirectory() as folder:
        ours_xgb = load(folder, "xgb_op", names, tree_export.from_xgboost(xgb))
        ours_lgb = load(folder, "lgbm_op", names, tree_export.from_lightgbm(lgb))
        # XGBoost sums in float32: a margin may be off by a float32 rounding per tree.
        results.append(compare(
            f"predict, {shape}, {rows} rows, XGBoost model",
            lambda: ours_xgb.predict(data_columns, rows, False, False, False, False)[0],
            lambda: xgb.inplace_predict(data, predict_type="margin"),
            "xgboost inplace_predict (nthread=1)", rows, repeat, tolerance=(trees + 1) * 2e-6))
        results.append(compare(
            f"predict, {shape}, {rows} rows, LightGBM model",
            lambda: ours_lgb.predict(data_columns, rows, False, False, False, False)[0],
            lambda: lgb.predict(data, raw_score=True, num_threads=1),
            "lightgbm predict (num_threads=1)", rows, repeat, tolerance=1e-9))
        matrix = xgboost.DMatrix(contrib_data, feature_names=names, nthread=1)
        results.append(compare(
            f"contributions, {shape}, {contrib_rows} rows, XGBoost model",
            lambda: contributions_in_feature_order(ours_xgb, contrib_columns, contrib_rows, names),
            lambda: xgb.predict(matrix, pred_contribs=True),
            "xgboost pred_contribs (nthread=1)", contrib_rows, repeat, tolerance=(trees + 1) * 2e-5))
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trees", type=int, default=500)
    parser.add_argument("--depth", type=int, default=8)
    parser.add_argument("--features", type=int, default=50)
    parser.add_argument("--rows", type=int, default=100000)
    parser.add_argument("--contrib-rows", type=int, default=300)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    results = run(args.trees, args.depth, args.features, args.rows, args.contrib_rows, args.repeat)
    print(f"{'benchmark':<62}  {'ours rows/s':>12}  {'reference':<36}  {'ratio':>6}")
    for name, ours, reference, ratio in results:
        print(f"{name:<62}  {ours:>12.0f}  {reference:<36}  {ratio:>6.2f}")


if __name__ == "__main__":
    main()
