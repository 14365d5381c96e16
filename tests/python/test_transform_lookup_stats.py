"""Lookup maps, interval maps, k-means, matrix products, row medians and moments, and FTRL
models end to end, against numpy references computed in the same order of operations."""

import ctypes
import ctypes.util
import math
import pathlib
import struct
import subprocess
import sys

import numpy
import pytest

import cppruvo
from archive_writer import external_data, make_pipeline, spec, step, typed_array

BENCH = pathlib.Path(__file__).resolve().parents[2] / "bench" / "bench_lookup_stats.py"
INT32_MIN = -(2**31)
LIBM = ctypes.CDLL(ctypes.util.find_library("m"))
for _name, _type in (("pow", ctypes.c_double), ("exp", ctypes.c_double), ("expf", ctypes.c_float)):
    getattr(LIBM, _name).restype = _type
    getattr(LIBM, _name).argtypes = [_type] * (2 if _name == "pow" else 1)
NUMPY_TYPES = {"int32": numpy.int32, "int64": numpy.int64, "float32": numpy.float32, "float64": numpy.float64}


def score(model, data, nrow):
    return model.predict(data, nrow, False, False, False, False)


def same(actual, expected):
    """Equal lists, floats bit for bit (any NaN matches any NaN)."""
    def key(v):
        if isinstance(v, float):
            return "nan" if math.isnan(v) else struct.pack("<d", v)
        return v
    return [key(v) for v in actual] == [key(v) for v in expected]


def as_list(values):
    return [None if isinstance(v, float) and math.isnan(v) else v for v in numpy.asarray(values).tolist()]


# ---- lookup map ----

def map_model(make_archive, in_type, out_type, keys, values, key_type=None, value_type=None, missing=None):
    side = {"k": typed_array(keys, key_type or in_type), "v": typed_array(values, value_type or out_type)}
    fields = {"key": [external_data("k", key_type or in_type)], "value": [external_data("v", value_type or out_type)]}
    if missing is not None:
        side["m"] = typed_array([missing], out_type)
        fields["missing"] = [external_data("m", out_type)]
    pipeline = make_pipeline(features=[("x", in_type)], outputs=[("y", out_type)],
                             steps=[step("map_op", ["x"], ["y"], **fields)])
    return cppruvo.model(make_archive(pipeline, side), "")


@pytest.mark.parametrize("in_type, key_type, keys, out_type, values, missing, inputs, expected", [
    ("int64", "int64", [1, 2**40, -5], "float64", [0.5, 1.5, -2.0], None, [2**40, 7, -5, None], [1.5, None, -2.0, None]),
    ("int32", "int64", [1, 2], "float64", [0.5, 1.5], None, [1, 2, 3], [None, None, None]),
    ("int32", "int32", [1, 2, 1], "int32", [10, 20, 30], None, [1, 2, 5], [30, 20, None]),
    ("int32", "int32", [INT32_MIN, 3], "string", ["missing", "three"], "other", [None, 3, 4],
     ["missing", "three", "other"]),
    ("float64", "float64", [math.nan, -0.0, 2.5], "int64", [1, 2, 3], -1, [None, 0.0, -0.0, 2.5, 2.6], [1, 2, 2, 3, -1]),
    ("float32", "float32", [0.0, 0.1], "float32", [7.0, 8.0], None, [-0.0, 0.1, 0.2], [7.0, 8.0, None]),
    ("float32", "float64", [0.5], "float32", [7.0], None, [0.5], [None]),
    ("string", "string", ["a", "", "é"], "bool", [1, 0, 1], None, ["é", None, "b", "a"], [1, 0, None, 1]),
    ("bool", "bool", [1], "int64", [9], 4, [1, 0, None], [9, 4, 4]),
    ("string", "string", ["x", "y"], "float64", [1.0, 2.0, 3.0], None, ["y", "z"], [2.0, None]),
])
def test_lookup_map_single_column(make_archive, in_type, key_type, keys, out_type, values, missing, inputs, expected):
    model = map_model(make_archive, in_type, out_type, keys, values, key_type=key_type, missing=missing)
    assert same(score(model, [inputs], len(inputs))[0], expected)


def test_lookup_map_several_key_columns(make_archive):
    side = {"k0": typed_array([1, 1, 2, 1], "int32"), "k1": typed_array(["a", "b", "a", "a"], "string"),
            "v0": typed_array([0.5, 1.5, 2.5, 3.5], "float64"), "v1": typed_array(["p", "q", "r", "s"], "string"),
            "m0": typed_array([-1.0], "float64"), "m1": typed_array(["none"], "string")}
    pipeline = make_pipeline(
        features=[("a", "int32"), ("b", "string")], outputs=[("y", "float64"), ("z", "string")],
        steps=[step("map_op", ["a", "b"], ["y", "z"],
                    key=[external_data("k0", "int32"), external_data("k1", "string")],
                    value=[external_data("v0", "float64"), external_data("v1", "string")],
                    missing=[external_data("m0", "float64"), external_data("m1", "string")])])
    model = cppruvo.model(make_archive(pipeline, side), "")
    # (1, "a") appears twice: the later row wins.
    assert score(model, [[1, 1, 2, 2, None], ["a", "b", "a", "b", "a"]], 5) == [
        [3.5, 1.5, 2.5, -1.0, -1.0], ["s", "q", "r", "none", "none"]]


# ---- interval map ----

@pytest.mark.parametrize("in_type", ["float64", "float32", "int32", "int64"])
def test_interval_map_matches_searchsorted(make_archive, in_type):
    rng = numpy.random.default_rng(5)
    dtype = NUMPY_TYPES[in_type]
    breakpoints = numpy.unique(rng.integers(-50, 50, 9)).astype(dtype)
    m = len(breakpoints)
    x = numpy.concatenate([rng.integers(-60, 60, 200).astype(dtype), breakpoints]).tolist()
    if in_type.startswith("float"):
        x += [math.inf, -math.inf]
    x += [None]
    floats = rng.normal(size=m + 2).tolist()
    texts = [f"t{i}" for i in range(m)]  # padded with two empty strings
    side = {"bp": typed_array(breakpoints.tolist(), in_type), "f": typed_array(floats, "float64"),
            "s": typed_array(texts, "string")}
    pipeline = make_pipeline(features=[("x", in_type)], outputs=[("a", "float64"), ("b", "string")],
                             steps=[step("interval_map_op", ["x"], ["a", "b"], breakpoint=external_data("bp", in_type),
                                         values=[external_data("f", "float64"), external_data("s", "string")])])
    model = cppruvo.model(make_archive(pipeline, side), "")
    a, b = score(model, [x], len(x))
    present = numpy.array([v for v in x if v is not None], dtype=dtype)
    entries = numpy.searchsorted(breakpoints, present, side="left").tolist() + [m + 1]
    assert a == [floats[e] for e in entries]
    assert b == [(texts + [None, None])[e] for e in entries]


def test_interval_map_unsorted_breakpoints_take_the_first_not_below(make_archive):
    side = {"bp": typed_array([5.0, 1.0, 3.0], "float64"), "v": typed_array([10, 11, 12, 13, 14], "int32")}
    pipeline = make_pipeline(features=[("x", "float64")], outputs=[("x", "float64"), ("y", "int32")],
                             steps=[step("interval_map_op", ["x"], ["y"], breakpoint=external_data("bp", "float64"),
                                         values=[external_data("v", "int32")])])
    model = cppruvo.model(make_archive(pipeline, side), "")
    # Above the last breakpoint first, then the first index with x <= bp[i].
    assert score(model, [[0.0, 2.0, 3.0, 5.0, None]], 5)[1] == [10, 10, 10, 13, 14]


# ---- k-means and matrix product ----

def sequential_sum(terms, dtype):
    acc = numpy.zeros(terms[0].shape, dtype=dtype)
    for term in terms:
        acc = (acc + term).astype(dtype)
    return acc


def kmeans_reference(x, centroids, dtype):
    """Expanded-form squared distances in the step's precision: |x|^2 and |c|^2 summed in
    double and rounded at each step, x.c accumulated in the element type."""
    def squares(v):
        acc = numpy.zeros(v.shape[0], dtype=dtype)
        for i in range(v.shape[1]):
            acc = (acc.astype(numpy.float64) + v[:, i].astype(numpy.float64) ** 2).astype(dtype)
        return acc
    xx, cc = squares(x), squares(centroids)
    dot = sequential_sum([numpy.multiply.outer(x[:, i], centroids[:, i]) for i in range(x.shape[1])], dtype)
    return ((xx[:, None] - (dot + dot)) + cc[None, :]).astype(dtype)


@pytest.mark.parametrize("type_name, nrow, n, k", [("float64", 37, 100, 50), ("float32", 10, 3, 5),
                                                    ("float64", 3, 1, 1)])
def test_kmeans_distances_and_labels_match_numpy(make_archive, type_name, nrow, n, k):
    dtype = NUMPY_TYPES[type_name]
    rng = numpy.random.default_rng(n)
    centroids = rng.normal(size=(k, n)).astype(dtype)
    x = rng.normal(size=(nrow, n)).astype(dtype)
    x[0] = centroids[-1]  # a point on a centroid: a rounding residue at most
    if k > 1:
        centroids[1 % k] = centroids[0]  # a tie: the lower index wins
    inputs = [f"x{i}" for i in range(n)]
    distances = [f"d{j}" for j in range(k)]
    side = {"c": typed_array(centroids.ravel().tolist(), type_name)}
    pipeline = make_pipeline(
        features=[(name, type_name) for name in inputs],
        outputs=[(name, type_name) for name in distances] + [("label", "int32")],
        steps=[step("kmeans_op", inputs, distances, type=spec.DISTANCE, k=k, centroids=external_data("c")),
               step("kmeans_op", inputs, ["label"], type=spec.LABEL, k=k, centroids=external_data("c"))])
    model = cppruvo.model(make_archive(pipeline, side), "")
    result = score(model, [x[:, i].tolist() for i in range(n)], nrow)
    ours = numpy.array(result[:k], dtype=dtype).T
    squared = kmeans_reference(x, centroids, dtype)
    numpy.testing.assert_array_equal(ours, numpy.sqrt(numpy.maximum(squared, 0)))
    assert result[k] == numpy.argmin(numpy.maximum(squared, 0), axis=1).tolist()
    # Against the direct form: the expanded form loses up to a few ulps of |x|^2 + |c|^2.
    exact = numpy.linalg.norm(x.astype(numpy.float64)[:, None, :] - centroids.astype(numpy.float64)[None], axis=2)
    scale = (x.astype(numpy.float64) ** 2).sum(1)[:, None] + (centroids.astype(numpy.float64) ** 2).sum(1)[None]
    error = numpy.abs(ours.astype(numpy.float64) ** 2 - exact ** 2)
    assert (error <= 4 * n * numpy.finfo(dtype).eps * scale).all()
    assert result[k][0] == k - 1 or exact[0, result[k][0]] <= math.sqrt(8 * n * numpy.finfo(dtype).eps * scale[0].max())
    assert k == 1 or 1 not in result[k]


@pytest.mark.parametrize("in_type, weight_type", [("float64", "float64"), ("float32", "float32"), ("int32", "float32"),
                                                  ("int64", "float64"), ("float32", "float64"), ("float64", "float32")])
@pytest.mark.parametrize("nrow, n, m", [(11, 7, 6), (40, 100, 50)])
def test_matrix_product_matches_numpy(make_archive, in_type, weight_type, nrow, n, m):
    rng = numpy.random.default_rng(nrow + n)
    w_dtype = NUMPY_TYPES[weight_type]
    wide = numpy.float64 if numpy.float64 in (NUMPY_TYPES[in_type], w_dtype) else numpy.float32
    x = (rng.integers(-1000, 1000, (nrow, n)) if in_type.startswith("int") else rng.normal(size=(nrow, n)))
    x = x.astype(NUMPY_TYPES[in_type])
    matrix = rng.normal(size=(m, n)).astype(w_dtype)
    inputs, outputs = [f"x{i}" for i in range(n)], [f"y{j}" for j in range(m)]
    pipeline = make_pipeline(features=[(name, in_type) for name in inputs],
                             outputs=[(name, weight_type) for name in outputs],
                             steps=[step("matrix_product_op", inputs, outputs,
                                         matrix_data=external_data("m", weight_type))])
    model = cppruvo.model(make_archive(pipeline, {"m": typed_array(matrix.ravel().tolist(), weight_type)}), "")
    ours = numpy.array(score(model, [x[:, i].tolist() for i in range(n)], nrow), dtype=w_dtype).T
    acc = numpy.zeros((nrow, m), dtype=w_dtype)
    for i in range(n):
        acc = (acc.astype(wide) + x[:, i:i + 1].astype(wide) * matrix[:, i].astype(wide)[None]).astype(w_dtype)
    numpy.testing.assert_array_equal(ours, acc)
    numpy.testing.assert_allclose(ours, x.astype(numpy.float64) @ matrix.T.astype(numpy.float64),
                                  rtol=1e-4 if w_dtype == numpy.float32 else 1e-9,
                                  atol=1e-3 if w_dtype == numpy.float32 else 1e-9)


# ---- median and moments ----

@pytest.mark.parametrize("type_name, n", [("float64", 5), ("float64", 4), ("float32", 3), ("int32", 4), ("int64", 6),
                                          ("int64", 1)])
def test_median_matches_numpy_with_nan_last(make_archive, type_name, n):
    rng = numpy.random.default_rng(n)
    dtype = NUMPY_TYPES[type_name]
    if type_name.startswith("int"):
        info = numpy.iinfo(dtype)
        x = rng.integers(info.min + 1, info.max, (50, n), dtype=dtype, endpoint=True)
        x[0] = info.max  # the sum of the two middle values overflows the type
    else:
        x = rng.normal(size=(50, n)).astype(dtype)
        x[1, 0] = numpy.nan
    inputs = [f"x{i}" for i in range(n)]
    pipeline = make_pipeline(features=[(name, type_name) for name in inputs], outputs=[("y", type_name)],
                             steps=[step("median_op", inputs, ["y"])])
    model = cppruvo.model(make_archive(pipeline), "")
    ours = score(model, [as_list(x[:, i]) for i in range(n)], len(x))[0]
    s = numpy.sort(x, axis=1)  # NaN sorts last
    if n % 2 == 1:
        expected = as_list(s[:, n // 2])
    elif type_name.startswith("int"):
        # Python integers do not overflow; the division truncates toward zero.
        sums = [int(a) + int(b) for a, b in zip(s[:, n // 2 - 1], s[:, n // 2])]
        expected = [abs(t) // 2 * (1 if t >= 0 else -1) for t in sums]
    else:
        expected = as_list(((s[:, n // 2 - 1] + s[:, n // 2]) * dtype(0.5)).astype(dtype))
    assert same(ours, expected)
    if not type_name.startswith("int"):
        finite = ~numpy.isnan(x).any(axis=1)
        numpy.testing.assert_allclose(numpy.array(ours, dtype=numpy.float64)[finite],
                                      numpy.median(x[finite].astype(numpy.float64), axis=1), rtol=1e-6)


@pytest.mark.parametrize("type_name, order", [("float64", 2), ("float64", 3), ("float32", 4), ("float64", -1),
                                              ("float64", 0), ("float32", 1)])
def test_moment_matches_numpy(make_archive, type_name, order):
    dtype = NUMPY_TYPES[type_name]
    x = numpy.random.default_rng(order + 10).normal(size=(30, 5)).astype(dtype)
    x[0] = [1, 2, 3, 4, 5]
    x[1, 2] = numpy.nan
    inputs = [f"x{i}" for i in range(5)]
    pipeline = make_pipeline(features=[(name, type_name) for name in inputs], outputs=[("y", type_name)],
                             steps=[step("moment_op", inputs, ["y"], order=order)])
    model = cppruvo.model(make_archive(pipeline), "")
    ours = numpy.array([math.nan if v is None else v for v in
                        score(model, [as_list(x[:, i]) for i in range(5)], len(x))[0]], dtype=dtype)
    if order in (0, 1):
        numpy.testing.assert_array_equal(ours, numpy.full(len(x), 1 - order, dtype=dtype))
        return
    mean = (sequential_sum([x[:, i] for i in range(5)], dtype) / dtype(5)).astype(dtype)
    power = numpy.frompyfunc(lambda d: LIBM.pow(d, order), 1, 1)
    with numpy.errstate(divide="ignore"):  # order -1 over a row holding its mean
        terms = [power((x[:, i] - mean).astype(numpy.float64)).astype(numpy.float64).astype(dtype) for i in range(5)]
        central = numpy.mean((x.astype(numpy.float64) - x.astype(numpy.float64).mean(1)[:, None]) ** order, axis=1)
    numpy.testing.assert_array_equal(ours, (sequential_sum(terms, dtype) / dtype(5)).astype(dtype))
    numpy.testing.assert_allclose(ours, central, rtol=1e-4 if dtype == numpy.float32 else 1e-12)
    if order == 2:
        assert ours[0] == 2.0


# ---- FTRL ----

MASK = 2**64 - 1


def murmur64a(data, seed=0):
    """MurmurHash64A, written from its definition."""
    m, r = 0xC6A4A7935BD1E995, 47
    h = (seed ^ (len(data) * m)) & MASK
    whole = len(data) // 8 * 8
    for (k,) in struct.iter_unpack("<Q", data[:whole]):
        k = (k * m) & MASK
        k ^= k >> r
        k = (k * m) & MASK
        h = ((h ^ k) * m) & MASK
    tail = data[whole:]
    if tail:
        h = ((h ^ int.from_bytes(tail, "little")) * m) & MASK
    h ^= h >> r
    h = (h * m) & MASK
    return h ^ (h >> r)


def test_murmur64a_reference_passes_the_smhasher_verification():
    key = bytes(range(256))
    results = b"".join(struct.pack("<Q", murmur64a(key[:n], 256 - n)) for n in range(256))
    assert murmur64a(results, 0) & 0xFFFFFFFF == 0x1F0D3804
    assert murmur64a(b"") == 0


def feature_hash(value, type_name, mantissa_nbits):
    missing = 1 << 63
    if type_name == "string":
        return missing if not value else murmur64a(value.encode())
    if type_name.startswith("float"):
        if value is None or math.isnan(value):
            return missing
        wide = float(numpy.float32(value)) if type_name == "float32" else value
        return struct.unpack("<Q", struct.pack("<d", wide))[0] >> ((52 - mantissa_nbits) % 64)
    if value is None:
        return missing
    return value & MASK


def ftrl_reference(columns, types, op, z, n, dtype):
    names = list(op["feature_names"])
    bins, nrows = op["nbins"], op["model_nrows"]
    z, n = z.reshape(-1, nrows), n.reshape(-1, nrows)
    inverse_alpha = 1.0 / op["alpha"]
    if dtype == numpy.float32:
        inverse_alpha = float(numpy.float32(inverse_alpha))
        constant = float(numpy.float32(op["beta"] * inverse_alpha + op["lambda2"]))
    else:
        constant = op["beta"] * inverse_alpha + op["lambda2"]
    quotient = numpy.maximum(0.0, numpy.abs(z) - op["lambda1"]) / (numpy.sqrt(n) * inverse_alpha + constant)
    weights = numpy.where(numpy.signbit(z), -quotient.astype(dtype), quotient.astype(dtype))
    nlabels, ids, kind = op["nlabels"], op["data_label_ids"], op["model_type"]
    out = numpy.zeros((len(columns[0]), nlabels), dtype=dtype)
    for row in range(len(columns[0])):
        slots = [(feature_hash(col[row], t, op["mantissa_nbits"]) + murmur64a(name.encode())) % 2**64 % bins
                 for col, t, name in zip(columns, types, names)]
        for interaction in op["interactions"]:
            slots.append(sum(slots[i] for i in interaction) % bins)
        for label in range(nlabels):
            if kind == spec.BINOMIAL and ids[label] == 1:
                continue
            total = dtype(0)
            for slot in slots:
                total = dtype(float(total) - float(weights[ids[label], slot]))
            exp = LIBM.expf if dtype == numpy.float32 else LIBM.exp
            if kind == spec.REGRESSION:
                out[row, label] = total
            elif kind == spec.MULTINOMIAL and nlabels >= 3:
                out[row, label] = exp(total)
            else:
                out[row, label] = dtype(1) / (dtype(exp(-total)) + dtype(1))
    if kind == spec.BINOMIAL and 1 in ids[:nlabels]:
        position = ids.index(1)
        if position == 0:
            out[:, 0] = dtype(1) - out[:, 1]
        else:
            out[:, 1] = dtype(1) - out[:, 0]
    if nlabels > 2:
        total = sequential_sum([out[:, l] for l in range(nlabels)], dtype)
        out = (out / total[:, None]).astype(dtype)
    return out


FTRL_TYPES = ["int32", "float64", "string", "bool", "int64", "float32"]


def ftrl_case(model_type, nlabels, out_type, mantissa_nbits=52, ids=None, nbins=97, nrows=101):
    rng = numpy.random.default_rng(nlabels * 10 + model_type)
    ids = ids if ids is not None else list(range(nlabels))
    interactions = [[0, 1], [2, 5], [0, 6]]  # the last combines a feature and an earlier interaction
    op = dict(nlabels=nlabels, nfeatures=len(FTRL_TYPES) + len(interactions), ninteractions=len(interactions),
              alpha=0.05, beta=1.0, lambda1=0.3, lambda2=0.1, model_type=model_type, mantissa_nbits=mantissa_nbits,
              nbins=nbins, interactions=interactions, data_label_ids=ids, model_nrows=nrows,
              feature_names=[f"f{i}" for i in range(len(FTRL_TYPES))])
    z = rng.normal(0, 1, (max(ids) + 1) * nrows)
    n = rng.uniform(0, 5, z.size)
    return op, z, n, out_type


def ftrl_model(make_archive, op, z, n, out_type):
    message = spec.FtrlOp(**{k: v for k, v in op.items() if k != "interactions"},
                          z=external_data("z", "float64"), n=external_data("n", "float64"),
                          interactions=[spec.Int32Array(values=i) for i in op["interactions"]])
    inputs = [f"x{i}" for i in range(len(FTRL_TYPES))]
    outputs = [f"y{l}" for l in range(op["nlabels"])]
    pipeline = make_pipeline(features=list(zip(inputs, FTRL_TYPES)), outputs=[(o, out_type) for o in outputs],
                             steps=[step("ftrl_op", inputs, outputs, op=message)])
    side = {"z": typed_array(z.tolist(), "float64"), "n": typed_array(n.tolist(), "float64")}
    return cppruvo.model(make_archive(pipeline, side), "")


def ftrl_rows(nrow):
    rng = numpy.random.default_rng(3)
    columns = [rng.integers(-5, 5, nrow).tolist(), (rng.normal(size=nrow) * 3).tolist(),
               [f"s{v}" for v in rng.integers(0, 8, nrow)], rng.integers(0, 2, nrow).tolist(),
               rng.integers(-2**62, 2**62, nrow).tolist(), rng.normal(size=nrow).tolist()]
    for column in columns:
        column[0] = None
    columns[2][1] = ""
    return columns


@pytest.mark.parametrize("model_type, nlabels, out_type, mantissa_nbits, ids", [
    (spec.REGRESSION, 1, "float64", 52, None), (spec.REGRESSION, 1, "float32", 10, None),
    (spec.BINOMIAL, 2, "float64", 52, None), (spec.BINOMIAL, 2, "float32", 40, [1, 0]),
    (spec.MULTINOMIAL, 3, "float64", 52, [2, 0, 1]), (spec.MULTINOMIAL, 2, "float64", 0, None),
    (spec.REGRESSION, 3, "float64", 52, None),
])
def test_ftrl_matches_a_numpy_reimplementation(make_archive, model_type, nlabels, out_type, mantissa_nbits, ids):
    op, z, n, out_type = ftrl_case(model_type, nlabels, out_type, mantissa_nbits, ids)
    model = ftrl_model(make_archive, op, z, n, out_type)
    columns = ftrl_rows(60)
    ours = numpy.array(score(model, columns, 60), dtype=NUMPY_TYPES[out_type]).T
    expected = ftrl_reference(columns, FTRL_TYPES, op, z, n, NUMPY_TYPES[out_type])
    numpy.testing.assert_array_equal(ours, expected)
    if model_type == spec.MULTINOMIAL and nlabels >= 3:
        numpy.testing.assert_allclose(ours.sum(axis=1), 1.0, rtol=1e-12)


def test_ftrl_float_hash_keeps_mantissa_nbits(make_archive):
    # 1 + 2^-20 and 1 share a hash with 10 mantissa bits: equal scores.
    op, z, n, _ = ftrl_case(spec.REGRESSION, 1, "float64", mantissa_nbits=10)
    model = ftrl_model(make_archive, op, z, n, "float64")
    columns = [[1] * 2, [1.0, 1.0 + 2**-20], ["a"] * 2, [1] * 2, [3] * 2, [0.5] * 2]
    first, second = score(model, columns, 2)[0]
    assert first == second


# ---- refused side entries ----

def good_side():
    return {"k": typed_array([1, 2], "int64"), "v": typed_array([0.5, 1.5], "float64"),
            "bp": typed_array([0.0, 1.0], "float64"), "c": typed_array([0.0, 1.0, 2.0, 3.0], "float64"),
            "m": typed_array([1.0, 2.0, 3.0, 4.0], "float64"), "s": typed_array(["a"], "string"),
            "z": typed_array([0.5] * 8, "float64"), "n": typed_array([1.0] * 8, "float64"),
            "short": typed_array([1.0], "float64"), "i32": typed_array([1, 2], "int32")}


def ftrl_step(**changes):
    fields = dict(nlabels=1, nfeatures=3, ninteractions=1, alpha=0.1, beta=1.0, model_type=spec.REGRESSION,
                  mantissa_nbits=52, nbins=4, data_label_ids=[0], model_nrows=4, feature_names=["a", "b"],
                  z=external_data("z", "float64"), n=external_data("n", "float64"),
                  interactions=[spec.Int32Array(values=[0, 1])])
    fields.update(changes)
    inputs = fields.pop("inputs", ["a", "b"])
    return step("ftrl_op", inputs, ["y"], op=spec.FtrlOp(**fields))


def lookup(key="k", value="v", key_type="int64", value_type="float64", **fields):
    return step("map_op", ["a"], ["y"], key=[external_data(key, key_type)], value=[external_data(value, value_type)],
                **fields)


REFUSED = {
    "lookup value shorter than keys": (lookup(value="short"), "map_op: value array 0 (short) holds 1 values"),
    "lookup key array empty": (lookup(key="empty"), "map_op: key array 0 (empty) holds no values"),
    "lookup unknown data type": (step("map_op", ["a"], ["y"], key=[external_data("k")], value=[external_data("v", "float64")]),
                                 "map_op: key array 0 (k) holds no values"),
    "lookup value of another type": (lookup(value="i32", value_type="int32"),
                                     "map_op: value array 0 (i32) holds int32 values, output y is float64"),
    "lookup missing of another type": (lookup(missing=[external_data("s", "string")]),
                                       "map_op: missing array 0 (s) holds string values, output y is float64"),
    "lookup more value arrays than outputs": (
        step("map_op", ["a", "a"], ["y"], key=[external_data("k", "int64")] * 2, value=[external_data("v", "float64")] * 2),
        "map_op: 2 value arrays, 1 outputs"),
    "interval map without breakpoints": (step("interval_map_op", ["b"], ["y"], values=[external_data("v", "float64")]),
                                         "interval_map_op: no breakpoint array"),
    "interval map breakpoints of another type": (
        step("interval_map_op", ["a"], ["y"], breakpoint=external_data("bp", "float64"),
             values=[external_data("v", "float64")]),
        "interval_map_op: breakpoint array bp holds float64 values, input a is int64"),
    "interval map too few value arrays": (step("interval_map_op", ["b"], ["y"], breakpoint=external_data("bp", "float64")),
                                          "interval_map_op: 1 outputs, 0 value arrays"),
    "interval map values of another type": (
        step("interval_map_op", ["b"], ["y"], breakpoint=external_data("bp", "float64"),
             values=[external_data("s", "string")]),
        "interval_map_op: values array 0 (s) holds string values, output y is float64"),
    "kmeans too few centroid values": (step("kmeans_op", ["b", "b"], ["y", "y"], type=spec.DISTANCE, k=3,
                                            centroids=external_data("c")),
                                       "kmeans_op: centroids c hold 4 values, k 3 times 2 inputs need 6"),
    "matrix too few values": (step("matrix_product_op", ["b", "b"], ["y", "y", "y"],
                                   matrix_data=external_data("m", "float64")),
                              "matrix_product_op: matrix_data m holds 4 values, 3 outputs times 2 inputs need 6"),
    "matrix entry that does not parse": (step("matrix_product_op", ["b"], ["y"], matrix_data=external_data("bad", "float64")),
                                         "bad"),
    "ftrl nbins zero": (ftrl_step(nbins=0), "ftrl_op: nbins 0 is not between 1 and model_nrows 4"),
    "ftrl nbins above model_nrows": (ftrl_step(nbins=5), "ftrl_op: nbins 5 is not between 1 and model_nrows 4"),
    "ftrl model_nrows zero": (ftrl_step(model_nrows=0), "ftrl_op: model_nrows 0 is not positive"),
    "ftrl label id out of range": (ftrl_step(data_label_ids=[2]), "ftrl_op: data_label_ids 0 is 2, z and n hold 2 rows"),
    "ftrl fewer label ids than labels": (ftrl_step(nlabels=1, data_label_ids=[]), "ftrl_op: nlabels 1 with 0 data_label_ids"),
    "ftrl interaction index out of range": (ftrl_step(interactions=[spec.Int32Array(values=[0, 2])]),
                                            "ftrl_op: interactions 0 lists slot 2, not below 2"),
    "ftrl ninteractions above the interactions held": (ftrl_step(ninteractions=2_000_000_000),
                                                        "ftrl_op: ninteractions 2000000000 is not between 0 and the 1"),
    "ftrl nfeatures wrong": (ftrl_step(nfeatures=2), "ftrl_op: nfeatures 2, 2 feature_names and 1 interactions"),
    "ftrl mantissa_nbits above 52": (ftrl_step(mantissa_nbits=53), "ftrl_op: mantissa_nbits 53 is not between 0 and 52"),
    "ftrl z and n of unequal length": (ftrl_step(n=external_data("short", "float64")), "ftrl_op: z holds 2 rows, n 0"),
    "ftrl an input per feature": (ftrl_step(inputs=["a"]), "ftrl_op: 2 feature_names, 1 inputs"),
    "ftrl unhashable input": (ftrl_step(inputs=["a", "d"]), "ftrl_op: unable to hash a column of type datetime (input d)"),
    "ftrl unknown model type": (ftrl_step(model_type=spec.UNKNOWN_FTRL_MODEL_TYPE), "ftrl_op: model_type 0: Unable"),
    "ftrl binomial with one label": (ftrl_step(model_type=spec.BINOMIAL, data_label_ids=[1]),
                                     "ftrl_op: a binomial model needs two labels"),
}


@pytest.mark.parametrize("broken", REFUSED.values(), ids=REFUSED.keys())
def test_broken_side_entries_fail_the_load(make_archive, broken):
    bad_step, message = broken
    side = dict(good_side(), empty=typed_array([], "int64"), bad=b"\xff\xff\xff")
    features = [("a", "int64"), ("b", "float64"), ("d", "datetime")]
    pipeline = make_pipeline(features=features, outputs=[("y", "float64")], steps=[bad_step])
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        cppruvo.model(make_archive(pipeline, side), "")
    good = make_pipeline(features=features, outputs=[("y", "float64")], steps=[lookup()])
    assert score(cppruvo.model(make_archive(good, side), ""), [[2, 3], [0.0, 0.0], [None, None]], 2) == [[1.5, None]]


def test_lookup_benchmark_runs_on_tiny_sizes(tmp_path):
    subprocess.run([sys.executable, str(BENCH), "--smoke", "--json", str(tmp_path / "rows.json")], check=True,
                   capture_output=True, text=True)
    assert (tmp_path / "rows.json").exists()
