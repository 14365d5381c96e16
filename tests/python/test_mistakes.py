"""The mistakes a new user most likely makes: each raises its exception with a message that names the cause."""

import re

import pytest

import cppruvo
from archive_writer import make_pipeline, step

FEATURES = [("age", "int32"), ("height", "float64"), ("city", "string")]
GOOD = [[30, None], [1.8, 1.6], ["Oslo", "Bergen"]]


@pytest.fixture
def archive(make_archive):
    return make_archive(make_pipeline(features=FEATURES, outputs=FEATURES))


def call(archive, *arguments, **keywords):
    return lambda tmp_path: cppruvo.model(archive, "").predict(*arguments, **keywords)


def load(path, lib_dir=""):
    return lambda tmp_path: cppruvo.model(path(tmp_path) if callable(path) else path, lib_dir)


def not_a_zip(tmp_path):
    path = tmp_path / "model.txt"
    path.write_text("a pipeline, described in words")
    return str(path)


# (mistake, what is done, exception, message (regular expression), ERROR line on stderr or None)
MISTAKES = {
    "wrong path": (lambda a: load("/no/such/pipeline.zip"), IndexError, "^map::at$",
                   "cannot read archive /no/such/pipeline.zip: No such file or directory"),
    "a directory": (lambda a: load(lambda t: str(t)), IndexError, "^map::at$", "is a directory"),
    "not a zip": (lambda a: load(not_a_zip), IndexError, "^map::at$", "is not a zip archive"),
    "None for lib_dir": (lambda a: load(a, None), TypeError, r"(?s)lib_dir.*Invoked with: .*None", None),
    "keywords": (lambda a: call(a, GOOD, 2, contribs=False, contribs_original=False, intervals=False,
                                verbose=False), TypeError, r"(?s)contribs.*kwargs", None),
    "flags left out": (lambda a: call(a, GOOD, 2), TypeError, r"(?s)contribs_original.*Invoked with", None),
    "too many columns": (lambda a: call(a, GOOD + [[1, 2]], 2, False, False, False, False), ValueError,
                         "^predict got 4 input columns, the pipeline has 3 features: data holds one list per "
                         "feature", None),
    "a 2-D list given as rows": (lambda a: call(a, [[30, 1.8, "Oslo"], [31, 1.6, "Bergen"], [3, 1.0, "x"],
                                                    [4, 2.0, "y"]], 4, False, False, False, False),
                                 ValueError, "not one per row", None),
    "a string in an int column": (lambda a: call(a, [[30, "31"]] + GOOD[1:], 2, False, False, False, False),
                                  RuntimeError, r"^Unable to cast Python instance to C\+\+ type \(compile in debug "
                                  r"mode for details\): feature \"age\" \(int32\), row 1: got str, expected an int",
                                  None),
    "a float in an int column": (lambda a: call(a, [[30.5, 31]] + GOOD[1:], 2, False, False, False, False),
                                 RuntimeError, r"feature \"age\" \(int32\), row 0: got float", None),
    "a number in a string column": (lambda a: call(a, GOOD[:2] + [["Oslo", 7]], 2, False, False, False, False),
                                    RuntimeError, r"feature \"city\" \(string\), row 1: got int, expected a str",
                                    None),
    "nrow too large": (lambda a: call(a, GOOD, 3, False, False, False, False), IndexError,
                       r"^list index out of range: column 0 \(feature \"age\"\) holds 2 values, nrow is 3$", None),
}


@pytest.mark.parametrize("mistake, error, message, logged", MISTAKES.values(), ids=MISTAKES.keys())
def test_a_mistake_raises_its_exception_naming_the_cause(archive, tmp_path, capfd, mistake, error, message,
                                                         logged):
    with pytest.raises(error, match=message):
        mistake(archive)(tmp_path)
    if logged is not None:
        assert re.search(r"ERROR.*" + re.escape(logged), capfd.readouterr().err)


def test_too_few_columns_score_the_missing_features_as_zeros(archive):
    assert cppruvo.model(archive, "").predict(GOOD[:1], 2, False, False, False, False) == [
        [30, None], [0.0, 0.0], [None, None]]


# A broken archive names what is missing in an ERROR line, and the load fails with the lookup's IndexError.
BROKEN_LOADS = {
    "missing side entry": (make_pipeline(features=[("x", "float64")], outputs=[("y", "float64")],
                                         steps=[step("xgb_op", ["x"], ["y"], file_name="model.pb")]),
                           'the archive has no side entry "model.pb"'),
    "undeclared input column": (make_pipeline(features=[("x", "float64")], outputs=[("y", "float64")],
                                              steps=[step("exp_op", ["q"], ["y"])]),
                                'step 0 (exp_op) names column "q", which the pipeline does not declare'),
    "undeclared output column": (make_pipeline(features=[("x", "float64")], outputs=[("y", "float64")],
                                               steps=[step("exp_op", ["x"], ["y"]),
                                                      step("log_op", ["y"], ["z"])]),
                                 'step 1 (log_op) names column "z", which the pipeline does not declare'),
}


@pytest.mark.parametrize("pipeline, logged", BROKEN_LOADS.values(), ids=BROKEN_LOADS.keys())
def test_a_missing_name_at_load_is_named_in_an_error_line(make_archive, capfd, pipeline, logged):
    path = make_archive(pipeline)
    with pytest.raises(IndexError, match="^map::at$"):
        cppruvo.model(path, "")
    assert re.search(r"ERROR.*" + re.escape(logged), capfd.readouterr().err)
