"""sqrt, sigmoid, power, scale, softmax and normalize steps end to end.

References: the C library through ctypes bit for bit (sqrtf/sqrt, the sigmoid's expf/exp,
pow); numpy bit for bit for scale (the same IEEE operations element by element). Softmax and
normalize against numpy, and normalize also against scikit-learn, within a few units in the
last place: numpy's exp is its own vectorised kernel (not the C library's), its sums may add
in another order, and the float32 L2 norm here sums squares in double, numpy in float32.
"""

import ctypes
import ctypes.util
import math
import struct

import numpy
import pytest
import sklearn.preprocessing

import cppruvo
from archive_writer import make_pipeline, step

LIBM = ctypes.CDLL(ctypes.util.find_library("m"))
for _name, _type, _arity in [("sqrtf", ctypes.c_float, 1), ("sqrt", ctypes.c_double, 1), ("expf", ctypes.c_float, 1),
                             ("exp", ctypes.c_double, 1), ("pow", ctypes.c_double, 2)]:
    getattr(LIBM, _name).restype = _type
    getattr(LIBM, _name).argtypes = [_type] * _arity

F32 = numpy.float32
MISSING = {"int32": -(2**31), "int64": -(2**63)}
INPUTS = {
    "int32": [0, 1, -1, 2, 7, 88, 89, None, 2**31 - 1, 16777217],
    "int64": [0, 1, -1, 16777217, 700, 745, None, 2**53 + 1, 2**63 - 1],
    "float32": [0.0, -0.0, 1.0, -1.0, 0.5, 2.0, 1e-10, 88.5, -104.0, 1e-45, math.nan, math.inf, -math.inf, 0.1],
    "float64": [0.0, -0.0, 1.0, -1.0, 2.0, 1e-10, 700.0, 710.0, -745.0, 1e-50, 1e40, math.nan, math.inf, -math.inf,
                0.1, 5e-324],
}


def narrowed(value):
    with numpy.errstate(over="ignore"):
        return float(F32(value))


def cell_value(value, in_type):
    """The input cell as the frame holds it (missing integers are their smallest value)."""
    if value is None:
        return MISSING[in_type]
    return narrowed(value) if in_type == "float32" else value


def sigmoid32(x):
    y = F32(narrowed(x))
    with numpy.errstate(over="ignore"):
        return float(F32(1.0) / (F32(LIBM.expf(float(-y))) + F32(1.0)))


def sigmoid64(x):
    return 1.0 / (LIBM.exp(-float(x)) + 1.0)


REFERENCES = {
    ("sqrt_op", "float32"): lambda x: LIBM.sqrtf(narrowed(x)),
    ("sqrt_op", "float64"): lambda x: LIBM.sqrt(float(x)),
    ("sigmoid_op", "float32"): sigmoid32,
    ("sigmoid_op", "float64"): sigmoid64,
}


def bits(value, out_type):
    return struct.pack("<f" if out_type == "float32" else "<d", value)


def one_step_model(make_archive, kind, in_type, out_type, **fields):
    pipeline = make_pipeline(features=[("x", in_type)], outputs=[("y", out_type)],
                             steps=[step(kind, ["x"], ["y"], **fields)])
    return cppruvo.model(make_archive(pipeline), "")


def assert_same_bits(returned, expected, out_type):
    for got, want in zip(returned, expected):
        if math.isnan(want):
            assert got is None, (got, want)
        else:
            assert bits(got, out_type) == bits(want, out_type), (got, want)
    assert len(returned) == len(expected)


@pytest.mark.parametrize("out_type", ["float32", "float64"])
@pytest.mark.parametrize("in_type", sorted(INPUTS))
@pytest.mark.parametrize("kind", ["sqrt_op", "sigmoid_op"])
def test_sqrt_and_sigmoid_are_the_c_library_bit_for_bit(make_archive, kind, in_type, out_type):
    model = one_step_model(make_archive, kind, in_type, out_type)
    values = INPUTS[in_type]
    rng = numpy.random.default_rng(3)
    if in_type.startswith("float"):
        values = values + (rng.standard_normal(300) * 10.0 ** rng.uniform(-3, 3, 300)).tolist()
    [returned] = model.predict([values], len(values), False, False, False, False)
    expected = [REFERENCES[kind, out_type](cell_value(v, in_type)) for v in values]
    assert_same_bits(returned, expected, out_type)


@pytest.mark.parametrize("out_type", ["float32", "float64"])
@pytest.mark.parametrize("in_type", ["float32", "float64"])
@pytest.mark.parametrize("exponent", [2.0, 0.5, -1.0, 3.0, 1 / 3, -2.5, 0.0])
def test_power_is_pow_in_double_rounded_once(make_archive, exponent, in_type, out_type):
    rng = numpy.random.default_rng(4)
    values = [0.0, -0.0, -2.0, 1e20, -1e20, 1e-30, math.nan, math.inf, -math.inf, 3.0]
    values += (rng.standard_normal(200) * 10.0 ** rng.uniform(-5, 5, 200)).tolist()
    model = one_step_model(make_archive, "power_op", in_type, out_type, exp=exponent)
    [returned] = model.predict([values], len(values), False, False, False, False)
    inputs = [cell_value(v, in_type) for v in values]
    expected = [LIBM.pow(x, exponent) for x in inputs]
    if out_type == "float32":
        expected = [narrowed(x) for x in expected]
    assert_same_bits(returned, expected, out_type)


@pytest.mark.parametrize("out_type", ["float32", "float64"])
@pytest.mark.parametrize("in_type", ["int32", "int64", "float32", "float64"])
@pytest.mark.parametrize("mean, scale", [(0.1, 3.0), (-250.5, 0.07), (0.0, 1.0), (1.0, 0.0)])
def test_scale_matches_numpy_bit_for_bit(make_archive, in_type, out_type, mean, scale):
    rng = numpy.random.default_rng(5)
    if in_type.startswith("int"):
        bound = 2**31 - 1 if in_type == "int32" else 2**62
        values = rng.integers(-bound, bound, 300).tolist() + [None, 0, 16777217]
    else:
        values = (rng.standard_normal(300) * 10.0 ** rng.uniform(-8, 8, 300)).tolist() + [math.nan, 0.1, 1e39]
    model = one_step_model(make_archive, "scale_op", in_type, out_type, mean=mean, scale=scale)
    [returned] = model.predict([values], len(values), False, False, False, False)
    cells = numpy.array([cell_value(v, in_type) for v in values], dtype=in_type)
    with numpy.errstate(all="ignore"):
        expected = ((cells.astype(out_type).astype(numpy.float64) - mean) / scale).astype(out_type)
    assert_same_bits(returned, expected.tolist(), out_type)


def row_model(make_archive, kind, type_name, count, **fields):
    inputs = [f"x{j}" for j in range(count)]
    outputs = [f"y{j}" for j in range(count)]
    pipeline = make_pipeline(features=[(name, type_name) for name in inputs],
                             outputs=[(name, type_name) for name in outputs],
                             steps=[step(kind, inputs, outputs, **fields)])
    return cppruvo.model(make_archive(pipeline), "")


def random_rows(type_name, rows=500, count=4):
    rng = numpy.random.default_rng(6)
    values = rng.standard_normal((rows, count)) * 10.0 ** rng.uniform(-2, 2, (rows, 1))
    values[rng.random(values.shape) < 0.05] = 0.0
    return values.astype(type_name)


def predict_rows(model, values):
    returned = model.predict([column.tolist() for column in values.T], len(values), False, False, False, False)
    return numpy.array(returned, dtype=values.dtype).T


# A few units in the last place of the output type (see the module's docstring).
RTOL = {"float32": 4e-7 * 4, "float64": 2.3e-16 * 4}


@pytest.mark.parametrize("type_name", ["float32", "float64"])
def test_softmax_is_near_numpy(make_archive, type_name):
    values = random_rows(type_name) * 30
    ours = predict_rows(row_model(make_archive, "softmax_op", type_name, values.shape[1]), values)
    shifted = numpy.exp(values - values.max(axis=1, keepdims=True))
    expected = shifted / shifted.sum(axis=1, keepdims=True)
    numpy.testing.assert_allclose(ours, expected, rtol=RTOL[type_name], atol=0)
    assert ours.dtype == numpy.dtype(type_name)


NORMS = {"L1_NORM": "l1", "L2_NORM": "l2", "MAX_NORM": "max"}


@pytest.mark.parametrize("type_name", ["float32", "float64"])
@pytest.mark.parametrize("norm", sorted(NORMS))
def test_normalize_is_near_numpy_and_scikit_learn(make_archive, norm, type_name):
    values = random_rows(type_name)
    values[3] = 0.0
    ours = predict_rows(row_model(make_archive, "normalize_op", type_name, values.shape[1], type=norm), values)
    magnitude = numpy.abs(values)
    norms = {"l1": magnitude.sum(axis=1), "l2": numpy.sqrt((values * values).sum(axis=1)),
             "max": magnitude.max(axis=1)}[NORMS[norm]]
    with numpy.errstate(invalid="ignore"):
        expected = numpy.where(norms[:, None] == 0, 0.0, values / norms[:, None]).astype(type_name)
    numpy.testing.assert_allclose(ours, expected, rtol=RTOL[type_name], atol=0)
    numpy.testing.assert_allclose(ours, sklearn.preprocessing.normalize(values, norm=NORMS[norm]),
                                  rtol=RTOL[type_name], atol=0)
    assert not numpy.signbit(ours[3]).any()


def test_a_failing_step_ends_the_call_not_the_process(make_archive, capfd):
    model = one_step_model(make_archive, "sigmoid_op", "string", "float64")
    assert capfd.readouterr().err == ""
    with pytest.raises(RuntimeError, match="__FUN__ is only for numerical types. not  string"):
        model.predict([["a"]], 1, False, False, False, False)
    model = one_step_model(make_archive, "sigmoid_op", "float64", "int64")
    assert "sigmoid is only for float32/float64 types. not int64" in capfd.readouterr().err
    with pytest.raises(RuntimeError, match="sigmoid is only for float32/float64 types. not int64"):
        model.predict([[1.0]], 1, False, False, False, False)
