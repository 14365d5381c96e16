"""Trained tree models and synthetic rows for the tree and pipeline benchmarks.

An ensemble is trained once with XGBoost and once with LightGBM on the same rows
(depth-limited trees, one output), exported to tree-model entries, and kept under
build/bench/models keyed by its shape and the library versions, so that reruns
skip training.
"""

import dataclasses
import json
import pathlib

import lightgbm
import numpy
import xgboost

import bench_common
import tree_export  # noqa: E402 (tests/python is on the path through bench_common)

CACHE = bench_common.ROOT / "build" / "bench" / "models"
MISSING_SHARE = 0.02


@dataclasses.dataclass(frozen=True)
class Shape:
    trees: int
    depth: int
    features: int

    @property
    def label(self):
        return f"{self.trees} trees depth {self.depth}, {self.features} features"

    @property
    def key(self):
        return f"t{self.trees}-d{self.depth}-f{self.features}"


def rows(count, features, seed):
    """Normal features with a share of NaN cells, row-major float64."""
    rng = numpy.random.default_rng(seed)
    data = rng.normal(size=(count, features))
    data[rng.random(size=data.shape) < MISSING_SHARE] = numpy.nan
    return data


def _target(data, seed):
    rng = numpy.random.default_rng(seed)
    filled = numpy.nan_to_num(data)
    weights = rng.normal(size=data.shape[1])
    return numpy.sin(filled @ weights) + filled[:, 0] * filled[:, 1 % data.shape[1]] + rng.normal(0, 0.1, len(data))


# One thread: training happens once per shape, and threaded training crawls on a busy machine.
def _train(shape, folder):
    data = rows(max(4000, 40 * 2**shape.depth), shape.features, seed=1)
    target = _target(data, seed=2)
    xgb = xgboost.train(
        {"max_depth": shape.depth, "eta": 0.1, "min_child_weight": 0, "lambda": 0.1, "nthread": 1,
         "tree_method": "hist", "objective": "reg:squarederror"},
        xgboost.DMatrix(data, label=target), num_boost_round=shape.trees)
    lgb = lightgbm.train(
        {"max_depth": shape.depth, "num_leaves": 2**shape.depth - 1, "learning_rate": 0.1,
         "min_data_in_leaf": 1, "min_sum_hessian_in_leaf": 0, "num_threads": 1, "verbose": -1},
        lightgbm.Dataset(data, label=target), num_boost_round=shape.trees)
    xgb.save_model(str(folder / "model.xgb.json"))
    lgb.save_model(str(folder / "model.lgb.txt"))
    (folder / "model.xgb.pb").write_bytes(tree_export.from_xgboost(xgb).SerializeToString())
    (folder / "model.lgb.pb").write_bytes(tree_export.from_lightgbm(lgb).SerializeToString())


@dataclasses.dataclass
class Models:
    folder: pathlib.Path
    xgboost: xgboost.Booster  # nthread=1
    lightgbm: lightgbm.Booster

    def entry(self, library):
        """The exported tree-model entry bytes of the "xgb" or "lgb" model."""
        return (self.folder / f"model.{library}.pb").read_bytes()

    def feature_names(self, library):
        message = tree_export.tree_pb.Model.FromString(self.entry(library))
        return [message.feature_map[index] for index in range(len(message.feature_map))]


def models(shape):
    """The trained pair of the shape, from the cache or trained now."""
    versions = f"xgboost{xgboost.__version__}-lightgbm{lightgbm.__version__}"
    folder = CACHE / f"{shape.key}-{versions}"
    if not (folder / "done").exists():
        folder.mkdir(parents=True, exist_ok=True)
        _train(shape, folder)
        (folder / "done").write_text(json.dumps(dataclasses.asdict(shape)))
    xgb = xgboost.Booster(model_file=str(folder / "model.xgb.json"))
    xgb.set_param({"nthread": 1})
    lgb = lightgbm.Booster(model_file=str(folder / "model.lgb.txt"))
    return Models(folder, xgb, lgb)
