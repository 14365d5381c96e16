"""The test archive writer: zip layout, entry bytes and the round trip of every kind of entry."""

import zipfile

import pytest

from archive_writer import (
    PIPELINE_ENTRY, column, external_data, make_pipeline, spec, step, tree, typed_array,
    vocabulary,
)


def sample_side_entries():
    model = tree.Model(num_output_group=1, feature_map={0: "x"})
    leaf = model.tree.trees.add().nodes.add(id=0)
    leaf.lnode.value = 0.25
    nested = make_pipeline(features=[("x", "float64")], outputs=[("x2", "float64")],
                           steps=[step("exp_op", ["x"], ["x2"])])
    return {
        "values/k.bin": typed_array([1, 300, -1], "int32"),
        "values/s.bin": typed_array(["a", "bc", ""], "string"),
        "values/f.bin": typed_array([1.5, float("-inf")], "float64"),
        "values/b.bin": typed_array([True, False, True], "bool"),
        "voc.pb": vocabulary({"a": 1, "[UNK]": 0}),
        "model.pb": model,
        "nested.pb": nested,
        "graph/raw.bin": b"\x00\xffraw\x00",
        "empty.bin": b"",
    }


@pytest.mark.parametrize("compression", [zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED])
def test_archive_holds_each_entry_with_its_serialized_bytes(make_archive, compression):
    pipeline = make_pipeline(
        features=[("x", "float64"), ("s", "string")],
        outputs=[("y", "int32")],
        interims=[("t", "float32")],
        steps=[step("replace_op", ["x"], ["y"], key=external_data("values/k.bin", "int32"),
                    value={"file_name": "values/k.bin"})],
        uuid="u-1", missing_values=["NA", ""], format_string={"d": "%Y"},
    )
    side_entries = sample_side_entries()
    path = make_archive(pipeline, side_entries, compression=compression)

    with zipfile.ZipFile(path) as archive:
        assert archive.testzip() is None
        infos = archive.infolist()
        assert [i.filename for i in infos] == [PIPELINE_ENTRY, *side_entries]
        assert {i.compress_type for i in infos} == {compression}
        contents = {i.filename: archive.read(i) for i in infos}

    parsed = spec.Pipeline.FromString(contents[PIPELINE_ENTRY])
    assert parsed == pipeline
    assert [c.name for c in parsed.features.columns] == ["x", "s"]
    assert parsed.transformations[0].replace_op.key.data_type == spec.INT32
    assert parsed.transformations[0].replace_op.value.file_name == "values/k.bin"
    for name, content in side_entries.items():
        if isinstance(content, bytes):
            assert contents[name] == content
        else:
            assert type(content).FromString(contents[name]) == content


def test_an_archive_may_lack_the_pipeline_entry_or_hold_raw_pipeline_bytes(make_archive):
    with zipfile.ZipFile(make_archive(None, {"a": b"1"})) as archive:
        assert archive.namelist() == ["a"]
    with zipfile.ZipFile(make_archive(b"\x0a\x02", entry_name="inner.pb")) as archive:
        assert archive.read("inner.pb") == b"\x0a\x02"


@pytest.mark.parametrize("type_name, member_number", [
    ("bool", 2), ("int32", 3), ("int64", 4), ("float32", 5), ("float64", 6), ("string", 7),
    ("datetime", 8), ("image", 9), ("array", 10),
])
def test_column_declarations_carry_their_type_member_on_the_wire(type_name, member_number):
    # Name "x" (field 1), then the type member as an empty embedded message.
    expected = bytes([0x0A, 0x01, 0x78, member_number << 3 | 2, 0x00])
    assert column("x", type_name).SerializeToString() == expected


def test_an_undefined_column_has_no_type_member():
    assert column("x", "undefined").SerializeToString() == b"\x0a\x01x"


def test_step_takes_an_op_message_or_its_fields():
    built = step("clip_op", ["x"], ["y"], int32_min=-5, int32_max=10)
    given = step("clip_op", ["x"], ["y"], op=spec.ClipOp(int32_min=-5, int32_max=10))
    assert built == given
    assert built.WhichOneof("Type") == "clip_op"
    assert step("identity_op").WhichOneof("Type") == "identity_op"
    with pytest.raises(ValueError):
        step("clip_op", op=spec.ClipOp(), int32_max=1)
