"""Run by the TensorFlow environment's python (see scripts/lib_dir.sh): builds a tf.compat.v1
graph with variables, saves graph.pb and the checkpoint "model" into DIR, and writes the
graph's outputs for DIR/inputs.npy, computed by tf.compat.v1.Session, to DIR/expected.npy.

Usage: python tf_reference.py DIR
"""

import pathlib
import sys

import numpy
import tensorflow as tf

tf.compat.v1.disable_eager_execution()
folder = pathlib.Path(sys.argv[1])
inputs = numpy.load(folder / "inputs.npy")
width = inputs.shape[1]
generator = numpy.random.default_rng(7)

graph = tf.Graph()
with graph.as_default():
    x = tf.compat.v1.placeholder(tf.float32, [None, width], name="x")
    # Variables start at zero: outputs that match prove the checkpoint was restored.
    weights = tf.compat.v1.get_variable("weights", [width, 2], initializer=tf.compat.v1.zeros_initializer())
    bias = tf.compat.v1.get_variable("bias", [2], initializer=tf.compat.v1.zeros_initializer())
    hidden = tf.tanh(tf.matmul(x, weights) + bias)
    tf.identity(tf.concat([hidden, tf.reduce_sum(x * x, axis=1, keepdims=True)], axis=1)[:, :2] * 3.0, name="y")
    init = tf.compat.v1.variables_initializer(tf.compat.v1.global_variables(), name="init")
    saver = tf.compat.v1.train.Saver()
    with tf.compat.v1.Session(graph=graph) as session:
        session.run(init)
        session.run([weights.assign(generator.normal(size=(width, 2)).astype(numpy.float32)),
                     bias.assign(generator.normal(size=2).astype(numpy.float32))])
        saver.save(session, str(folder / "model"), write_meta_graph=False, write_state=False)
        numpy.save(folder / "expected.npy", session.run("y:0", {x: inputs}))
    (folder / "graph.pb").write_bytes(graph.as_graph_def().SerializeToString())
print(tf.__version__)
