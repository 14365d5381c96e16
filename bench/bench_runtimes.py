"""The TensorFlow and torch steps against the same model called directly in Python, on the
same Python lists of columns (ours: cppruvo predict, lists in and out; theirs: the lists to
an array, one run, .tolist()), at 1, 100 and 10,000 rows; the difference is the overhead of
the step beyond the runtime itself. Both models: 8 float32 features, two dense layers of
256 with tanh, 2 outputs. The TensorFlow side runs in the TensorFlow environment's python
(scripts/lib_dir.sh) and is timed there, ours in this process, one after the other.

    RUVO_LIB_DIR=DIR python3 bench/bench_runtimes.py [--smoke] [--repeat N] [--json PATH]
"""

import json
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy

import bench_common

GROUP = "runtimes"
FEATURES, HIDDEN, OUTPUTS = 8, 256, 2
SIZES, SMOKE_SIZES = (1, 100, 10000), (1, 10)
LIB_DIR = pathlib.Path(os.environ.get("RUVO_LIB_DIR", bench_common.ROOT / "build" / "lib"))
TF_PYTHON = LIB_DIR / "tf_env" / "bin" / "python"


def columns(nrow):
    generator = numpy.random.default_rng(nrow)
    return [generator.normal(size=nrow).astype(numpy.float32).tolist() for _ in range(FEATURES)]


def weights():
    generator = numpy.random.default_rng(1)
    shapes = [(FEATURES, HIDDEN), (HIDDEN,), (HIDDEN, HIDDEN), (HIDDEN,), (HIDDEN, OUTPUTS), (OUTPUTS,)]
    return [(generator.normal(size=shape) / 8).astype(numpy.float32) for shape in shapes]


def pipeline(kind, op):
    import archive_writer
    return archive_writer.make_pipeline(
        features=[(f"f{i}", "float32") for i in range(FEATURES)],
        outputs=[(f"y{i}", "float32") for i in range(OUTPUTS)],
        steps=[archive_writer.step(kind, [f"f{i}" for i in range(FEATURES)], [f"y{i}" for i in range(OUTPUTS)],
                                   op=op)])


def measure(report, name, reference, model, direct, sizes, args):
    for nrow in sizes:
        data = columns(nrow)
        ours, theirs = bench_common.compare(lambda: model.predict(data, nrow, False, False, False, False),
                                            lambda: direct(data), args.repeat, args.min_time)
        report.add(bench_common.row(GROUP, f"{name}, {bench_common.rows_label(nrow)}", ours, reference, theirs,
                                    rows=nrow, note="lists to lists; same runtime both sides"))


def torch_rows(report, folder, sizes, args):
    import torch
    import archive_writer
    import cppruvo

    layers = torch.nn.Sequential(torch.nn.Linear(FEATURES, HIDDEN), torch.nn.Tanh(), torch.nn.Linear(HIDDEN, HIDDEN),
                                 torch.nn.Tanh(), torch.nn.Linear(HIDDEN, OUTPUTS))
    with torch.no_grad():
        for parameter, value in zip(layers.parameters(), weights()):
            parameter.copy_(torch.from_numpy(value.T.copy() if value.ndim == 2 else value))
    scripted = torch.jit.script(layers.eval())
    path = folder / "model.pt"
    scripted.save(str(path))
    op = archive_writer.spec.PytorchOp(file_name="model.pt", pytorch_version=torch.__version__.split("+")[0],
                                       tensor_sizes=[FEATURES], tensor_types=[archive_writer.spec.PYTORCH_TENSOR_FLOAT32])
    archive = archive_writer.write_archive(folder / "torch.zip", pipeline("pytorch_op", op),
                                           {"model.pt": path.read_bytes()})
    model = cppruvo.model(archive, str(LIB_DIR))
    loaded = torch.jit.load(str(path))

    def direct(data):
        with torch.inference_mode():
            return loaded(torch.tensor(data).T).T.tolist()

    measure(report, "torch step", "torch.jit module called in Python", model, direct, sizes, args)


def tf_build(folder):
    """In the TensorFlow environment: the graph and its checkpoint into folder."""
    import tensorflow as tf
    tf.compat.v1.disable_eager_execution()
    graph = tf.Graph()
    with graph.as_default():
        x = tf.compat.v1.placeholder(tf.float32, [None, FEATURES], name="x")
        values = weights()
        variables = [tf.compat.v1.get_variable(f"v{i}", initializer=v) for i, v in enumerate(values)]
        hidden = tf.tanh(tf.matmul(x, variables[0]) + variables[1])
        hidden = tf.tanh(tf.matmul(hidden, variables[2]) + variables[3])
        tf.identity(tf.matmul(hidden, variables[4]) + variables[5], name="y")
        init = tf.compat.v1.variables_initializer(tf.compat.v1.global_variables(), name="init")
        saver = tf.compat.v1.train.Saver()
        with tf.compat.v1.Session(graph=graph) as session:
            session.run(init)
            saver.save(session, str(folder / "model"), write_meta_graph=False, write_state=False)
        (folder / "graph.pb").write_bytes(graph.as_graph_def().SerializeToString())
    print(tf.__version__)


def tf_time(folder, sizes, args):
    """In the TensorFlow environment: the direct side's median seconds per call, by row count."""
    import tensorflow as tf
    tf.compat.v1.disable_eager_execution()
    graph = tf.Graph()
    with graph.as_default():
        definition = tf.compat.v1.GraphDef()
        definition.ParseFromString((folder / "graph.pb").read_bytes())
        tf.compat.v1.import_graph_def(definition, name="")
    session = tf.compat.v1.Session(graph=graph)
    session.run("save/restore_all", {"save/Const:0": str(folder / "model")})
    times = {}
    for nrow in sizes:
        data = columns(nrow)
        times[nrow] = bench_common.median_time(
            lambda: session.run("y:0", {"x:0": numpy.array(data, dtype=numpy.float32).T}).T.tolist(),
            args.repeat, args.min_time)
    (folder / "times.json").write_text(json.dumps(times))


def tf_rows(report, folder, sizes, args):
    import archive_writer
    import cppruvo
    version = subprocess.run([str(TF_PYTHON), __file__, "--tf-build", str(folder)], check=True,
                             capture_output=True, text=True).stdout.strip()
    op = archive_writer.spec.TensorFlowOp(file_name="saved/", inputs=["x"], outputs=["y"], tf_version=version)
    entries = {f"saved/{p.name}": p.read_bytes() for p in folder.iterdir()
               if p.name == "graph.pb" or p.name.startswith("model.")}
    archive = archive_writer.write_archive(folder / "tf.zip", pipeline("tf_op", op), entries)
    # tensorflow's Python package exports its own protobuf into the process, so our side is
    # timed here and the direct side in the TensorFlow environment, one after the other.
    command = [str(TF_PYTHON), __file__, "--tf-time", str(folder), "--repeat", str(args.repeat),
               "--min-time", str(args.min_time)] + (["--smoke"] if args.smoke else [])
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    theirs = json.loads((folder / "times.json").read_text())
    model = cppruvo.model(archive, str(LIB_DIR))
    for nrow in sizes:
        data = columns(nrow)
        ours = bench_common.median_time(lambda: model.predict(data, nrow, False, False, False, False), args.repeat,
                                        args.min_time)
        report.add(bench_common.row(GROUP, f"tensorflow step, {bench_common.rows_label(nrow)}", ours,
                                    "tf.compat.v1.Session.run in Python", theirs[str(nrow)], rows=nrow,
                                    note="lists to lists; same runtime; sides timed one after the other"))


def main():
    def extra(parser):
        parser.add_argument("--tf-build", type=pathlib.Path, help=argparse_hidden)
        parser.add_argument("--tf-time", type=pathlib.Path, help=argparse_hidden)

    argparse_hidden = "used by this script in the TensorFlow environment"
    args = bench_common.arguments(__doc__.splitlines()[0], extra)
    sizes = SMOKE_SIZES if args.smoke else SIZES
    if args.tf_build is not None:
        return tf_build(args.tf_build)
    if args.tf_time is not None:
        return tf_time(args.tf_time, sizes, args)
    report = bench_common.Report(args)
    with tempfile.TemporaryDirectory() as temporary:
        folder = pathlib.Path(temporary)
        for name, reference, rows in (("torch step", "torch.jit module called in Python", torch_rows),
                                      ("tensorflow step", "tf.compat.v1.Session.run in Python", tf_rows)):
            if not (LIB_DIR / ("pytorch_1.9.0" if rows is torch_rows else "tf_2.4.4")).is_dir():
                report.add(bench_common.unavailable(GROUP, name, reference, f"run bash scripts/lib_dir.sh {LIB_DIR}"))
                continue
            rows(report, folder, sizes, args)
    report.close()


if __name__ == "__main__":
    sys.exit(main())
