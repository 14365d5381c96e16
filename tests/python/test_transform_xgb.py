"""XGBoost and LightGBM steps end to end: models trained with the real xgboost and lightgbm,
exported into archives, scored through cppruvo and compared with the libraries' own margins
and contributions, with shap's own TreeSHAP, and with the margins the contributions add up to.

Tolerances. XGBoost keeps thresholds, leaf values and covers in float32 and sums margins and
computes its TreeSHAP in float32; LightGBM and shap work in double. The inputs are float32
values, so every split goes the same way in every library and in float32 and float64 steps,
and only rounding remains:
- a float32 addition may be off by half an ulp of its partial sum, so n terms whose partial
  sums stay below M are within n * 2**-24 * M (`float32_bound`), allowed twice where both sides
  round in float32 (XGBoost against any step, any reference against a float32 step). A margin
  adds trees + 1 terms; a contribution (depth + 2) path-weight products per tree.
- double-precision sides (LightGBM or shap against a float64 step) stay within a small multiple
  of 2**-53 per term.
- shap reads XGBoost's float32 covers back from their shortest decimal text, off by up to half
  a float32 ulp, so contributions compared with shap on XGBoost models get the float32 bound.
"""

import math
import subprocess
import sys
import time

import lightgbm
import numpy
import pytest
import shap
import xgboost

import cppruvo
import tree_export
from archive_writer import make_pipeline, step, tree

FEATURES = ["f0", "f1", "f2", "f3", "f4"]
ROWS = 400
TREES = 20
DEPTH = 4
EPS32 = 2.0**-24  # float32 unit roundoff
EPS64 = 2.0**-53
OUTPUTS = {1: ["margin"], 3: ["margin.0", "margin.1", "margin.2"]}
KINDS = {"xgboost": "xgb_op", "xgboost-linear": "xgb_op", "lightgbm": "lgbm_op", "lightgbm-zero-missing": "lgbm_op"}


def make_rows(seed, nan_in_last):
    """float32 values: NaN in a tenth of f0..f3 (and of f4 when `nan_in_last`), exact zeros in a
    twentieth of every feature."""
    rng = numpy.random.default_rng(seed)
    rows = rng.normal(size=(ROWS, len(FEATURES))).astype(numpy.float32)
    rows[rng.random(rows.shape) < 0.05] = 0.0
    missing = rng.random(rows.shape) < 0.1
    if not nan_in_last:
        missing[:, -1] = False
    rows[missing] = numpy.nan
    return rows


TRAIN = make_rows(1, nan_in_last=False)  # f4 is never missing in training: LightGBM's missing type None
SCORE = make_rows(2, nan_in_last=True)


def labels(task):
    filled = numpy.nan_to_num(TRAIN.astype(numpy.float64))
    value = 2 * filled[:, 0] + numpy.sin(3 * filled[:, 1]) + filled[:, 2] * filled[:, 4] + 0.3 * filled[:, 3]
    if task == "regression":
        return value
    if task == "binary":
        return (value > 0).astype(int)
    return numpy.digitize(value, [-1.0, 1.0])


GROUPS = {"regression": 1, "binary": 1, "multiclass": 3}
XGBOOST_OBJECTIVES = {"regression": {"objective": "reg:squarederror"}, "binary": {"objective": "binary:logistic"},
                      "multiclass": {"objective": "multi:softprob", "num_class": 3}}
LIGHTGBM_OBJECTIVES = {"regression": {"objective": "regression"}, "binary": {"objective": "binary"},
                       "multiclass": {"objective": "multiclass", "num_class": 3}}

_trained = {}


def trained(library, task, **extra):
    """The library's booster for (library, task), trained once per session."""
    key = (library, task, tuple(sorted(extra.items())))
    if key not in _trained:
        if library.startswith("xgboost"):
            shape = {"booster": "gblinear"} if library == "xgboost-linear" else {"max_depth": DEPTH}
            parameters = {**shape, "nthread": 1, "seed": 0, **XGBOOST_OBJECTIVES[task], **extra}
            matrix = xgboost.DMatrix(TRAIN, label=labels(task), feature_names=FEATURES)
            _trained[key] = xgboost.train(parameters, matrix, TREES)
        else:
            parameters = {"num_leaves": 2**DEPTH, "max_depth": DEPTH, "min_data_in_leaf": 5, "num_threads": 1,
                          "verbose": -1, "seed": 0, "zero_as_missing": library == "lightgbm-zero-missing",
                          **LIGHTGBM_OBJECTIVES[task], **extra}
            dataset = lightgbm.Dataset(TRAIN, label=labels(task), feature_name=FEATURES)
            _trained[key] = lightgbm.train(parameters, dataset, TREES)
    return _trained[key]


def exported(library, booster):
    return (tree_export.from_xgboost if library.startswith("xgboost") else tree_export.from_lightgbm)(booster)


def load(make_archive, library, booster, type_name, limit=0):
    """A pipeline whose one step scores the features with the exported model, one output per group."""
    message = exported(library, booster)
    outputs = OUTPUTS[max(1, message.num_output_group)]
    pipeline = make_pipeline(features=[(name, type_name) for name in FEATURES],
                             outputs=[(name, type_name) for name in outputs],
                             steps=[step(KINDS[library], FEATURES, outputs, num_tree_limit=limit,
                                         file_name="model.pb")])
    return cppruvo.model(make_archive(pipeline, {"model.pb": message}), "")


def columns(rows):
    return [[None if math.isnan(v) else float(v) for v in rows[:, j]] for j in range(rows.shape[1])]


def margins(model, rows):
    """Our margins, rows x groups."""
    return numpy.array(model.predict(columns(rows), len(rows), False, False, False, False), dtype=float).T


def contributions(model, rows):
    """Our contributions as rows x groups x (features, then the bias), read by their names."""
    returned = model.predict(columns(rows), len(rows), True, False, False, False)
    names = model.pred_contrib_names()
    groups = 1 if all("." not in name for name in names) else 3
    result = numpy.full((len(rows), groups, len(FEATURES) + 1), numpy.nan)
    for name, values in zip(names, returned):
        feature, _, group = name.removeprefix("contrib_").partition(".")
        position = len(FEATURES) if feature == "bias" else FEATURES.index(feature)
        result[:, int(group or 0), position] = values
    assert not numpy.isnan(result).any(), names
    return result


def reference_margins(library, booster, rows, limit):
    if library.startswith("xgboost"):
        iterations = (0, limit) if limit else (0, 0)
        return booster.predict(xgboost.DMatrix(rows, feature_names=FEATURES), output_margin=True,
                               iteration_range=iterations).reshape(len(rows), -1)
    return booster.predict(rows.astype(numpy.float64), raw_score=True,
                           num_iteration=limit or None).reshape(len(rows), -1)


def reference_contributions(library, booster, rows, limit):
    if library.startswith("xgboost"):
        iterations = (0, limit) if limit else (0, 0)
        values = booster.predict(xgboost.DMatrix(rows, feature_names=FEATURES), pred_contribs=True,
                                 iteration_range=iterations)
    else:
        values = booster.predict(rows.astype(numpy.float64), pred_contrib=True, num_iteration=limit or None)
    return values.reshape(len(rows), -1, len(FEATURES) + 1)


def float32_bound(terms, magnitude):
    """Rounding of `terms` float32 additions whose partial sums stay below `magnitude`."""
    return terms * EPS32 * max(1.0, magnitude)


def lightgbm_disagreeing_rows(booster, rows):
    """Rows on which LightGBM's missing types send a value elsewhere than TreeSHAP, which takes
    the default child for NaN and compares everything else: NaN at a split whose missing type is
    None (LightGBM compares it as 0), and 0 at one whose missing type is Zero (LightGBM takes the
    default child)."""
    nan_as_zero, zero_as_missing = set(), set()

    def visit(node):
        if "split_feature" not in node:
            return
        {"None": nan_as_zero, "Zero": zero_as_missing}.get(node["missing_type"], set()).add(node["split_feature"])
        visit(node["left_child"])
        visit(node["right_child"])

    for tree in booster.dump_model()["tree_info"]:
        visit(tree["tree_structure"])
    disagree = numpy.zeros(len(rows), dtype=bool)
    for feature in nan_as_zero:
        disagree |= numpy.isnan(rows[:, feature])
    for feature in zero_as_missing:
        disagree |= rows[:, feature] == 0
    return disagree


TREE_MODELS = [("xgboost", "regression"), ("xgboost", "binary"), ("xgboost", "multiclass"),
               ("lightgbm", "regression"), ("lightgbm", "binary"), ("lightgbm", "multiclass"),
               ("lightgbm-zero-missing", "regression")]
LINEAR_MODELS = [("xgboost-linear", "regression"), ("xgboost-linear", "binary"), ("xgboost-linear", "multiclass")]
# (library, task, tree limit): every tree model with all trees and with its first 7 iterations.
SCORED = [(*model, limit) for model in TREE_MODELS for limit in (0, 7)] + [(*model, 0) for model in LINEAR_MODELS]


def margin_tolerance(library, type_name, reference, terms):
    magnitude = numpy.abs(reference).max()
    if library.startswith("xgboost") or type_name == "float32":
        return 2 * float32_bound(terms, magnitude)
    return 4 * terms * EPS64 * max(1.0, magnitude)


def contribution_tolerance(library, type_name, reference, trees):
    terms = trees * (DEPTH + 2)
    magnitude = numpy.abs(reference).max()
    if library.startswith("xgboost") or type_name == "float32":
        return 2 * float32_bound(terms, magnitude)
    return 16 * terms * EPS64 * max(1.0, magnitude)


@pytest.mark.parametrize("type_name", ["float32", "float64"])
@pytest.mark.parametrize("library, task, limit", SCORED)
def test_margins_match_the_library(make_archive, library, task, limit, type_name, capfd):
    booster = trained(library, task)
    model = load(make_archive, library, booster, type_name, limit)
    ours = margins(model, SCORE)
    reference = reference_margins(library, booster, SCORE, limit)
    # All rows: NaN in f4, which LightGBM never saw missing in training, is compared as 0
    # (missing type None); LightGBM's zero_as_missing model sends zeros to the default child.
    assert ours.shape == reference.shape
    terms = (limit or TREES) + 1 if library != "xgboost-linear" else len(FEATURES) + 2
    numpy.testing.assert_allclose(ours, reference, rtol=0,
                                  atol=margin_tolerance(library, type_name, reference, terms))
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("type_name", ["float32", "float64"])
@pytest.mark.parametrize("library, task, limit", SCORED)
def test_contributions_match_the_library(make_archive, library, task, limit, type_name):
    booster = trained(library, task)
    model = load(make_archive, library, booster, type_name, limit)
    ours = contributions(model, SCORE)
    reference = reference_contributions(library, booster, SCORE, limit)
    rows = numpy.ones(len(SCORE), dtype=bool)
    if library.startswith("lightgbm"):
        # Only where LightGBM's missing types do not change the path (our TreeSHAP applies none).
        rows = ~lightgbm_disagreeing_rows(booster, SCORE)
        assert rows.sum() > len(SCORE) // 2
    trees = (limit or TREES) * ours.shape[1] if library != "xgboost-linear" else 1
    numpy.testing.assert_allclose(ours[rows], reference[rows], rtol=0,
                                  atol=contribution_tolerance(library, type_name, reference, trees))


def own_shap(booster, rows, groups):
    """shap's own path-dependent TreeSHAP in double: features and bias, rows x groups x (F + 1).

    shap hands XGBoost and LightGBM models to the libraries' TreeSHAP unless the model is marked
    "internal"; without a background set its expected value is its own bias column."""
    explainer = shap.TreeExplainer(booster, feature_perturbation="tree_path_dependent")
    model = explainer.model
    if model.model_type == "xgboost":
        # shap's XGBoost reader leaves the inner nodes without the cover-weighted mean of the
        # leaves below them, which its own TreeSHAP takes as the tree's bias term.
        for tree in range(len(model.values)):
            shap._cext.compute_expectations(model.children_left[tree], model.children_right[tree],
                                            model.node_sample_weight[tree], model.values[tree])
    model.model_type = "internal"
    explainer.expected_value = None
    values = numpy.asarray(explainer.shap_values(rows, check_additivity=False))
    values = values.reshape(len(rows), len(FEATURES), groups)
    bias = numpy.broadcast_to(numpy.asarray(explainer.expected_value, dtype=float).reshape(1, groups, 1),
                              (len(rows), groups, 1))
    return numpy.concatenate([values.transpose(0, 2, 1), bias], axis=2)


# shap 0.51 reads only the first of XGBoost's per-class intercepts, so the multiclass model it
# explains gets one intercept for every class; LightGBM's multiclass model needs the scikit-learn
# wrapper for shap to know its classes.
@pytest.mark.parametrize("type_name", ["float32", "float64"])
@pytest.mark.parametrize("library, task", TREE_MODELS)
def test_contributions_match_shaps_own_tree_shap(make_archive, library, task, type_name):
    extra = {"base_score": 0.5} if (library, task) == ("xgboost", "multiclass") else {}
    booster = trained(library, task, **extra)
    groups = GROUPS[task]
    if library.startswith("lightgbm") and groups > 1:
        classifier = lightgbm.LGBMClassifier(n_estimators=TREES, num_leaves=2**DEPTH, max_depth=DEPTH,
                                             min_child_samples=5, n_jobs=1, verbose=-1, random_state=0)
        classifier.fit(TRAIN, labels(task), feature_name=FEATURES)
        booster, explained = classifier.booster_, classifier
    else:
        explained = booster
    model = load(make_archive, library, booster, type_name)
    ours = contributions(model, SCORE)
    # shap's XGBoost thresholds are the float32 ones moved one float32 ulp down, compared with <=
    # on float32 rows; LightGBM's are doubles compared on double rows.
    rows = SCORE if library.startswith("xgboost") else SCORE.astype(numpy.float64)
    reference = own_shap(explained, rows, groups)
    numpy.testing.assert_allclose(ours, reference, rtol=0,
                                  atol=contribution_tolerance(library, type_name, reference, TREES * groups))


@pytest.mark.parametrize("type_name", ["float32", "float64"])
@pytest.mark.parametrize("library, task", TREE_MODELS + LINEAR_MODELS)
def test_contributions_add_up_to_the_margin(make_archive, library, task, type_name):
    """With covers consistent, expected values their cover-weighted means and base_score equal to
    the base margin (as the exporter writes them), a row's contributions add up to its margin,
    wherever TreeSHAP and prediction take the same path."""
    booster = trained(library, task)
    model = load(make_archive, library, booster, type_name)
    ours = contributions(model, SCORE)
    margin = margins(model, SCORE)
    rows = ~lightgbm_disagreeing_rows(booster, SCORE) if library.startswith("lightgbm") else slice(None)
    terms = (TREES + 1) * (DEPTH + 2) + len(FEATURES)
    magnitude = max(1.0, numpy.abs(ours).max())
    if type_name == "float32":
        bound = float32_bound(terms, magnitude)
    else:
        bound = 16 * terms * EPS64 * magnitude
        if library == "xgboost-linear":
            # A float64 linear prediction rounds its base margin plus bias to float32 precision.
            bound += EPS32 * magnitude
    numpy.testing.assert_allclose(ours.sum(axis=2)[rows], margin[rows], rtol=0, atol=bound)


@pytest.mark.parametrize("type_name", ["float32", "float64"])
def test_a_linear_booster_reports_a_tree_limit_and_ignores_it(make_archive, type_name, capfd):
    booster = trained("xgboost-linear", "multiclass")
    model = load(make_archive, "xgboost-linear", booster, type_name, limit=2)
    capfd.readouterr()
    reference = reference_margins("xgboost-linear", booster, SCORE, 0)
    numpy.testing.assert_allclose(margins(model, SCORE), reference, rtol=0,
                                  atol=margin_tolerance("xgboost-linear", type_name, reference, len(FEATURES) + 2))
    # The limit reaches the booster multiplied by the three output groups.
    assert capfd.readouterr().err.endswith(": 'num of tree limit' (6) cannot be defined when using a linear booster\n")


def test_names_lead_back_to_pipeline_features_and_extra_inputs_contribute_zero(make_archive):
    """Each model input is a filled copy of a pipeline feature; the step also lists a column the
    model does not use. Contributions are named by the pipeline features, the unused one is 0."""
    booster = trained("xgboost", "regression")
    raw = [f"raw_{name}" for name in FEATURES]
    pipeline = make_pipeline(
        features=[(name, "float64") for name in raw + ["unused"]],
        interims=[(name, "float64") for name in FEATURES], outputs=[("margin", "float64")],
        steps=[step("fill_na_op", [r], [name], float64_replacement=0.0) for r, name in zip(raw, FEATURES)]
        + [step("xgb_op", ["unused"] + FEATURES, ["margin"], file_name="model.pb")])
    model = cppruvo.model(make_archive(pipeline, {"model.pb": exported("xgboost", booster)}), "")
    data = columns(SCORE) + [[1.0] * len(SCORE)]
    returned = model.predict(data, len(SCORE), True, False, False, False)
    names = model.pred_contrib_names()
    assert names == [f"contrib_raw_{name}" for name in FEATURES] + ["contrib_unused", "contrib_bias"]
    filled = numpy.nan_to_num(SCORE)
    reference = booster.predict(xgboost.DMatrix(filled, feature_names=FEATURES), pred_contribs=True)
    ours = numpy.array(returned).T
    assert (ours[:, len(FEATURES)] == 0).all()
    numpy.testing.assert_allclose(numpy.delete(ours, len(FEATURES), axis=1), reference, rtol=0,
                                  atol=contribution_tolerance("xgboost", "float64", reference, TREES))


def test_a_model_feature_missing_from_the_inputs_fails_the_load(make_archive, capfd):
    booster = trained("lightgbm", "regression")
    pipeline = make_pipeline(features=[(name, "float64") for name in FEATURES[:4]], outputs=[("margin", "float64")],
                             steps=[step("lgbm_op", FEATURES[:4], ["margin"], file_name="model.pb")])
    message = "Input feature f4 is missing in the input { f0, f1, f2, f3, }"
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        cppruvo.model(make_archive(pipeline, {"model.pb": exported("lightgbm", booster)}), "")
    assert capfd.readouterr().err.endswith(f": {message}\n")



def hand_made_model(nodes, features):
    """A one-tree model from (yes, no) pairs of split nodes and leaves (None)."""
    model = tree.Model(num_output_group=1)
    model.feature_map.update(dict(enumerate(features)))
    built = model.tree.trees.add()
    for position, children in enumerate(nodes):
        node = built.nodes.add(id=position, data_count=1.0)
        if children is None:
            node.lnode.value = float(position)
        else:
            node.inode.CopyFrom(tree.INode(split_feature=0, split_value=0.5, type=tree.LT, yes=children[0],
                                           no=children[1], missing=children[0]))
    return model


def diamonds(levels):
    """Both splits of every level lead to both splits of the next: 2**levels paths to the last level."""
    nodes = [(1, 2)]
    for level in range(levels):
        following = 1 + 2 * (level + 1)
        nodes += [(following, following + 1)] * 2
    return nodes + [None, None]


def peak_resident_growth(code):
    """Peak resident bytes of a fresh interpreter that runs `code`, less those of one that only imports."""
    def peak(body):
        script = f"import resource, sys\nsys.path[:0] = {sys.path!r}\nimport cppruvo\n{body}\n" \
                 "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024)"
        return int(subprocess.run([sys.executable, "-c", script], check=True, capture_output=True,
                                  text=True).stdout.split()[-1])
    return peak(code) - peak("")


def test_a_node_reached_from_two_parents_fails_the_load_quickly(make_archive):
    """46 shared splits would lay out 2**23 paths per tree if each path got its own copy."""
    pipeline = make_pipeline(features=[("x", "float64")], outputs=[("y", "float64")],
                             steps=[step("xgb_op", ["x"], ["y"], file_name="model.pb")])
    archive = make_archive(pipeline, {"model.pb": hand_made_model(diamonds(23), ["x"])})
    code = f"try:\n    cppruvo.model({archive!r}, '')\nexcept ValueError as error:\n    print(error)"
    started = time.perf_counter()
    assert peak_resident_growth(code) < 50 * 2**20
    assert time.perf_counter() - started < 10
    with pytest.raises(ValueError, match=r"^tree model: tree 0 node \d+ \(id \d+\) is reached from two parents"):
        cppruvo.model(archive, "")


def test_a_cycle_of_steps_ends_every_name_walk_once(make_archive, capfd):
    """x and y derive each other; 5,000 model features derive from x: each name is walked once."""
    features = [f"f{i}" for i in range(5000)]
    pipeline = make_pipeline(
        features=[("x", "float64")], interims=[("y", "float64")] + [(f, "float64") for f in features],
        outputs=[("p", "float64")],
        steps=[step("identity_op", ["x"], ["y"]), step("identity_op", ["y"], ["x"])]
        + [step("identity_op", ["x"], [f]) for f in features]
        + [step("xgb_op", features, ["p"], file_name="model.pb")])
    archive = make_archive(pipeline, {"model.pb": hand_made_model([None], features)})
    started = time.perf_counter()
    model = cppruvo.model(archive, "")
    assert time.perf_counter() - started < 1.0
    assert capfd.readouterr().err.count("Depth of computational graph exceeded") == 1
    model.predict([[1.0]], 1, True, False, False, False)
    names = model.pred_contrib_names()
    # Every walk stops after its 10,000 steps, an even number, one name on from x.
    assert names == ["contrib_y", "contrib_bias"]
