"""The built-in custom transformers and the linear blender end to end: Yeo-Johnson against
scipy.stats.yeojohnson, the joining of strings with missing cells, and the load errors.

Tolerance of Yeo-Johnson: the step computes (pow(x + 1, l) - 1) / l and its mirror in double,
scipy by another route; the two differ by rounding alone, a few ulps of pow made relatively
larger by the subtraction of 1 when |x| is small: relative 1e-10, absolute 1e-13 near 0.
float32 columns are widened, computed in double and narrowed once, so they match scipy on the
widened values narrowed to float32 within one float32 ulp.
"""

import math

import numpy
import pytest
import scipy.stats

import cppruvo
from archive_writer import make_pipeline, spec, step

YEO_JOHNSON = "tevra.yeoJohnsonTransformer"
STRING_CONCAT = "tevra.stringConcatTransformer"


def score(model, data, nrow):
    return model.predict(data, nrow, False, False, False, False)


def custom(name, inputs, outputs, *params):
    return step("custom_op", inputs, outputs, transformer_name=name, params=list(params))


def yeo_johnson_model(make_archive, type_name, lambda_param):
    pipeline = make_pipeline(features=[("x", type_name)], outputs=[("y", type_name)],
                             steps=[custom(YEO_JOHNSON, ["x"], ["y"], lambda_param)])
    return cppruvo.model(make_archive(pipeline), "")


@pytest.mark.parametrize("lmbda", [-1.5, -0.3, 0.0, 0.5, 1.0, 1.7, 2.0, 2.8])
@pytest.mark.parametrize("type_name", ["float64", "float32"])
def test_yeo_johnson_matches_scipy(make_archive, type_name, lmbda):
    rng = numpy.random.default_rng(7)
    dtype = numpy.float64 if type_name == "float64" else numpy.float32
    values = numpy.concatenate([rng.normal(0, 3, 500), rng.normal(0, 1e-3, 50), [0.0, -0.0, 1.0, -1.0]]).astype(dtype)
    model = yeo_johnson_model(make_archive, type_name, spec.CustomParam(name="lambda", float64_param=lmbda))
    [ours] = score(model, [[*values.tolist(), None]], len(values) + 1)
    assert ours[-1] is None
    expected = scipy.stats.yeojohnson(values.astype(numpy.float64), lmbda=lmbda)
    if type_name == "float64":
        numpy.testing.assert_allclose(ours[:-1], expected, rtol=1e-10, atol=1e-13)
    else:
        numpy.testing.assert_allclose(numpy.float32(ours[:-1]), expected.astype(numpy.float32),
                                      rtol=2.0**-23, atol=0)


def test_yeo_johnson_lambda_of_float32_is_used_as_stored(make_archive):
    lmbda = float(numpy.float32(0.1))
    model = yeo_johnson_model(make_archive, "float64", spec.CustomParam(float32_param=0.1))
    [ours] = score(model, [[3.0, -3.0]], 2)
    numpy.testing.assert_allclose(ours, scipy.stats.yeojohnson(numpy.array([3.0, -3.0]), lmbda=lmbda), rtol=1e-12)


def test_yeo_johnson_refusals(make_archive, capfd):
    with pytest.raises(ValueError, match="needs its lambda as first parameter"):
        pipeline = make_pipeline(features=[("x", "float64")], outputs=[("y", "float64")],
                                 steps=[custom(YEO_JOHNSON, ["x"], ["y"])])
        cppruvo.model(make_archive(pipeline), "")
    model = yeo_johnson_model(make_archive, "float64", spec.CustomParam(int32_param=1))
    assert capfd.readouterr().err.endswith(f": {YEO_JOHNSON} is only for lambda float32/64 types. not 3\n")
    with pytest.raises(RuntimeError, match=f"^{YEO_JOHNSON} is only for lambda float32/64 types.$"):
        score(model, [[1.0]], 1)


@pytest.mark.parametrize("columns, expected", [
    ([["a", None], [None, None], ["c", None]], ["a::c", "::"]),
    ([["x", None]], ["x", None]),
    ([["é", "b"], ["", "ü"]], ["é:", "b:ü"]),
])
def test_string_concat_joins_with_colons_and_missing_cells_add_nothing(make_archive, columns, expected):
    names = [f"s{i}" for i in range(len(columns))]
    # A null representation changes nothing: a missing cell is the empty string.
    null = spec.CustomParam(name="nullRepresentation", string_param="NULL")
    pipeline = make_pipeline(features=[(name, "string") for name in names], outputs=[("joined", "string")],
                             steps=[custom(STRING_CONCAT, names, ["joined"], null)])
    assert score(cppruvo.model(make_archive(pipeline), ""), columns, len(expected)) == [expected]


@pytest.mark.parametrize("outputs, message", [
    ([("a", "string"), ("b", "string")], f"^{STRING_CONCAT} must have only one output column$"),
    ([("n", "int32")], f"^{STRING_CONCAT} output column must be of String type$"),
])
def test_string_concat_that_cannot_serve_its_columns_fails_the_load(make_archive, outputs, message):
    pipeline = make_pipeline(features=[("s", "string")], outputs=outputs,
                             steps=[custom(STRING_CONCAT, ["s"], [name for name, _ in outputs])])
    with pytest.raises(RuntimeError, match=message):
        cppruvo.model(make_archive(pipeline), "")


def test_linear_blender_computes_nothing(make_archive):
    pipeline = make_pipeline(features=[("a", "float64"), ("b", "float64")], outputs=[("b", "float64")],
                             steps=[step("linear_blender_op", ["a", "absent"], ["b"], weights=[0.25, 0.75])])
    model = cppruvo.model(make_archive(pipeline), "")
    assert score(model, [[1.0], [2.0]], 1) == [[2.0]]
    assert model.predict([[1.0], [2.0]], 1, True, False, False, False) == []
    assert model.pred_contrib_names() == []
