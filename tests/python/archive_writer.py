"""Builds pipeline archives for tests: schema classes compiled from proto/, pipelines, side entries, zips.

Typical use:

    pipeline = make_pipeline(
        features=[("x", "float64")],
        outputs=[("y", "float64")],
        steps=[step("scale_op", ["x"], ["y"], mean=1.0, scale=2.0)],
    )
    write_archive(path, pipeline, side_entries={"k.bin": typed_array([1.0, 2.0], "float64")})

`spec` holds every class and enumeration value of package ruvo.spec (tree-model
classes included); `tree` the tree-model module, `stat` the statistics module.
"""

import importlib
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import zipfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
PROTO_DIR = ROOT / "proto"
GENERATED_DIR = pathlib.Path(__file__).resolve().parent / "_generated"
PIPELINE_ENTRY = "ruvo/pipeline.pb"


def _compile_schema():
    """Runs protoc over proto/*.proto when the generated modules are missing or stale."""
    protos = sorted(PROTO_DIR.glob("*.proto"))
    outputs = [GENERATED_DIR / (p.stem + "_pb2.py") for p in protos]
    newest_proto = max(p.stat().st_mtime for p in protos)
    if all(o.exists() and o.stat().st_mtime >= newest_proto for o in outputs):
        return
    protoc = shutil.which("protoc")
    if protoc is None:
        raise RuntimeError("protoc is needed to build test archives")
    GENERATED_DIR.mkdir(exist_ok=True)
    # Generate aside, then move into place, so a reader never sees half a module.
    with tempfile.TemporaryDirectory(dir=GENERATED_DIR) as staging:
        subprocess.run(
            [protoc, f"-I{PROTO_DIR}", f"--python_out={staging}", *map(str, protos)],
            check=True,
        )
        for output in outputs:
            os.replace(pathlib.Path(staging) / output.name, output)


_compile_schema()
if str(GENERATED_DIR) not in sys.path:
    sys.path.insert(0, str(GENERATED_DIR))

# Pipeline.proto imports every other ruvo file publicly, so its module holds them all.
spec = importlib.import_module("Pipeline_pb2")
tree = importlib.import_module("Tree_pb2")
stat = importlib.import_module("Statistics_pb2")

# Column type names, as the model reports them, to the member of Column's oneof.
COLUMN_TYPE_MEMBERS = {
    "bool": "bool_type",
    "int32": "int32_type",
    "int64": "int64_type",
    "float32": "float32_type",
    "float64": "float64_type",
    "string": "str_type",
    "datetime": "datetime_type",
    "image": "image_type",
    "array": "array_type",
    "undefined": None,
}

# Element type names to (DataType value, array message).
ARRAY_TYPES = {
    "bool": (spec.BOOL, spec.BoolArray),
    "int32": (spec.INT32, spec.Int32Array),
    "int64": (spec.INT64, spec.Int64Array),
    "float32": (spec.FLOAT32, spec.Float32Array),
    "float64": (spec.FLOAT64, spec.Float64Array),
    "string": (spec.STR, spec.StrArray),
}


def column(name, type_name):
    """A Column declaration; type_name is a model type name ("float64", "string", ...)."""
    declared = spec.Column(name=name)
    member = COLUMN_TYPE_MEMBERS[type_name]
    if member is not None:
        getattr(declared, member).SetInParent()
    return declared


def frame(columns):
    """A Frame from (name, type_name) pairs or Column messages."""
    return spec.Frame(
        columns=[c if isinstance(c, spec.Column) else column(*c) for c in columns]
    )


def step(kind, inputs=(), outputs=(), op=None, group_id=0, **fields):
    """A Transformation of the given kind (its oneof member, e.g. "clip_op").

    The op message is `op`, or is built from `fields` (sub-messages may be given
    as messages or dicts); a kind without parameters is set as an empty message.
    """
    transformation = spec.Transformation(
        group_id=group_id, inputs=list(inputs), outputs=list(outputs)
    )
    member = getattr(transformation, kind)
    if op is not None and fields:
        raise ValueError("give either op or its fields, not both")
    if op is not None:
        member.CopyFrom(op)
    else:
        member.SetInParent()
        if fields:
            member.CopyFrom(type(member)(**fields))
    return transformation


def make_pipeline(features=(), outputs=(), interims=(), steps=(), transformed=None, **fields):
    """A Pipeline; columns as (name, type_name) pairs, steps as Transformations.

    Other Pipeline fields (uuid, vyn_version, missing_values, format_string,
    problem, orig_matrix, time_created, ...) pass through `fields`.
    """
    pipeline = spec.Pipeline(**fields)
    pipeline.features.CopyFrom(frame(features))
    pipeline.outputs.CopyFrom(frame(outputs))
    pipeline.interims.CopyFrom(frame(interims))
    if transformed is not None:
        pipeline.transformed.CopyFrom(frame(transformed))
    pipeline.transformations.extend(steps)
    return pipeline


def typed_array(values, type_name):
    """The array message of an element type name ("int32", "float64", "string", ...)."""
    return ARRAY_TYPES[type_name][1](values=list(values))


def external_data(file_name, type_name=None):
    """An ExternalData naming a side entry, with the DataType of an element type name."""
    data_type = ARRAY_TYPES[type_name][0] if type_name is not None else spec.UNKNOWN_COLUMN_TYPE
    return spec.ExternalData(data_type=data_type, file_name=file_name)


def vocabulary(entries):
    """A Vocabulary from a mapping of token to index."""
    return spec.Vocabulary(voc=dict(entries))


def entry_bytes(content):
    """The bytes of a side entry: a message serialized, or bytes as they are."""
    if isinstance(content, (bytes, bytearray)):
        return bytes(content)
    return content.SerializeToString()


def write_archive(path, pipeline, side_entries=None, compression=zipfile.ZIP_DEFLATED,
                  entry_name=PIPELINE_ENTRY):
    """Writes the pipeline entry, then every side entry in order, into a zip at `path`.

    Side entries map names to messages (typed arrays, vocabularies, tree models,
    nested pipelines) or raw bytes; `pipeline` may also be raw bytes, or None
    for an archive without a pipeline entry. Returns the path as a string.
    """
    entries = [] if pipeline is None else [(entry_name, pipeline)]
    entries.extend((side_entries or {}).items())
    with zipfile.ZipFile(path, "w", compression=compression) as archive:
        for name, content in entries:
            archive.writestr(name, entry_bytes(content))
    return str(path)
