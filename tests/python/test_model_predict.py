"""Scoring calls: conversion of input and output cells, the flag matrix, argument and step errors."""

import datetime
import math
import random
import sys
import threading
import time

import numpy
import pytest

import cppruvo
from archive_writer import external_data, make_pipeline, spec, step, typed_array

CAST_ERROR = "Unable to cast Python instance to C++ type (compile in debug mode for details)"


def echo_model(make_archive, *types):
    """A pipeline without steps whose outputs are its features c0, c1, ... of the given types."""
    columns = [(f"c{i}", type_name) for i, type_name in enumerate(types)]
    return cppruvo.model(make_archive(make_pipeline(features=columns, outputs=columns)), "")


def score(model, data, nrow, contribs=False, contribs_original=False, intervals=False, verbose=False):
    return model.predict(data, nrow, contribs, contribs_original, intervals, verbose)


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Floaty:
    def __float__(self):
        return 2.5


@pytest.mark.parametrize(
    "type_name, values, expected",
    [
        ("bool", [True, False, None, -128, 5, 127, -1, Index(3)], [1, 0, None, None, 5, 127, -1, 3]),
        ("int32", [0, -5, 2**31 - 1, None, -(2**31), True, numpy.int64(7), Index(-2)],
         [0, -5, 2**31 - 1, None, None, 1, 7, -2]),
        ("int64", [2**63 - 1, None, -(2**63) + 1, numpy.int32(-4)], [2**63 - 1, None, -(2**63) + 1, -4]),
        ("float32", [0.1, 3, None, math.nan, -0.0, 1e39, numpy.float64(0.5), Floaty()],
         [0.10000000149011612, 3.0, None, None, -0.0, math.inf, 0.5, 2.5]),
        ("float64", [0.1, 3, None, True, math.nan, 2**70, numpy.float32(0.1), Floaty()],
         [0.1, 3.0, None, 1.0, None, float(2**70), 0.10000000149011612, 2.5]),
        ("string", ["abc", b"abc", "", None, "é€", b"\xc3\xa9"], ["abc", "abc", None, None, "é€", "é"]),
    ],
)
def test_cells_convert_in_and_out(make_archive, type_name, values, expected):
    model = echo_model(make_archive, type_name)
    [returned] = score(model, [values], len(values))
    assert returned == expected
    assert [type(v) for v in returned] == [type(v) for v in expected]


@pytest.mark.parametrize(
    "type_name, value",
    [
        ("bool", 1.0), ("bool", 128), ("bool", -129), ("bool", "1"),
        ("int32", 1.0), ("int32", 2**31), ("int32", -(2**31) - 1), ("int32", "1"), ("int32", numpy.float64(1)),
        ("int64", 2**63), ("int64", 1.5), ("int64", b"1"),
        ("float32", "0.5"), ("float32", 10**400), ("float64", "x"), ("float64", object()),
        ("string", 3), ("string", bytearray(b"a")), ("string", "\ud800"), ("string", ["a"]),
    ],
)
def test_refused_values_raise_the_cast_error(make_archive, type_name, value):
    model = echo_model(make_archive, type_name)
    with pytest.raises(RuntimeError) as raised:
        score(model, [[None, value]], 2)
    # The cast error's text, then the feature, the row and the value's type.
    message = str(raised.value)
    assert message.startswith(f'{CAST_ERROR}: feature "c0" ({type_name}), row 1: got ')
    assert f"{type(value).__name__}, expected " in message


def test_float32_cells_round_like_numpy(make_archive):
    rng = random.Random(7)
    values = [rng.uniform(-1e6, 1e6) for _ in range(200)] + [rng.random() * 1e-40 for _ in range(20)]
    [returned] = score(echo_model(make_archive, "float32"), [values], len(values))
    assert returned == numpy.asarray(values, dtype=numpy.float32).tolist()


def test_rows_beyond_nrow_are_ignored_and_missing_columns_score_as_zeros(make_archive):
    model = echo_model(make_archive, "float64", "int32", "bool", "string")
    assert score(model, [[1.5, 2.5, 3.5]], 2) == [[1.5, 2.5], [0, 0], [0, 0], [None, None]]
    assert score(model, [[1.5], ["x"]], 0) == [[], [], [], []]


@pytest.mark.parametrize(
    "data, error",
    [
        (([1.0],), TypeError),
        ([5], TypeError),
        ([[1.0]], IndexError),
        ([[1.0, 2.0], [1.0, 2.0]], ValueError),
    ],
    ids=["tuple-data", "column-not-iterable", "column-too-short", "more-columns-than-features"],
)
def test_malformed_data(make_archive, data, error):
    with pytest.raises(error):
        score(echo_model(make_archive, "float64"), data, 2)


def test_any_iterable_is_a_column(make_archive):
    model = echo_model(make_archive, "int64", "string")
    assert score(model, [(1, 2), (s for s in ["a", "b"])], 2) == [[1, 2], ["a", "b"]]


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (([[1.0]], 1, False, False, False), {}),
        (([[1.0]], 1, False, False, False, False), {"verbose": True}),
        (([[1.0]], -1, False, False, False, False), {}),
        (([[1.0]], 1.0, False, False, False, False), {}),
        (([[1.0]], 1, "yes", False, False, False), {}),
        ((), {"data": [[1.0]], "nrow": 1, "contribs": False, "contribs_original": False, "intervals": False,
              "verbose": False}),
    ],
    ids=["too-few", "keyword", "negative-nrow", "float-nrow", "string-flag", "all-keywords"],
)
def test_arguments_are_positional_and_typed(make_archive, args, kwargs):
    with pytest.raises(TypeError):
        echo_model(make_archive, "float64").predict(*args, **kwargs)


def test_flags_take_truth_values(make_archive):
    model = echo_model(make_archive, "float64")
    assert model.predict([[1.0]], 1, None, 0, 0.0, numpy.bool_(False)) == [[1.0]]


def multinomial_model(make_archive):
    """Three outputs and one feature: the pipeline lists contributions on original features by itself."""
    pipeline = make_pipeline(features=[("x", "float64")], outputs=[("p.a", "float64"), ("p.b", "float64"),
                                                                     ("p.c", "float64")])
    return cppruvo.model(make_archive(pipeline), "")


@pytest.mark.parametrize(
    "contribs, original, intervals, expected, names, contrib_names, error",
    [
        (False, False, False, [[0.0], [0.0], [0.0]], ["p.a", "p.b", "p.c"], [], None),
        (False, True, False, [[0.0], [0.0], [0.0]], ["p.a", "p.b", "p.c"], [], None),
        (True, False, False, [], [], [], None),
        (True, True, False, [[0.0], [0.0], [0.0]], ["contrib_x\tp.a", "contrib_x\tp.b", "contrib_x\tp.c"],
         ["contrib_x.a", "contrib_x.b", "contrib_x.c"], None),
        (False, False, True, None, None, None, "The pipeline doesn't support prediction intervals"),
        (False, True, True, None, None, None, "The pipeline doesn't support prediction intervals"),
        (True, False, True, None, None, None,
         "Interval prediction can't be used alongside contribution prediction"),
        (True, True, True, None, None, None,
         "Interval prediction can't be used alongside contribution prediction"),
    ],
)
def test_flag_matrix(make_archive, contribs, original, intervals, expected, names, contrib_names, error):
    model = multinomial_model(make_archive)
    if error is not None:
        with pytest.raises(ValueError) as raised:
            score(model, [[1.0]], 1, contribs, original, intervals)
        assert str(raised.value) == error
        assert model.output_names() == ["p.a", "p.b", "p.c"]
        return
    assert score(model, [[1.0]], 1, contribs, original, intervals) == expected
    assert model.output_names() == names
    assert model.pred_contrib_names() == contrib_names
    assert model.output_types() == ["float64"] * 3


def test_verbose_adds_every_other_column_once_in_name_order(make_archive):
    pipeline = make_pipeline(
        features=[("x", "float64"), ("u", "undefined"), ("img", "image"), ("B", "int32")],
        outputs=[("p.a", "float64"), ("p.b", "float64"), ("p.c", "float64")],
        interims=[("s", "string")])
    model = cppruvo.model(make_archive(pipeline), "")
    # Mapping onto original features adds a zero column per feature and output.
    contrib_columns = [f"contrib_{f}\tp.{label}" for f in ["x", "u", "img", "B"] for label in "abc"]
    extras = sorted(["x", "B", "s"] + contrib_columns)
    values = {"x": [1.0], "B": [4], "s": [None]}
    for _ in range(2):
        result = score(model, [[1.0], [None], [None], [4]], 1, False, True, False, True)
        assert model.output_names() == ["p.a", "p.b", "p.c"] + extras
        assert result == [[0.0]] * 3 + [values.get(name, [0.0]) for name in extras]
    assert len(model.output_names()) > len(model.output_types())


def interval_model(make_archive, target_type="float64", key_type="int32"):
    typed = {"float64": [-1.5, -2.5], "string": ["", ""]}
    upper = {"float64": [1.5, 2.5], "string": ["", ""]}
    interval = spec.PredictionInterval(tgc=["g"], bounds_by_tgc=spec.MapOp(
        key=[external_data("k", key_type)],
        value=[external_data("lo", target_type), external_data("hi", target_type)],
        missing=[external_data("mlo", target_type), external_data("mhi", target_type)]))
    problem = spec.Problem(supervised_detail=spec.SupervisedProblemDetail(
        regression_problem_detail=spec.RegressionProblemDetail(prediction_interval=interval)))
    pipeline = make_pipeline(features=[("g", "int32"), ("y", target_type)], outputs=[("y", target_type)],
                             problem=problem)
    side = {"k": typed_array([1, 2], key_type), "lo": typed_array(typed[target_type], target_type),
            "hi": typed_array(upper[target_type], target_type)}
    if target_type == "float64":
        side.update(mlo=typed_array([-9.0], "float64"), mhi=typed_array([9.0], "float64"))
    return cppruvo.model(make_archive(pipeline, side), "")


def test_intervals_add_lower_and_upper_columns(make_archive):
    model = interval_model(make_archive)
    assert score(model, [[2, 3, None], [10.0, 10.0, None]], 3, intervals=True) == [
        [10.0, 10.0, None], [7.5, 1.0, None], [12.5, 19.0, None]]
    assert model.output_names() == ["y", "y.lower", "y.upper"]
    assert model.output_types() == ["float64"] * 3
    assert score(model, [[2], [10.0]], 1) == [[10.0]]
    assert model.output_types() == ["float64"] * 3


def test_interval_keys_of_another_type_never_match(make_archive):
    model = interval_model(make_archive, key_type="int64")
    assert score(model, [[2], [10.0]], 1, intervals=True) == [[10.0], [1.0], [19.0]]


def test_runtime_error_of_the_interval_map_leaves_the_model_usable(make_archive):
    model = interval_model(make_archive, target_type="string")
    with pytest.raises(RuntimeError, match="^unsupported datatype string$"):
        score(model, [[1], ["a"]], 1, intervals=True)
    assert score(model, [[1], ["a"]], 1) == [["a"]]


def test_runtime_error_of_a_step_reaches_python_and_the_model_stays_usable(make_archive, capfd):
    pipeline = make_pipeline(features=[("x", "float64")], outputs=[("x", "float64")],
                             steps=[spec.Transformation(inputs=["x"], outputs=["x"])])
    model = cppruvo.model(make_archive(pipeline), "")
    capfd.readouterr()
    for _ in range(2):
        with pytest.raises(RuntimeError, match="^undefine transform$"):
            score(model, [[1.0]], 1)
        err = capfd.readouterr().err
        assert "[ERROR]" in err and err.endswith(": undefine transform\n")
    assert model.output_names() == ["x"]
    assert model.feature_types() == ["float64"]


def test_features_of_types_without_input_conversion_are_left_alone(make_archive, capfd):
    model = echo_model(make_archive, "datetime", "float64")
    capfd.readouterr()
    [stamp, number] = score(model, [[None], [1.0]], 1)
    assert ": undefined col type\n" in capfd.readouterr().err
    # An all-zero calendar time is day 0 of January 1900, read as local time.
    assert stamp == [datetime.datetime.fromtimestamp(time.mktime((1900, 1, 0, 0, 0, 0, 0, 1, 0)))]
    assert number == [1.0]


@pytest.mark.parametrize("type_name", ["image", "undefined"])
def test_outputs_without_a_list_conversion_come_back_as_none(make_archive, capfd, type_name):
    model = cppruvo.model(make_archive(make_pipeline(outputs=[("o", type_name)])), "")
    assert score(model, [], 3) == [[None, None, None]]
    assert f": unknown output types {type_name}\n" in capfd.readouterr().err


def test_invalid_utf8_output_raises_unicode_decode_error(make_archive):
    model = echo_model(make_archive, "string")
    with pytest.raises(UnicodeDecodeError):
        score(model, [[b"\xff"]], 1)


def test_threads_sharing_a_model_wait_for_each_other(make_archive):
    """Generator columns run Python code mid-call, so the interpreter lock passes between threads
    (every microsecond here): each call waits for the running one and scores as a serial call would."""
    pipeline = make_pipeline(features=[("x", "float64"), ("s", "string")],
                             outputs=[("x", "float64"), ("s", "string")])
    model = cppruvo.model(make_archive(pipeline), "")

    def call(seed):
        rows = 40 + seed % 7
        return model.predict([(float(seed * 100 + i) for i in range(rows)), (f"{seed}-{i}" for i in range(rows))],
                             rows, False, False, False, False)

    expected = {seed: call(seed) for seed in range(8 * 40)}
    results, errors = {}, []

    def work(thread):
        for seed in range(thread, 8 * 40, 8):
            try:
                results[seed] = call(seed)
            except Exception as error:  # noqa: BLE001 - every error is a failure here
                errors.append(repr(error))

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert errors == []
    assert results == expected
