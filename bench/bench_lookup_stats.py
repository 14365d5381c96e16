"""Lookup maps, matrix products, k-means and FTRL models against Python and numpy on the
same data, side by side.

Lookup rows score Python lists to Python lists on both sides: cppruvo's predict against
a dict lookup in a list comprehension and pandas' Series.map with a Series table. The
other rows time one step alone: (predict with REPEAT copies of the step - predict with
one) / (REPEAT - 1), so that the list conversions of predict cancel out, against numpy
on arrays with OpenBLAS held to one thread.

    python3 bench/bench_lookup_stats.py [--smoke] [--repeat N] [--json PATH]
"""

import os

os.environ["OPENBLAS_NUM_THREADS"] = "1"  # before numpy loads OpenBLAS

import math  # noqa: E402
import pathlib  # noqa: E402
import tempfile  # noqa: E402

import numpy  # noqa: E402

import bench_common  # noqa: E402
import archive_writer  # noqa: E402 (path set by bench_common)
import cppruvo  # noqa: E402
from archive_writer import external_data, make_pipeline, spec, step, typed_array  # noqa: E402

try:
    import pandas
except ImportError:
    pandas = None

GROUP = "lookup and statistics"
REPEAT = 11


class Models:
    def __init__(self, folder):
        self.folder = pathlib.Path(folder)
        self.count = 0

    def load(self, pipeline, side=None):
        self.count += 1
        path = archive_writer.write_archive(self.folder / f"m{self.count}.zip", pipeline, side)
        with bench_common.quiet_stderr():  # the repeated producer of one output warns
            return cppruvo.model(path, "")


def predict(model, data, nrow):
    return model.predict(data, nrow, False, False, False, False)


def lookup_rows(report, args, models, nrow):
    rng = numpy.random.default_rng(1)
    nkeys = 10 if args.smoke else 10000
    int_keys = rng.choice(2**62, nkeys, replace=False).tolist()
    texts = [f"key-{k:x}" for k in int_keys]
    values = rng.normal(size=nkeys).tolist()
    for name, keys, type_name in (("int64 keys", int_keys, "int64"), ("string keys", texts, "string")):
        # Nine rows in ten hit the table.
        picks = rng.integers(0, nkeys, nrow)
        inputs = [keys[p] if i % 10 else (-1 if type_name == "int64" else "absent") for i, p in enumerate(picks.tolist())]
        side = {"k": typed_array(keys, type_name), "v": typed_array(values, "float64")}
        model = models.load(make_pipeline(features=[("x", type_name)], outputs=[("y", "float64")],
                                          steps=[step("map_op", ["x"], ["y"], key=[external_data("k", type_name)],
                                                      value=[external_data("v", "float64")])]), side)
        table = {k: v for k, v in zip(keys, values)}
        ours = lambda: predict(model, [inputs], nrow)  # noqa: E731
        assert ours()[0] == [table.get(x) for x in inputs]
        theirs = lambda: [table.get(x, math.nan) for x in inputs]  # noqa: E731
        ours_time, theirs_time = bench_common.compare(ours, theirs, args.repeat, args.min_time)
        report.add(bench_common.row(GROUP, f"lookup map, {name}, {nrow:,} rows", ours_time,
                                    "dict lookup in a list comprehension", theirs_time, rows=nrow,
                                    note=f"{nkeys:,} keys; lists to lists"))
        if pandas is None:
            report.add(bench_common.unavailable(GROUP, f"lookup map, {name}", "pandas Series.map", "pandas missing"))
            continue
        series = pandas.Series(values, index=keys)
        theirs = lambda: pandas.Series(inputs).map(series).tolist()  # noqa: E731
        ours_time, theirs_time = bench_common.compare(ours, theirs, args.repeat, args.min_time)
        report.add(bench_common.row(GROUP, f"lookup map, {name}, {nrow:,} rows", ours_time,
                                    f"pandas {pandas.__version__} Series.map(Series)", theirs_time, rows=nrow,
                                    note=f"{nkeys:,} keys; lists to lists"))


def step_time(args, models, make_pipeline_of, side, data, nrow):
    """Seconds of one step: from pipelines holding REPEAT copies of it and one."""
    repeated = models.load(make_pipeline_of(REPEAT), side)
    once = models.load(make_pipeline_of(1), side)
    many, one = bench_common.compare(lambda: predict(repeated, data, nrow), lambda: predict(once, data, nrow),
                                     args.repeat, args.min_time)
    return max(many - one, 1e-9) / (REPEAT - 1), once


def dense_rows(report, args, models, nrow):
    rng = numpy.random.default_rng(2)
    n, m = 100, 50
    x = rng.normal(size=(nrow, n))
    matrix = rng.normal(size=(m, n))
    centroids = rng.normal(size=(m, n))
    inputs, outputs = [f"x{i}" for i in range(n)], [f"y{j}" for j in range(m)]
    data = [x[:, i].tolist() for i in range(n)]
    side = {"m": typed_array(matrix.ravel().tolist(), "float64"),
            "c": typed_array(centroids.ravel().tolist(), "float64")}
    cases = {
        "matrix product": (lambda: step("matrix_product_op", inputs, outputs, matrix_data=external_data("m", "float64")),
                           lambda: x @ matrix.T, "numpy X @ M.T (OpenBLAS, 1 thread)"),
        "k-means distances": (
            lambda: step("kmeans_op", inputs, outputs, type=spec.DISTANCE, k=m, centroids=external_data("c")),
            lambda: numpy.sqrt(numpy.maximum((x * x).sum(1)[:, None] - 2 * (x @ centroids.T)
                                             + (centroids * centroids).sum(1)[None], 0)),
            "numpy norms and X @ C.T (OpenBLAS, 1 thread)"),
    }
    for name, (make_step, reference, label) in cases.items():
        def pipeline_of(copies):
            return make_pipeline(features=[(i, "float64") for i in inputs], outputs=[(o, "float64") for o in outputs],
                                 steps=[make_step() for _ in range(copies)])
        ours, once = step_time(args, models, pipeline_of, side, data, nrow)
        numpy.testing.assert_allclose(numpy.array(predict(once, data, nrow)).T, reference(), rtol=1e-9, atol=1e-9)
        theirs = bench_common.median_time(reference, args.repeat, args.min_time)
        report.add(bench_common.row(GROUP, f"{name}, {n} inputs, {m} outputs, {nrow:,} rows", ours, label, theirs,
                                    rows=nrow, note=f"one step's time from pipelines with {REPEAT} copies and with 1"))


def ftrl_numpy(columns, seeds, interactions, weights, bins):
    """The same multinomial scoring on arrays: int64 and float64 features hashed by their bits."""
    slots = [((c.view(numpy.uint64) if c.dtype == numpy.float64 else c.astype(numpy.uint64)) + s) % bins
             for c, s in zip(columns, seeds)]
    for pair in interactions:
        slots.append((slots[pair[0]] + slots[pair[1]]) % bins)
    sums = []
    for label in weights:
        total = numpy.zeros(len(columns[0]))
        for slot in slots:
            total = total - label[slot]
        sums.append(numpy.exp(total))
    out = numpy.array(sums)
    return out / out.sum(axis=0)


def ftrl_rows(report, args, models, nrow):
    rng = numpy.random.default_rng(3)
    features, ninteractions, nlabels, bins = 50, 20, 3, 1 << 14
    names = [f"f{i}" for i in range(features)]
    interactions = [rng.choice(features, 2, replace=False).tolist() for _ in range(ninteractions)]
    columns = [rng.integers(0, 100, nrow) if i % 2 else numpy.round(rng.normal(size=nrow), 2) for i in range(features)]
    types = ["int64" if i % 2 else "float64" for i in range(features)]
    z, n = rng.normal(size=nlabels * bins), rng.uniform(0, 3, nlabels * bins)
    inputs, outputs = [f"x{i}" for i in range(features)], [f"y{l}" for l in range(nlabels)]
    op = spec.FtrlOp(nlabels=nlabels, nfeatures=features + ninteractions, ninteractions=ninteractions, alpha=0.1,
                     beta=1.0, lambda1=0.2, lambda2=0.1, model_type=spec.MULTINOMIAL, mantissa_nbits=52, nbins=bins,
                     z=external_data("z", "float64"), n=external_data("n", "float64"),
                     interactions=[spec.Int32Array(values=i) for i in interactions],
                     data_label_ids=list(range(nlabels)), model_nrows=bins, feature_names=names)
    side = {"z": typed_array(z.tolist(), "float64"), "n": typed_array(n.tolist(), "float64")}

    def pipeline_of(copies):
        return make_pipeline(features=list(zip(inputs, types)), outputs=[(o, "float64") for o in outputs],
                             steps=[step("ftrl_op", inputs, outputs, op=op) for _ in range(copies)])

    data = [c.tolist() for c in columns]
    ours, once = step_time(args, models, pipeline_of, side, data, nrow)
    seeds = numpy.array([murmur_seed(name) for name in names], dtype=numpy.uint64)
    quotient = numpy.maximum(0.0, numpy.abs(z) - 0.2) / (numpy.sqrt(n) * 10.0 + (1.0 * 10.0 + 0.1))
    weights = numpy.where(numpy.signbit(z), -quotient, quotient).reshape(nlabels, bins)
    reference = lambda: ftrl_numpy(columns, seeds, interactions, weights, numpy.uint64(bins))  # noqa: E731
    numpy.testing.assert_allclose(numpy.array(predict(once, data, nrow)), reference(), rtol=1e-12)
    theirs = bench_common.median_time(reference, args.repeat, args.min_time)
    report.add(bench_common.row(GROUP, f"FTRL multinomial, {features} features, {ninteractions} interactions, "
                                f"{nlabels} labels, {nrow:,} rows", ours, "numpy on arrays, same hashing", theirs,
                                rows=nrow, note=f"one step's time from pipelines with {REPEAT} copies and with 1"))


def murmur_seed(name):
    """MurmurHash64A of a feature name, seed 0."""
    m, mask = 0xC6A4A7935BD1E995, 2**64 - 1
    data = name.encode()
    h = (len(data) * m) & mask
    whole = len(data) // 8 * 8
    for start in range(0, whole, 8):
        k = (int.from_bytes(data[start:start + 8], "little") * m) & mask
        k = ((k ^ (k >> 47)) * m) & mask
        h = ((h ^ k) * m) & mask
    if data[whole:]:
        h = ((h ^ int.from_bytes(data[whole:], "little")) * m) & mask
    h = ((h ^ (h >> 47)) * m) & mask
    return h ^ (h >> 47)


def main():
    args = bench_common.arguments(__doc__.splitlines()[0])
    report = bench_common.Report(args)
    with tempfile.TemporaryDirectory() as folder:
        models = Models(folder)
        lookup_rows(report, args, models, 100 if args.smoke else 200000)
        dense_rows(report, args, models, 8 if args.smoke else 20000)
        ftrl_rows(report, args, models, 8 if args.smoke else 20000)
    report.close()


if __name__ == "__main__":
    main()
