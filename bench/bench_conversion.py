"""Conversion layer: predict on pipelines without steps (outputs are their features) against
numpy.asarray(column).tolist() of the same column, per column type and batch size, plus the
per-call overhead of a one-row call over three columns.

    python3 bench/bench_conversion.py [--smoke] [--repeat N] [--json PATH]
"""

import pathlib
import random
import tempfile

import numpy

import bench_common
import archive_writer  # noqa: E402 (path set by bench_common)
import cppruvo

REFERENCE = "numpy.asarray(col).tolist()"


def make_model(folder, columns):
    pipeline = archive_writer.make_pipeline(features=columns, outputs=columns)
    path = folder / f"conversion-{'-'.join(name for name, _ in columns)}.zip"
    return cppruvo.model(archive_writer.write_archive(path, pipeline), "")


def make_column(type_name, nrow, rng):
    if type_name == "float64":
        return [rng.uniform(-1e3, 1e3) for _ in range(nrow)]
    if type_name == "int64":
        return [rng.randrange(-10**12, 10**12) for _ in range(nrow)]
    return [f"value-{rng.randrange(10**6)}" for _ in range(nrow)]


def measure(model, data, nrow, args):
    def ours():
        return model.predict(data, nrow, False, False, False, False)

    def theirs():
        return [numpy.asarray(column).tolist() for column in data]

    if ours() != theirs():
        raise AssertionError("predict and numpy disagree on the conversion benchmark's data")
    return bench_common.compare(ours, theirs, args.repeat, args.min_time)


def main():
    args = bench_common.arguments(__doc__.splitlines()[0])
    sizes = [1, 10] if args.smoke else [1, 1000, 1000000]
    types = ["float64", "int64", "string"]
    rng = random.Random(1)
    report = bench_common.Report(args)
    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        for type_name in types:
            model = make_model(folder, [("x", type_name)])
            for nrow in sizes:
                ours, theirs = measure(model, [make_column(type_name, nrow, rng)], nrow, args)
                title = f"{type_name} column, {bench_common.rows_label(nrow)}"
                report.add(bench_common.row("conversion", title, ours, REFERENCE, theirs, rows=nrow))
        columns = [(f"x{index}", type_name) for index, type_name in enumerate(types)]
        model = make_model(folder, columns)
        data = [make_column(type_name, 1, rng) for type_name in types]
        ours, theirs = measure(model, data, 1, args)
        report.add(bench_common.row("conversion", "per-call overhead, 1 row x 3 columns", ours,
                                    REFERENCE, theirs, rows=1))
    report.close()


if __name__ == "__main__":
    main()
