"""Fill-missing and identity steps end to end, and a preprocessing pipeline (text to numbers,
fill, log, exp, identity) scored through the module against the same work in numpy."""

import math
import pathlib
import subprocess
import sys

import numpy
import pytest

import cppruvo
from archive_writer import make_pipeline, step

BENCH = pathlib.Path(__file__).resolve().parents[2] / "bench" / "bench_preprocessing.py"


def score(model, data, nrow):
    return model.predict(data, nrow, False, False, False, False)


@pytest.mark.parametrize(
    "type_name, replacement, values, expected",
    [
        ("int32", {"int32_replacement": 7}, [None, 5, -(2**31) + 1], [7, 5, -(2**31) + 1]),
        ("int64", {"int64_replacement": -1}, [None, 2**62], [-1, 2**62]),
        ("float32", {"float32_replacement": 2.5}, [None, math.nan, -0.0, math.inf, 1e-45],
         [2.5, 2.5, -0.0, math.inf, float(numpy.float32(1e-45))]),
        ("float64", {"float64_replacement": -3.0}, [None, math.nan, 5e-324], [-3.0, -3.0, 5e-324]),
        ("string", {"string_replacement": "none"}, [None, "", " ", "a"], ["none", "none", " ", "a"]),
        ("bool", {"bool_replacement": True}, [None, 0, 1], [1, 0, 1]),
        ("bool", {"bool_replacement": False}, [None, 0, 1], [0, 0, 1]),
    ],
)
def test_fill_missing_per_type(make_archive, type_name, replacement, values, expected):
    pipeline = make_pipeline(features=[("x", type_name)], outputs=[("y", type_name)],
                             steps=[step("fill_na_op", ["x"], ["y"], **replacement)])
    [returned] = score(cppruvo.model(make_archive(pipeline), ""), [values], len(values))
    assert returned == expected
    assert [math.copysign(1, v) if isinstance(v, float) else v for v in returned] == [
        math.copysign(1, v) if isinstance(v, float) else v for v in expected]


def test_fill_missing_with_a_replacement_of_another_type_fails_when_run(make_archive, capfd):
    pipeline = make_pipeline(features=[("x", "float32")], outputs=[("x", "float32")],
                             steps=[step("fill_na_op", ["x"], ["x"], float64_replacement=1.0)])
    model = cppruvo.model(make_archive(pipeline), "")
    message = "fill na value of type float64 cannot fill a float32 column into a float32 column"
    assert capfd.readouterr().err.endswith(f": {message}\n")
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        score(model, [[None]], 1)


def test_identity_copies_pairs_in_order(make_archive):
    pipeline = make_pipeline(
        features=[("a", "string"), ("n", "float64")], interims=[("b", "string")],
        outputs=[("c", "string"), ("m", "float64")],
        steps=[step("identity_op", ["a", "b", "n"], ["b", "c", "m"])])
    model = cppruvo.model(make_archive(pipeline), "")
    assert score(model, [["x", None, "é"], [math.nan, -0.0, 1e300]], 3) == [["x", None, "é"], [None, -0.0, 1e300]]


def preprocessing_pipeline():
    """Text to float64, missing filled with 1, then log, exp of the log, and a copy."""
    return make_pipeline(
        features=[("text", "string")],
        interims=[("number", "float64"), ("filled", "float64")],
        outputs=[("log", "float64"), ("log32", "float32"), ("back", "float64"), ("copy", "float64")],
        steps=[step("as_type_op", ["text"], ["number"]),
               step("fill_na_op", ["number"], ["filled"], float64_replacement=1.0),
               step("log_op", ["filled"], ["log"]),
               step("log_op", ["filled"], ["log32"]),
               step("expm1_op", ["log"], ["back"]),
               step("identity_op", ["filled"], ["copy"])])


def test_preprocessing_pipeline_scores_like_numpy(make_archive):
    rng = numpy.random.default_rng(2)
    numbers = rng.lognormal(0, 5, 1000).tolist()
    texts = [None if i % 7 == 0 else ("nan" if i % 11 == 0 else repr(v)) for i, v in enumerate(numbers)]
    model = cppruvo.model(make_archive(preprocessing_pipeline()), "")
    log, log32, back, copy = score(model, [texts], len(texts))
    parsed = numpy.array([math.nan if t is None else float(t) for t in texts])
    filled = numpy.where(numpy.isnan(parsed), 1.0, parsed)
    assert copy == filled.tolist()
    assert log == [math.log(v) for v in filled]
    numpy.testing.assert_allclose(log, numpy.log(filled), rtol=4e-16)
    numpy.testing.assert_allclose(log32, numpy.log(filled.astype(numpy.float32)), rtol=4e-7)
    assert back == [math.expm1(v) for v in log]


def test_a_step_error_reaches_python_and_the_model_scores_its_next_call(make_archive):
    model = cppruvo.model(make_archive(preprocessing_pipeline()), "")
    with pytest.raises(ValueError, match="^stod$"):
        score(model, [["1.5", "not a number"]], 2)
    assert score(model, [["1"]], 1) == [[0.0], [0.0], [0.0], [1.0]]


def test_an_unsupported_output_type_raises_runtime_error_when_run(make_archive, capfd):
    pipeline = make_pipeline(features=[("x", "float64")], outputs=[("y", "int32")],
                             steps=[step("exp_op", ["x"], ["y"])])
    model = cppruvo.model(make_archive(pipeline), "")
    assert capfd.readouterr().err.endswith(": exp is only for float32/float64 types. not int32\n")
    for _ in range(2):
        with pytest.raises(RuntimeError, match="^exp is only for float32/float64 types. not int32$"):
            score(model, [[1.0]], 1)
    assert model.output_names() == ["y"]


def test_preprocessing_benchmark_runs_on_tiny_sizes():
    result = subprocess.run([sys.executable, str(BENCH), "--sizes", "1", "10", "--repeat", "1"],
                            capture_output=True, text=True, check=True)
    assert "log" in result.stdout
