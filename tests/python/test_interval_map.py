"""Prediction intervals end to end: the worked example and the edge cases of the offset
lookup as one table, and the side data that fails the load. Missing results come back as None."""

import math

import pytest

import cppruvo
from archive_writer import external_data, make_pipeline, spec, typed_array

NAN = math.nan


def interval_model(make_archive, target, groups, keys, lower, upper, missing=(), absent=()):
    """Target column y of type `target`; group columns (name, type); keys one (type, values)
    per key array; lower and upper (type, values); missing (type, values) per default entry,
    those named in `absent` left out of the archive."""
    side = {}

    def named(prefix, index, type_name, values):
        name = f"{prefix}{index}"
        if name not in absent:
            side[name] = typed_array(values, type_name)
        return external_data(name, type_name)

    interval = spec.PredictionInterval(tgc=[name for name, _ in groups], bounds_by_tgc=spec.MapOp(
        key=[named("k", i, *array) for i, array in enumerate(keys)],
        value=[named("v", 0, *lower), named("v", 1, *upper)],
        missing=[named("m", i, *array) for i, array in enumerate(missing)]))
    problem = spec.Problem(supervised_detail=spec.SupervisedProblemDetail(
        regression_problem_detail=spec.RegressionProblemDetail(prediction_interval=interval)))
    pipeline = make_pipeline(features=[*groups, ("y", target)], outputs=[("y", target)], problem=problem)
    return cppruvo.model(make_archive(pipeline, side), "")


CASES = {
    # Group 2 takes its offsets, group 3 the missing defaults.
    "worked-example": dict(
        target="float64", groups=[("g", "int32")], keys=[("int32", [1, 2])],
        lower=("float64", [-1.5, -2.5]), upper=("float64", [1.5, 2.5]),
        missing=[("float64", [-9.0]), ("float64", [9.0])],
        data=[[2, 3], [10.0, 10.0]], expected=[[7.5, 1.0], [12.5, 19.0]]),
    "int64-keys-never-match-an-int32-column": dict(
        target="float64", groups=[("g", "int32")], keys=[("int64", [1, 2])],
        lower=("float64", [-1.5, -2.5]), upper=("float64", [1.5, 2.5]),
        missing=[("float64", [-9.0]), ("float64", [9.0])],
        data=[[2], [10.0]], expected=[[1.0], [19.0]]),
    "a-missing-group-value-matches-a-stored-nan": dict(
        target="float32", groups=[("g", "float32")], keys=[("float32", [NAN, 1.0])],
        lower=("float32", [-1.0, -2.0]), upper=("float32", [1.0, 2.0]),
        missing=[("float32", [-5.0]), ("float32", [5.0])],
        data=[[None, NAN, 1.0, 0.0], [2.0] * 4], expected=[[1.0, 1.0, 0.0, -3.0], [3.0, 3.0, 4.0, 7.0]]),
    "no-missing-entries-give-the-prediction": dict(
        target="float64", groups=[("g", "int32")], keys=[("int32", [1])],
        lower=("float64", [-1.0]), upper=("float64", [1.0]),
        data=[[1, 3, None], [10.0, 10.0, None]], expected=[[9.0, 10.0, None], [11.0, 10.0, None]]),
    "an-absent-missing-entry-gives-nan-ends": dict(
        target="float32", groups=[("g", "int32")], keys=[("int32", [1])],
        lower=("float32", [-1.0]), upper=("float32", [1.0]),
        missing=[("float32", [-5.0]), ("float32", [5.0])], absent={"m0"},
        data=[[1, 3], [2.0, 2.0]], expected=[[1.0, None], [3.0, 7.0]]),
    "an-absent-missing-entry-without-groups-is-missing-too": dict(
        target="float64", groups=[], keys=[], lower=("float64", []), upper=("float64", []),
        missing=[("float64", [-1.0]), ("float64", [1.0])], absent={"m1"},
        data=[[5.0]], expected=[[4.0], [None]]),
    "without-groups-every-row-takes-the-defaults": dict(
        target="float64", groups=[], keys=[], lower=("float64", []), upper=("float64", []),
        missing=[("float64", [-0.5]), ("float64", [0.25])],
        data=[[1.0, 2.0]], expected=[[0.5, 1.5], [1.25, 2.25]]),
    "int32-sums-wrap-around": dict(
        target="int32", groups=[("g", "int32")], keys=[("int32", [1])],
        lower=("int32", [-3]), upper=("int32", [2]),
        data=[[1], [2**31 - 1]], expected=[[2**31 - 4], [-(2**31) + 1]]),
    "a-repeated-key-keeps-the-later-offsets": dict(
        target="float64", groups=[("g", "int32")], keys=[("int32", [1, 1])],
        lower=("float64", [-1.0, -2.0]), upper=("float64", [1.0, 2.0]),
        data=[[1], [0.0]], expected=[[-2.0], [2.0]]),
    "three-group-columns-match-as-a-whole": dict(
        target="float64", groups=[("a", "string"), ("b", "int64"), ("c", "bool")],
        keys=[("string", ["x", "x", ""]), ("int64", [1, 2, 1]), ("bool", [True, True, False])],
        lower=("float64", [-1.0, -2.0, -3.0]), upper=("float64", [1.0, 2.0, 3.0]),
        data=[["x", "x", None, "x"], [2, 1, 1, 1], [1, 1, 0, 0], [0.0] * 4],
        expected=[[-2.0, -1.0, -3.0, 0.0], [2.0, 1.0, 3.0, 0.0]]),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_interval_offsets(make_archive, case):
    case = dict(case)
    data, expected = case.pop("data"), case.pop("expected")
    model = interval_model(make_archive, **case)
    nrow = len(data[0])
    prediction, lower, upper = model.predict(data, nrow, False, False, True, False)
    assert [prediction, lower, upper] == [data[-1], *expected]
    assert model.output_names() == ["y", "y.lower", "y.upper"]


FITTING = dict(target="float64", groups=[("g", "int32")], keys=[("int32", [1, 2])],
               lower=("float64", [-1.0, -2.0]), upper=("float64", [1.0, 2.0]))


@pytest.mark.parametrize("change, error, message", [
    (dict(keys=[("int32", [1, 2, 3])]), ValueError, "fewer values than its 3 groups"),
    (dict(upper=("float32", [1.0, 2.0])), ValueError, "offsets are float32, the target is float64"),
    (dict(missing=[("float64", [1.0])] * 3), ValueError, "more than two missing entries"),
    (dict(missing=[("float64", [])]), ValueError, "missing entry \"m0\" is empty"),
    (dict(absent={"k0"}), IndexError, "map::at"),
])
def test_side_data_that_does_not_fit_fails_the_load(make_archive, change, error, message):
    with pytest.raises(error, match=message):
        interval_model(make_archive, **{**FITTING, **change})
