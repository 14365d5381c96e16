"""The model class: construction, metadata methods, column declarations and load failures."""

import zipfile

import pytest
from google.protobuf import timestamp_pb2

import cppruvo
from archive_writer import make_pipeline, step


def load(make_archive, **pipeline_fields):
    return cppruvo.model(make_archive(make_pipeline(**pipeline_fields)), "")


@pytest.mark.parametrize(
    "fields, method, expected",
    [
        ({}, "is_valid", True),
        ({}, "has_treeshap", False),
        ({"uuid": "5f0c-uuid"}, "uuid", "5f0c-uuid"),
        ({}, "uuid", ""),
        ({"vyn_version": "vyn-1.4"}, "vyn_version", "vyn-1.4"),
        ({"vyn_version": "vyn-1.4"}, "ruvo_version", "2.7.11"),
        ({}, "created_time", 0),
        ({"time_created": timestamp_pb2.Timestamp(seconds=1700000000, nanos=999)}, "created_time", 1700000000),
        ({"time_created": timestamp_pb2.Timestamp(seconds=-86400)}, "created_time", -86400),
        ({"missing_values": ["NA", "", "?"]}, "missing_values", ["NA", "", "?"]),
        ({"format_string": {"b": "1", "B": "2", "a": "3", "é": "4"}}, "format_string",
         {"B": "2", "a": "3", "b": "1", "é": "4"}),
        ({"transformed": [("t2", "float64"), ("t1", "int32")]}, "transformed_names", ["t2", "t1"]),
        ({"features": [("x", "float64")], "outputs": [("x", "float64")]}, "pred_contrib_names", []),
    ],
)
def test_metadata_methods(make_archive, fields, method, expected):
    result = getattr(load(make_archive, **fields), method)()
    assert result == expected
    if isinstance(expected, dict):
        assert list(result) == list(expected)


@pytest.mark.parametrize(
    "features, outputs, interims, feature_types, output_types",
    [
        ([("b", "int64"), ("a", "float64")], [("c", "string")], [("a", "int32")],
         ["int64", "int32"], ["string"]),
        ([("x", "undefined"), ("d", "datetime"), ("i", "image"), ("r", "array")], [("o", "bool")], [],
         ["undefined", "datetime", "image", "undefined"], ["bool"]),
        ([("x", "float32")], [("x", "float64"), ("x", "int32")], [], ["int32"], ["int32", "int32"]),
    ],
    ids=["interim-redeclares-feature", "type-names", "last-output-declaration-wins"],
)
def test_column_types_follow_the_last_declaration(make_archive, features, outputs, interims,
                                                  feature_types, output_types):
    model = load(make_archive, features=features, outputs=outputs, interims=interims)
    assert model.feature_names() == [name for name, _ in features]
    assert model.feature_types() == feature_types
    assert model.output_names() == [name for name, _ in outputs]
    assert model.output_types() == output_types


def test_every_declared_column_is_one_frame_column_in_byte_order(make_archive):
    model = load(make_archive, features=[("b", "int64"), ("a", "float64"), ("B", "int32")],
                 outputs=[("c", "string")], interims=[("a", "int32"), ("_", "bool")])
    result = model.predict([[1], [2], [3]], 1, False, False, False, True)
    assert model.output_names() == ["c", "B", "_", "a", "b"]
    assert result == [[None], [3], [0], [2], [1]]


def test_second_producer_of_an_output_is_reported(make_archive, capfd):
    steps = [step("linear_blender_op", [], ["y"]), step("linear_blender_op", [], ["y"])]
    load(make_archive, outputs=[("y", "float64")], steps=steps)
    err = capfd.readouterr().err
    assert "[WARN]" in err
    assert ": Output name conflict:y\n\n" in err


def test_step_without_kind_loads_with_two_error_lines(make_archive, capfd):
    from archive_writer import spec
    model = load(make_archive, steps=[spec.Transformation(inputs=["nowhere"], outputs=["nothing"])])
    err = capfd.readouterr().err
    assert err.index(": unknown Transform type\n") < err.index(": undefine transform\n")
    assert model.is_valid()


def test_returned_lists_are_copies(make_archive):
    model = load(make_archive, features=[("x", "float64")], missing_values=["NA"])
    model.feature_names().append("y")
    model.missing_values().clear()
    model.format_string()["k"] = "v"
    assert model.feature_names() == ["x"]
    assert model.missing_values() == ["NA"]
    assert model.format_string() == {}


def test_models_of_one_archive_are_independent(make_archive):
    path = make_archive(make_pipeline(features=[("x", "float64")], outputs=[("x", "float64")]))
    first, second = cppruvo.model(path, ""), cppruvo.model(path.encode(), b"")
    assert first.predict([[1.0]], 1, False, False, False, False) == [[1.0]]
    assert second.predict([[2.0, 3.0]], 2, False, False, False, True) == [[2.0, 3.0]]
    del second
    assert first.predict([[4.0]], 1, False, False, False, False) == [[4.0]]
    assert first.output_names() == ["x"]


@pytest.mark.parametrize(
    "make_path, error, message",
    [
        (lambda tmp, make: str(tmp / "absent.zip"), IndexError, "map::at"),
        (lambda tmp, make: make(None, {"other.pb": b""}), IndexError, "map::at"),
        (lambda tmp, make: make(b"\x0a\xff\x01"), ValueError, "ruvo/pipeline.pb"),
    ],
    ids=["no-archive", "no-pipeline-entry", "damaged-pipeline-entry"],
)
def test_load_failures(tmp_path, make_archive, make_path, error, message):
    with pytest.raises(error, match=message):
        cppruvo.model(make_path(tmp_path, make_archive), "")


def test_damaged_zip_entry_fails_naming_it(tmp_path):
    path = tmp_path / "damaged.zip"
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_STORED) as archive:
        archive.writestr("ruvo/pipeline.pb", make_pipeline(uuid="x" * 40).SerializeToString())
    data = bytearray(path.read_bytes())
    data[data.index(b"x" * 40)] ^= 0xFF  # the checksum no longer matches
    path.write_bytes(bytes(data))
    with pytest.raises(ValueError, match="ruvo/pipeline.pb"):
        cppruvo.model(str(path), "")


@pytest.mark.parametrize(
    "args, kwargs",
    [(("a.zip",), {}), (("a.zip", "", ""), {}), ((1, ""), {}), ((), {"archive_path": "a.zip", "lib_dir": ""})],
    ids=["too-few", "too-many", "not-a-string", "keywords"],
)
def test_constructor_arguments_are_two_positional_strings(args, kwargs):
    with pytest.raises(TypeError):
        cppruvo.model(*args, **kwargs)


def test_module_and_class_shape(make_archive):
    own = [name for name in dir(cppruvo) if not name.startswith("__")]
    assert own == ["model"]
    methods = [name for name in vars(cppruvo.model) if not name.startswith("_")]
    assert sorted(methods) == sorted([
        "is_valid", "has_treeshap", "vyn_version", "uuid", "created_time", "ruvo_version",
        "missing_values", "feature_names", "feature_types", "output_names", "output_types",
        "pred_contrib_names", "transformed_names", "format_string", "predict"])
    model = load(make_archive)
    with pytest.raises(AttributeError):
        model.extra = 1
