"""exp, expm1 and log steps end to end, over every input and output type pair: bit for bit
against the C library (through ctypes, and Python's math for float64), and near numpy."""

import ctypes
import ctypes.util
import math
import struct

import numpy
import pytest

import cppruvo
from archive_writer import make_pipeline, step

LIBM = ctypes.CDLL(ctypes.util.find_library("m"))
for _name, _type in [("expf", ctypes.c_float), ("expm1f", ctypes.c_float), ("logf", ctypes.c_float),
                     ("exp", ctypes.c_double), ("expm1", ctypes.c_double), ("log", ctypes.c_double)]:
    getattr(LIBM, _name).restype = _type
    getattr(LIBM, _name).argtypes = [_type]

KINDS = {
    "exp_op": ("expf", math.exp, numpy.exp),
    "expm1_op": ("expm1f", math.expm1, numpy.expm1),
    "log_op": ("logf", math.log, numpy.log),
}

INPUTS = {
    "int32": [0, 1, -1, 2, 100, 88, 89, None, 2**31 - 1, 16777217],
    "int64": [0, 1, -1, 16777217, 700, 710, None, 2**53 + 1, 2**63 - 1],
    "float32": [0.0, -0.0, 1.0, -1.0, 0.5, 1e-10, 88.5, 89.0, -104.0, 1e-45, math.nan, math.inf, -math.inf, 0.1],
    "float64": [0.0, -0.0, 1.0, -1.0, 1e-10, 700.0, 710.0, -745.0, 1e-50, 1e40, math.nan, math.inf, -math.inf,
                0.1, 5e-324, math.e],
}

MISSING = {"int32": -(2**31), "int64": -(2**63)}


def cell_value(value, in_type):
    """The input cell as the frame holds it (missing integers are their smallest value)."""
    if value is None:
        return MISSING[in_type]
    return float(numpy.float32(value)) if in_type == "float32" else value


def reference64(kind, x):
    """Python's math for float64; the C library where math refuses (overflow, outside the domain)."""
    _, python_function, _ = KINDS[kind]
    try:
        return python_function(x)
    except (OverflowError, ValueError):
        return getattr(LIBM, KINDS[kind][0][:-1])(x)


def reference(kind, value, out_type):
    """The cell converted to the output type first, then the function in that precision."""
    if out_type == "float32":
        with numpy.errstate(over="ignore"):  # beyond float32 is infinity, as in the step
            single = float(numpy.float32(value))
        return getattr(LIBM, KINDS[kind][0])(single)
    return reference64(kind, float(value))


def bits(value, out_type):
    return struct.pack("<f" if out_type == "float32" else "<d", value)


def math_model(make_archive, kind, in_type, out_type):
    pipeline = make_pipeline(features=[("x", in_type)], outputs=[("y", out_type)],
                             steps=[step(kind, ["x"], ["y"])])
    return cppruvo.model(make_archive(pipeline), "")


@pytest.mark.parametrize("out_type", ["float32", "float64"])
@pytest.mark.parametrize("in_type", ["int32", "int64", "float32", "float64"])
@pytest.mark.parametrize("kind", sorted(KINDS))
def test_every_row_is_the_c_library_function_bit_for_bit(make_archive, kind, in_type, out_type):
    model = math_model(make_archive, kind, in_type, out_type)
    values = INPUTS[in_type]
    [returned] = model.predict([values], len(values), False, False, False, False)
    for value, got in zip(values, returned):
        expected = reference(kind, cell_value(value, in_type), out_type)
        if math.isnan(expected):
            assert got is None, (value, got)
        else:
            assert bits(got, out_type) == bits(expected, out_type), (value, got, expected)


@pytest.mark.parametrize("out_type", ["float32", "float64"])
@pytest.mark.parametrize("kind", sorted(KINDS))
def test_random_values_stay_near_numpy(make_archive, kind, out_type):
    rng = numpy.random.default_rng(11)
    values = rng.uniform(-80.0 if kind != "log_op" else 0.0, 80.0, 2000).tolist()
    values += (10.0 ** rng.uniform(-30, 30, 500)).tolist()
    model = math_model(make_archive, kind, "float64", out_type)
    [returned] = model.predict([values], len(values), False, False, False, False)
    dtype = numpy.float32 if out_type == "float32" else numpy.float64
    with numpy.errstate(all="ignore"):
        expected = KINDS[kind][2](numpy.asarray(values).astype(dtype))
    ours = numpy.array([math.nan if v is None else v for v in returned], dtype=dtype)
    # numpy uses its own vectorised kernels: a few units in the last place apart.
    numpy.testing.assert_allclose(ours, expected, rtol=4e-7 if out_type == "float32" else 4e-16, equal_nan=True)
