"""Nested pipelines end to end: a pipeline entry run inside another scores, contributes and
fails exactly as the same entry at top level, and adds its verbose columns under its entry
name; a pipeline that includes itself does not load."""

import numpy
import pytest
import xgboost

import cppruvo
import tree_export
from archive_writer import make_pipeline, step

FEATURES = ["f0", "f1", "f2"]


@pytest.fixture(scope="module")
def tree_model():
    rng = numpy.random.default_rng(3)
    rows = rng.normal(size=(300, len(FEATURES))).astype(numpy.float32)
    label = 2 * rows[:, 0] + numpy.sin(3 * rows[:, 1]) + rows[:, 1] * rows[:, 2]
    matrix = xgboost.DMatrix(rows, label=label, feature_names=FEATURES)
    booster = xgboost.train({"max_depth": 3, "nthread": 1, "seed": 0}, matrix, 8)
    return tree_export.from_xgboost(booster)


def scoring_pipeline(**extra):
    return make_pipeline(features=[(name, "float32") for name in FEATURES], outputs=[("margin", "float32")],
                         steps=[step("xgb_op", FEATURES, ["margin"], file_name="model.pb")], **extra)


def nested_around(entry, inner, **extra):
    """An outer pipeline with the same columns whose one step runs `inner`, stored as `entry`."""
    outer = make_pipeline(features=[(name, "float32") for name in FEATURES], outputs=[("margin", "float32")],
                          steps=[step("exec_pipe_op", file_name=entry)], **extra)
    return outer, {entry: inner}


def rows(count):
    rng = numpy.random.default_rng(5)
    data = rng.normal(size=(len(FEATURES), count)).astype(numpy.float32)
    data[0, ::4] = numpy.nan
    return [[None if numpy.isnan(v) else float(v) for v in column] for column in data]


@pytest.fixture
def models(make_archive, tree_model):
    flat = cppruvo.model(make_archive(scoring_pipeline(), {"model.pb": tree_model}), "")
    outer, side = nested_around("inner.pb", scoring_pipeline())
    nested = cppruvo.model(make_archive(outer, {**side, "model.pb": tree_model}), "")
    return flat, nested


@pytest.mark.parametrize("nrow", [0, 1, 50])
@pytest.mark.parametrize("contribs", [False, True])
def test_nested_scores_and_contributes_as_the_same_pipeline_at_top_level(models, nrow, contribs):
    flat, nested = models
    data = rows(nrow)
    expected = flat.predict(data, nrow, contribs, False, False, False)
    assert nested.predict(data, nrow, contribs, False, False, False) == expected
    assert nested.output_names() == flat.output_names()
    assert nested.pred_contrib_names() == flat.pred_contrib_names()
    assert nested.has_treeshap()
    if contribs:
        assert len(expected) == len(FEATURES) + 1 and all(len(column) == nrow for column in expected)


@pytest.mark.parametrize("contribs", [False, True])
def test_verbose_exports_every_inner_column_under_the_entry_name(models, contribs):
    flat, nested = models
    data = rows(3)
    result = nested.predict(data, 3, contribs, False, False, True)
    returned = dict(zip(nested.output_names(), result))
    flat_result = flat.predict(data, 3, contribs, False, False, True)
    flat_returned = dict(zip(flat.output_names(), flat_result))
    # The inner frame's columns are the flat run's frame columns, renamed.
    exported = {name[len("inner.pb_"):]: values for name, values in returned.items() if name.startswith("inner.pb_")}
    assert exported == flat_returned
    assert {name for name in returned if not name.startswith("inner.pb_")} == set(flat_returned)


def test_a_pipeline_that_includes_itself_does_not_load(make_archive, tree_model):
    outer, side = nested_around("a.pb", None)
    loop, _ = nested_around("b.pb", None)
    back, _ = nested_around("a.pb", None)
    with pytest.raises(ValueError, match='^nested pipeline "a.pb" includes itself$'):
        cppruvo.model(make_archive(outer, {"a.pb": loop, "b.pb": back}), "")
    with pytest.raises(IndexError, match="map::at"):
        cppruvo.model(make_archive(outer, {}), "")


def test_a_failing_inner_step_raises_and_the_model_scores_its_next_call(make_archive, tree_model, capfd):
    # log keeps its contributions float32 beside a float64 result, which the conversion
    # after it refuses to carry: the run fails with contributions only.
    inner = make_pipeline(
        features=[(name, "float32") for name in FEATURES], interims=[("raw", "float32"), ("logged", "float64")],
        outputs=[("margin", "float32")],
        steps=[step("xgb_op", FEATURES, ["raw"], file_name="model.pb"), step("log_op", ["raw"], ["logged"]),
               step("as_type_op", ["logged"], ["margin"])])
    outer, side = nested_around("inner.pb", inner)
    nested = cppruvo.model(make_archive(outer, {**side, "model.pb": tree_model}), "")
    flat = cppruvo.model(make_archive(inner, {"model.pb": tree_model}), "")
    data = rows(4)
    capfd.readouterr()
    with pytest.raises(RuntimeError) as flat_error:
        flat.predict(data, 4, True, False, False, False)
    flat_log = capfd.readouterr().err
    with pytest.raises(RuntimeError) as nested_error:
        nested.predict(data, 4, True, False, False, False)
    assert str(nested_error.value) == str(flat_error.value)
    assert capfd.readouterr().err.count("[ERROR]") == flat_log.count("[ERROR]") == 1
    assert nested.predict(data, 4, False, False, False, False) == flat.predict(data, 4, False, False, False, False)
