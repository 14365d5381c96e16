"""Arithmetic steps end to end (aggregation, binary and constant binary operations, clipping):
every kernel against an independent reference on the same values, Python integers with explicit
wrap-around for the integer types, numpy float32/float64 scalars for the floating ones and libm's
pow/powf through ctypes; and two xgboost models blended by a binary step, whose contributions
on original features follow the same arithmetic on xgboost's own pred_contribs.
"""

import ctypes
import ctypes.util
import math
import struct

import numpy
import pytest
import xgboost

import cppruvo
import tree_export
from archive_writer import make_pipeline, spec, step

# Casts to float32 of values beyond its range give infinities on purpose.
pytestmark = pytest.mark.filterwarnings("ignore:overflow encountered in cast:RuntimeWarning")

TYPES = ["int32", "int64", "float32", "float64"]
BITS = {"int32": 32, "int64": 64}
FLOATS = {"float32": numpy.float32, "float64": numpy.float64}
libm = ctypes.CDLL(ctypes.util.find_library("m"))
libm.pow.restype, libm.pow.argtypes = ctypes.c_double, [ctypes.c_double, ctypes.c_double]
libm.powf.restype, libm.powf.argtypes = ctypes.c_float, [ctypes.c_float, ctypes.c_float]


# ---- The reference: numbers as Python ints (integer types) or numpy scalars (float types);
# None stands for the missing value, as in the model's lists.

def wrap(value, type_name):
    """Two's complement at the type's width."""
    bits = BITS[type_name]
    value &= (1 << bits) - 1
    return value - (1 << bits) if value >= 1 << (bits - 1) else value


def is_missing(value, type_name):
    if value is None:
        return True
    if type_name in BITS:
        return value == -(1 << (BITS[type_name] - 1))
    return math.isnan(value)


def truncate(value, type_name):
    """A float truncated toward zero into an integer type; unrepresentable: missing."""
    if not math.isfinite(value):
        return None
    whole = math.trunc(float(value))
    bound = 1 << (BITS[type_name] - 1)
    return whole if -bound < whole < bound else None


def convert(value, source, target):
    """One present number of type `source` as type `target`."""
    if source in BITS and target in BITS:
        return wrap(value, target)
    if source in BITS:
        # numpy casts an int64 to float once, rounding to nearest, ties to even.
        return numpy.array([value], dtype=numpy.int64).astype(FLOATS[target])[0]
    if target in BITS:
        return truncate(value, target)
    return FLOATS[target](value)


def combination_type(a, b):
    """The type two types combine in: the wider integer, or the float (float64 over float32)."""
    if a in FLOATS or b in FLOATS:
        return "float64" if "float64" in (a, b) else "float32"
    return "int64" if "int64" in (a, b) else "int32"


def integer_quotient(a, b):
    quotient = abs(a) // abs(b)
    return quotient if (a < 0) == (b < 0) else -quotient


def arithmetic(operation, a, b, type_name):
    """a (op) b in the type: wrapping integers, truncating integer division (zero divisor or
    overflow: missing), IEEE floats in the type's own precision."""
    if type_name in BITS:
        if operation == "DIVIDE":
            return None if b == 0 else (lambda q: None if q != wrap(q, type_name) else q)(integer_quotient(a, b))
        return wrap({"ADD": a + b, "SUBTRACT": a - b, "MULTIPLY": a * b}[operation], type_name)
    a, b = FLOATS[type_name](a), FLOATS[type_name](b)
    with numpy.errstate(all="ignore"):
        return {"ADD": a + b, "SUBTRACT": a - b, "MULTIPLY": a * b, "DIVIDE": a / b}[operation]


def as_list_value(value, type_name):
    """What the model returns for a cell: None for missing, Python int or float."""
    if value is None or is_missing(value, type_name):
        return None
    return int(value) if type_name in BITS else float(value)


def same(ours, reference):
    """Equal lists, floats bit for bit (the sign of zero included)."""
    assert len(ours) == len(reference)
    for row, (a, b) in enumerate(zip(ours, reference)):
        if isinstance(b, float) and isinstance(a, float):
            assert struct.pack("<d", a) == struct.pack("<d", b), f"row {row}: {a!r} != {b!r}"
        else:
            assert a == b and type(a) is type(b), f"row {row}: {a!r} != {b!r}"


# ---- Input values: edges of every type, then random values.

def values(type_name, count=40, seed=0):
    rng = numpy.random.default_rng(seed + TYPES.index(type_name))
    if type_name in BITS:
        bound = 1 << (BITS[type_name] - 1)
        edges = [0, 1, -1, 2, -2, 7, -7, 3, bound - 1, -bound + 1, bound // 2, -(bound // 2), 46341, None]
        randoms = [int(v) for v in rng.integers(-1000, 1000, count // 2)] + \
                  [int(v) for v in rng.integers(-bound + 1, bound, count // 2, dtype=numpy.int64)]
    else:
        edges = [0.0, -0.0, 1.0, -1.0, 0.5, 2.5, -7.25, 0.1, 3.0e9, -3.0e9, 1e30, -1e-30, 1e300,
                 math.inf, -math.inf, None, 2.0**24, 2.0**31, -2.0**63, 2.0**63]
        randoms = [float(v) for v in rng.normal(0, 10, count // 2)] + \
                  [float(v) for v in rng.normal(0, 1e12, count // 2)]
    column = edges + randoms
    if type_name == "float32":
        column = [None if v is None else float(numpy.float32(v)) for v in column]
    return column


def shuffled(column, seed):
    order = numpy.random.default_rng(seed).permutation(len(column))
    return [column[i] for i in order]


def score(make_archive, features, outputs, steps, data):
    model = cppruvo.model(make_archive(make_pipeline(features=features, outputs=outputs, steps=steps)), "")
    return model.predict(data, len(data[0]), False, False, False, False)


# ---- Aggregation over every (In, Out, operation)

def agg_reference(columns, in_type, out_type, operation):
    result = []
    for row in zip(*columns):
        first = row[0]
        current = None if is_missing(first, in_type) else convert(first, in_type, out_type)
        for value in row[1:]:
            if current is None or is_missing(current, out_type) or is_missing(value, in_type):
                current = None
            elif operation in ("SUM", "PROD"):
                common = combination_type(in_type, out_type)
                combined = arithmetic("ADD" if operation == "SUM" else "MULTIPLY",
                                      convert(current, out_type, common), convert(value, in_type, common), common)
                # A wrapped integer keeps its low bits, even the smallest value of a wider type.
                current = convert(combined, common, out_type)
            else:
                candidate = convert(value, in_type, out_type)
                if candidate is None or is_missing(candidate, out_type):
                    current = None
                elif operation == "MIN":
                    current = current if current < candidate else candidate
                else:
                    current = current if current > candidate else candidate
        result.append(as_list_value(current, out_type))
    return result


@pytest.mark.parametrize("operation", ["SUM", "PROD", "MIN", "MAX"])
@pytest.mark.parametrize("out_type", TYPES)
@pytest.mark.parametrize("in_type", TYPES)
def test_aggregation_matches_the_reference(make_archive, in_type, out_type, operation):
    columns = [shuffled(values(in_type), seed) for seed in range(3)]
    ours = score(make_archive, [(name, in_type) for name in "abc"], [("out", out_type)],
                 [step("agg_op", list("abc"), ["out"], type=getattr(spec, operation))], columns)
    same(ours[0], agg_reference(columns, in_type, out_type, operation))


# ---- Binary operations for every type and operation

def binary_reference(x, y, type_name, operation, epsilon):
    result = []
    for a, b in zip(x, y):
        if is_missing(a, type_name) or is_missing(b, type_name):
            result.append(None)
            continue
        if operation == "DIVIDE" and epsilon is not None:
            sign = 1.0 if b >= 0 else -1.0
            with numpy.errstate(all="ignore"):
                quotient = numpy.float64(float(a)) / numpy.float64(sign * epsilon + float(b))
            value = truncate(quotient, type_name) if type_name in BITS else FLOATS[type_name](quotient)
        else:
            value = arithmetic(operation, a, b, type_name)
        result.append(as_list_value(value, type_name))
    return result


BINARY_OPERATIONS = [("ADD", None), ("SUBTRACT", None), ("MULTIPLY", None), ("DIVIDE", None),
                     ("DIVIDE", ("float32_eps", 0.1)), ("DIVIDE", ("float64_eps", -0.25))]


@pytest.mark.parametrize("operation, epsilon", BINARY_OPERATIONS)
@pytest.mark.parametrize("type_name", TYPES)
def test_binary_operations_match_the_reference(make_archive, type_name, operation, epsilon):
    x = values(type_name)
    y = shuffled(values(type_name), 1)
    fields = {"type": getattr(spec, operation)}
    if epsilon is not None:
        fields[epsilon[0]] = epsilon[1]
    [ours] = score(make_archive, [("x", type_name), ("y", type_name)], [("out", type_name)],
                   [step("binary_op", ["x", "y"], ["out"], **fields)], [x, y])
    widened = None if epsilon is None else float(numpy.float32(epsilon[1])) if epsilon[0] == "float32_eps" \
        else epsilon[1]
    same(ours, binary_reference(x, y, type_name, operation, widened))


# ---- Constant binary operations for the ten (In, Out) pairs, every operation and side

PAIRS = [("int32", "float64"), ("int64", "float64"), ("float32", "float64"), ("float64", "float64"),
         ("int32", "float32"), ("int64", "float32"), ("float32", "float32"),
         ("int32", "int64"), ("int64", "int64"), ("int32", "int32")]
CONSTANTS = {"float64": ("float64_val", 0.3), "float32": ("float32_val", -1.7), "int64": ("int64_val", 3),
             "int32": ("int32_val", -3)}


def power(base, exponent, in_type, out_type):
    if in_type == "float32" and out_type == "float32":
        return numpy.float32(libm.powf(float(base), float(exponent)))
    raised = libm.pow(float(base), float(exponent))
    return truncate(raised, out_type) if out_type in BITS else FLOATS[out_type](raised)


def const_reference(x, in_type, out_type, operation, right, constant):
    result = []
    for value in x:
        if is_missing(value, in_type):
            result.append(None)
            continue
        if operation == "POW":
            raised = power(value, constant, in_type, out_type) if right else power(constant, value, in_type, out_type)
            result.append(as_list_value(raised, out_type))
            continue
        converted = convert(value, in_type, out_type)
        pair = (converted, constant) if right or operation in ("ADD", "MULTIPLY") else (constant, converted)
        result.append(as_list_value(arithmetic(operation, *pair, out_type), out_type))
    return result


@pytest.mark.parametrize("right", [True, False], ids=["right", "left"])
@pytest.mark.parametrize("operation", ["ADD", "SUBTRACT", "MULTIPLY", "DIVIDE", "POW"])
@pytest.mark.parametrize("in_type, out_type", PAIRS)
def test_constant_operations_match_the_reference(make_archive, in_type, out_type, operation, right):
    x = values(in_type)
    member, constant = CONSTANTS[out_type]
    [ours] = score(make_archive, [("x", in_type)], [("out", out_type)],
                   [step("const_binary_op", ["x"], ["out"], type=getattr(spec, operation),
                         pos=spec.RIGHT if right else spec.LEFT, **{member: constant})], [x])
    if out_type == "float32":
        constant = numpy.float32(constant)
    same(ours, const_reference(x, in_type, out_type, operation, right, constant))


@pytest.mark.parametrize("in_type, out_type", [("float64", "float32"), ("float32", "int64"), ("int64", "int32")])
def test_a_refused_pair_loads_and_fails_when_scored(make_archive, in_type, out_type, capfd):
    pipeline = make_pipeline(features=[("x", in_type)], outputs=[("out", out_type)],
                             steps=[step("const_binary_op", ["x"], ["out"], type=spec.ADD, pos=spec.RIGHT)])
    model = cppruvo.model(make_archive(pipeline), "")
    message = "flex_type_enum::FLOAT64" if in_type == "float64" else in_type
    message += f" input found for {out_type} output type"
    assert capfd.readouterr().err.endswith(f": {message}\n")
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        model.predict([[1]], 1, False, False, False, False)


# ---- Clipping against numpy.clip

@pytest.mark.parametrize("type_name", TYPES)
def test_clipping_matches_numpy(make_archive, type_name):
    lower, upper = (-1000, 3000) if type_name in BITS else (-2.5, 1e10)
    x = values(type_name)
    [ours] = score(make_archive, [("x", type_name)], [("out", type_name)],
                   [step("clip_op", ["x"], ["out"], **{f"{type_name}_min": lower, f"{type_name}_max": upper})], [x])
    dtype = {"int32": numpy.int32, "int64": numpy.int64, **FLOATS}[type_name]
    if type_name in BITS:
        # A missing integer is the type's smallest value, clipped like any other.
        cells = numpy.array([-(1 << (BITS[type_name] - 1)) if v is None else v for v in x], dtype=dtype)
    else:
        cells = numpy.array([math.nan if v is None else v for v in x], dtype=dtype)
    reference = numpy.clip(cells, dtype(lower), dtype(upper))
    same(ours, [as_list_value(v.item(), type_name) for v in reference])


# ---- Two tree models blended, with contributions on original features

FEATURES = ["f0", "f1", "f2", "f3"]
ROWS = 200
TREES = 10
DEPTH = 3
EPS32 = 2.0**-24


def tree_models():
    rng = numpy.random.default_rng(5)
    train = rng.normal(size=(ROWS, len(FEATURES))).astype(numpy.float32)
    labels = [train[:, 0] * 2 + train[:, 1] * train[:, 2], numpy.sin(train[:, 3]) - train[:, 1] + 3.0]
    matrix = [xgboost.DMatrix(train, label=label, feature_names=FEATURES) for label in labels]
    return [xgboost.train({"max_depth": DEPTH, "nthread": 1, "seed": 0, "objective": "reg:squarederror"}, m, TREES)
            for m in matrix]


# Each model feature is made of raw input features with these weights.
ORIGINAL = {"f0": {"raw_a": 0.25, "raw_b": 0.75}, "f1": {"raw_b": 1.0}, "f2": {"raw_c": 1.0},
            "f3": {"raw_c": 0.5, "raw_d": 0.5}}
RAW = ["raw_a", "raw_b", "raw_c", "raw_d"]


@pytest.mark.parametrize("operation", ["ADD", "SUBTRACT", "MULTIPLY", "DIVIDE"])
def test_a_blend_of_two_tree_models_carries_their_contributions(make_archive, operation):
    boosters = tree_models()
    orig_matrix = [spec.OrigMatrixSparseRow(raw_feature_name=f"contrib_{feature}",
                                            row=[spec.SparseValue(orig_feature_name=raw, value=weight)
                                                 for raw, weight in ORIGINAL[feature].items()])
                   for feature in FEATURES]
    pipeline = make_pipeline(
        features=[(name, "float64") for name in FEATURES],
        interims=[("m1", "float64"), ("m2", "float64")], outputs=[("blend", "float64")],
        steps=[step("xgb_op", FEATURES, ["m1"], file_name="m1.pb"), step("xgb_op", FEATURES, ["m2"], file_name="m2.pb"),
               step("binary_op", ["m1", "m2"], ["blend"], type=getattr(spec, operation))],
        orig_matrix=orig_matrix)
    model = cppruvo.model(make_archive(pipeline, {"m1.pb": tree_export.from_xgboost(boosters[0]),
                                                  "m2.pb": tree_export.from_xgboost(boosters[1])}), "")
    rows = numpy.random.default_rng(6).normal(size=(50, len(FEATURES))).astype(numpy.float32)
    data = [[float(v) for v in rows[:, j]] for j in range(len(FEATURES))]
    matrix = xgboost.DMatrix(rows, feature_names=FEATURES)
    c1, c2 = (b.predict(matrix, pred_contribs=True).astype(numpy.float64) for b in boosters)
    m1 = boosters[0].predict(matrix, output_margin=True).astype(numpy.float64)
    # Every feature and the bias reach the blend through both models.
    reference = {"ADD": c1 + c2, "SUBTRACT": c1 - c2, "MULTIPLY": c2 * m1[:, None], "DIVIDE": c1}[operation]
    magnitude = max(1.0, numpy.abs(c1).max(), numpy.abs(c2).max()) * (max(1.0, numpy.abs(m1).max())
                                                                       if operation == "MULTIPLY" else 1.0)
    tolerance = 4 * TREES * (DEPTH + 2) * EPS32 * magnitude

    ours = numpy.array(model.predict(data, len(rows), True, False, False, False)).T
    assert model.pred_contrib_names() == [f"contrib_{f}" for f in FEATURES] + ["contrib_bias"]
    numpy.testing.assert_allclose(ours, reference, rtol=0, atol=tolerance)

    original = numpy.array(model.predict(data, len(rows), True, True, False, False)).T
    names = model.pred_contrib_names()
    assert sorted(names) == RAW
    expected = numpy.zeros((len(rows), len(RAW)))
    for j, feature in enumerate(FEATURES):
        for raw, weight in ORIGINAL[feature].items():
            expected[:, RAW.index(raw)] += weight * reference[:, j]
    order = [RAW.index(name) for name in names]
    numpy.testing.assert_allclose(original, expected[:, order], rtol=0, atol=2 * tolerance)

    # With only the flag for original features the blend's contributions are made all the
    # same: the mapping reads them (its columns come back with verbose).
    returned = model.predict(data, len(rows), False, True, False, True)
    returned = dict(zip(model.output_names(), returned))
    mapped = numpy.array([returned[f"contrib_{name}\tblend"] for name in names]).T
    numpy.testing.assert_array_equal(mapped, original)
