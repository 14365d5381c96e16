"""The schema against hand-written wire bytes: field numbers, types, oneofs and enum values."""

import struct

import pytest
from google.protobuf.message import DecodeError

from archive_writer import make_pipeline, spec, stat, step, tree


def hex_bytes(text):
    return bytes.fromhex(text.replace(" ", ""))


def f32(value):
    return struct.pack("<f", value).hex()


def f64(value):
    return struct.pack("<d", value).hex()


def read_path(message, path):
    """A field by dotted path; a number picks an element, "oneof:name" the set member's name.

    Repeated fields read as lists and maps as dicts.
    """
    for part in path.split("."):
        if part.startswith("oneof:"):
            return message.WhichOneof(part[len("oneof:"):])
        message = message[int(part)] if part.isdigit() else getattr(message, part)
    if hasattr(message, "keys"):
        return dict(message)
    if hasattr(message, "__len__") and not isinstance(message, (str, bytes)):
        return list(message)
    return message


# (label, message class, wire bytes, expected fields by path); expected None: the parse fails.
WIRE_CASES = [
    # Column declarations
    ("column_named_x_of_str_type", spec.Column, "0a 01 78 3a 00",
     {"name": "x", "oneof:Type": "str_type"}),
    ("column_int32_then_float64_ends_float64", spec.Column, "1a 00 32 00",
     {"oneof:Type": "float64_type"}),
    ("column_without_member", spec.Column, "0a 01 78", {"oneof:Type": None}),
    ("column_name_with_byte_ff_fails", spec.Column, "0a 01 ff", None),
    ("array_type_shape_packed", spec.ArrayType, "12 02 02 03", {"shape": [2, 3]}),
    ("array_type_shape_unpacked", spec.ArrayType, "10 02 10 03", {"shape": [2, 3]}),
    ("array_type_data_type_9_kept", spec.ArrayType, "08 09", {"data_type": 9}),
    # Problem description
    ("problem_unsupervised", spec.Problem, "12 00", {"oneof:detail": "unsupervised_detail"}),
    ("problem_last_member_wins", spec.Problem, "12 00 0a 00",
     {"oneof:detail": "supervised_detail", "supervised_detail.target.labels": []}),
    ("binomial_default_threshold", spec.BinomialProblemDetail, "09 00 00 00 00 00 00 e0 3f",
     {"default_threshold": 0.5}),
    ("supervised_regression_with_interval", spec.SupervisedProblemDetail,
     "0a 03 12 01 61 12 04 0a 02 0a 00",
     {"target.labels": ["a"], "oneof:problem_family": "regression_problem_detail",
      "regression_problem_detail.prediction_interval.tgc": [""]}),
    # Value arrays and references
    ("int32_array_packed", spec.Int32Array,
     "0a 0d 01 ac 02 ff ff ff ff ff ff ff ff ff 01", {"values": [1, 300, -1]}),
    ("int32_array_unpacked", spec.Int32Array,
     "08 01 08 ac 02 08 ff ff ff ff ff ff ff ff ff 01", {"values": [1, 300, -1]}),
    ("int64_array_mixed_forms", spec.Int64Array, "0a 01 05 08 06", {"values": [5, 6]}),
    ("float32_array_packed", spec.Float32Array, "0a 04 00 00 c0 3f", {"values": [1.5]}),
    ("float32_array_unpacked", spec.Float32Array, "0d 00 00 c0 3f", {"values": [1.5]}),
    ("float64_array_packed", spec.Float64Array, "0a 08" + f64(1.5), {"values": [1.5]}),
    ("float64_array_unpacked", spec.Float64Array, "09" + f64(1.5), {"values": [1.5]}),
    ("bool_array", spec.BoolArray, "0a 03 01 00 01", {"values": [True, False, True]}),
    ("str_array", spec.StrArray, "0a 01 61 0a 02 62 63", {"values": ["a", "bc"]}),
    ("str_array_invalid_utf8_fails", spec.StrArray, "0a 01 61 0a 02 c3 28", None),
    ("empty_int64_array", spec.Int64Array, "", {"values": []}),
    ("empty_str_array", spec.StrArray, "", {"values": []}),
    ("external_data", spec.ExternalData, "08 05 12 05 6b 2e 62 69 6e",
     {"data_type": spec.FLOAT64, "file_name": "k.bin"}),
    ("replace_op", spec.ReplaceOp, "0a 03 12 01 6b 12 03 12 01 76",
     {"key.file_name": "k", "value.file_name": "v"}),
    ("interval_map_op", spec.IntervalMapOp, "0a 02 08 05 12 02 08 02 12 02 08 04",
     {"breakpoint.data_type": spec.FLOAT64, "values": [
         spec.ExternalData(data_type=spec.INT32), spec.ExternalData(data_type=spec.FLOAT32)]}),
    ("map_op", spec.MapOp, "0a 03 12 01 6d 12 03 12 01 6b 1a 03 12 01 76",
     {"missing.0.file_name": "m", "key.0.file_name": "k", "value.0.file_name": "v"}),
    # Math steps
    ("exp_op_from_nothing", spec.ExpOp, "", {}),
    ("power_op", spec.PowerOp, "09" + f64(2.5), {"exp": 2.5}),
    ("clip_int32_range", spec.ClipOp, "08 fb ff ff ff ff ff ff ff ff 01 28 0a",
     {"int32_min": -5, "int32_max": 10, "oneof:min_val": "int32_min",
      "oneof:max_val": "int32_max"}),
    ("clip_float32_min_int32_max", spec.ClipOp, "1d 00 00 c0 3f 28 0a",
     {"float32_min": 1.5, "oneof:min_val": "float32_min", "oneof:max_val": "int32_max"}),
    ("clip_float64_max_alone", spec.ClipOp, "41 00 00 00 00 00 00 04 40",
     {"float64_max": 2.5, "oneof:min_val": None, "oneof:max_val": "float64_max"}),
    ("clip_last_max_member_wins", spec.ClipOp, "28 0a 41 00 00 00 00 00 00 04 40",
     {"int32_max": 0, "oneof:max_val": "float64_max"}),
    ("clip_int64_and_float32_bounds", spec.ClipOp, "10 07 3d" + f32(2.0),
     {"int64_min": 7, "float32_max": 2.0}),
    ("scale_op", spec.ScaleOp, "09 00 00 00 00 00 00 f0 3f 11 00 00 00 00 00 00 00 40",
     {"mean": 1.0, "scale": 2.0}),
    ("kmeans_op", spec.KMeansOp, "08 02 10 03 1a 05 08 04 12 01 63",
     {"type": spec.LABEL, "k": 3, "centroids.data_type": spec.FLOAT32,
      "centroids.file_name": "c"}),
    ("matrix_product_op", spec.MatrixProductOp, "0a 04 08 05 12 00",
     {"matrix_data.data_type": spec.FLOAT64}),
    ("normalize_type_7_kept", spec.NormalizeOp, "08 07", {"type": 7}),
    ("moment_order", spec.MomentOp, "08 03", {"order": 3}),
    ("moment_order_as_bytes_is_unknown", spec.MomentOp, "0a 01 03", {"order": 0}),
    # Text steps and vocabularies
    ("vocabulary_one_pair", spec.Vocabulary, "0a 05 0a 01 61 10 01", {"voc": {"a": 1}}),
    ("vocabulary_later_pair_wins", spec.Vocabulary, "0a 05 0a 01 61 10 01 0a 05 0a 01 61 10 02",
     {"voc": {"a": 2}}),
    ("vocabulary_missing_value_is_zero", spec.Vocabulary, "0a 03 0a 01 61", {"voc": {"a": 0}}),
    ("vocabulary_missing_key_is_empty", spec.Vocabulary, "0a 02 10 04", {"voc": {"": 4}}),
    ("vocabulary_last_key_in_entry_counts", spec.Vocabulary, "0a 08 0a 01 61 10 01 0a 01 62",
     {"voc": {"b": 1}}),
    ("vocabulary_negative_index", spec.Vocabulary,
     "0a 0e 0a 01 61 10 ff ff ff ff ff ff ff ff ff 01", {"voc": {"a": -1}}),
    ("count_vectorizer_op", spec.CountVectorizerOp,
     "08 01 10 01 18 01 20 02 2a 01 76 30 01 38 05 42 04 28 3f 75 29 4a 02 61 6e",
     {"binary": True, "lowercase": True, "ngram_min": 1, "ngram_max": 2,
      "vocabulary_file_name": "v", "analyzer": spec.WORD, "strip": 5,
      "token_pattern": "(?u)", "stop_words": ["an"]}),
    ("keras_tokenizer_op", spec.KerasTokenizerOp, "08 01 10 01 1a 01 21 22 01 3f 2a 01 76 30 0a",
     {"lower": True, "char_level": True, "filter": "!", "oov_token": "?",
      "vocabulary_file_name": "v", "num_words": 10}),
    ("pytorch_tokenizer_op", spec.PytorchTokenizerOp, "08 04 12 01 72 18 80 01 20 01 28 01",
     {"model_type": spec.ROBERTA, "model_name": "r", "max_seq_length": 128,
      "add_special_tokens": True, "pad_to_max_length": True}),
    # Tree-ensemble models
    ("model_empty", tree.Model, "",
     {"oneof:booster": None, "num_output_group": 0, "base_margin": 0.0, "feature_map": {}}),
    ("model_last_booster_wins", tree.Model, "22 00 2a 00", {"oneof:booster": "linear"}),
    ("model_feature_map_later_name_wins", tree.Model,
     "32 05 08 03 12 01 61 32 05 08 03 12 01 62", {"feature_map": {3: "b"}}),
    ("model_scalars", tree.Model, "0a 01 31 10 02 19" + f64(0.5) + "39" + f64(-1.0),
     {"version": "1", "num_output_group": 2, "base_margin": 0.5, "base_score": -1.0}),
    ("tree_booster_tree_info_mixed_forms", tree.TreeBooster, "12 02 00 01 10 02",
     {"tree_info": [0, 1, 2]}),
    ("node_split", tree.Node,
     "08 0a 12 15 08 01 11" + f64(0.5) + "18 03 20 01 28 02 30 02 38 02 21" + f64(4.0),
     {"id": 10, "oneof:node_type": "inode", "inode.split_feature": 1, "inode.split_value": 0.5,
      "inode.type": tree.LE, "inode.yes": 1, "inode.no": 2, "inode.missing": 2,
      "inode.missing_type": tree.INode.TREAT_ZERO_AS_NAN, "data_count": 4.0}),
    ("node_leaf_after_split_wins", tree.Node, "12 00 1a 09 09" + f64(0.25),
     {"oneof:node_type": "lnode", "lnode.value": 0.25}),
    ("tree_expected_value", tree.Tree, "0a 00 11" + f64(3.0),
     {"expected_value": 3.0, "nodes": [tree.Node()]}),
    ("linear_booster", tree.LinearBooster, "0a 0a 0a 08" + f64(2.0) + "11" + f64(0.5),
     {"weights": [tree.Weight(weight=[2.0])], "bias": [0.5]}),
    # Nested-pipeline, model, image and identity steps
    ("exec_pipe_op", spec.ExecPipeOp, "0a 01 6e", {"file_name": "n"}),
    ("xgboost_op_negative_limit", spec.XGBoostOp, "08 fe ff ff ff ff ff ff ff ff 01 12 01 6d",
     {"num_tree_limit": -2, "file_name": "m"}),
    ("lightgbm_op", spec.LightGBMOp, "08 03 12 01 6d", {"num_tree_limit": 3, "file_name": "m"}),
    ("tensorflow_op", spec.TensorFlowOp, "0a 01 67 12 01 69 12 01 6a 1a 01 6f 22 01 32",
     {"file_name": "g", "inputs": ["i", "j"], "outputs": ["o"], "tf_version": "2"}),
    ("tensorflow_op_bad_second_input_fails", spec.TensorFlowOp, "12 01 69 12 02 c3 28", None),
    ("pytorch_op_mixed_forms", spec.PytorchOp, "0a 01 74 12 01 31 1a 02 02 03 18 04 22 01 01 20 0c",
     {"file_name": "t", "pytorch_version": "1", "tensor_sizes": [2, 3, 4],
      "tensor_types": [spec.PYTORCH_TENSOR_FLOAT32, 12]}),
    ("linear_blender_weights", spec.LinearBlenderOp, "0a 08" + f64(0.5) + "09" + f64(1.5),
     {"weights": [0.5, 1.5]}),
    ("linear_blender_12_packed_bytes_fail", spec.LinearBlenderOp, "0a 0c" + "00" * 12, None),
    ("img_resize_only_width", spec.ImgResizeOp, "10 05", {"target_height": 0, "target_width": 5}),
    ("imagenet_preprocessing_mode", spec.ImageNetPreprocessingOp, "08 02",
     {"mode": spec.IMAGENET_PREPROCESSNG_TORCH}),
    # Custom transformers and FTRL
    ("custom_param_last_member_wins", spec.CustomParam, "18 05 3a 01 78",
     {"string_param": "x", "int32_param": 0, "oneof:param_type": "string_param"}),
    ("custom_param_false_bool_is_set", spec.CustomParam, "10 00",
     {"oneof:param_type": "bool_param"}),
    ("custom_param_binary_after_datetime", spec.CustomParam, "42 02 08 01 6a 02 12 00",
     {"oneof:param_type": "binary_param", "datetime_param.seconds": 0}),
    ("custom_param_datetime_merges", spec.CustomParam, "42 04 08 01 10 02 42 02 08 05",
     {"datetime_param.seconds": 5, "datetime_param.nanos": 2}),
    ("custom_param_float_lambdas", spec.CustomParam, "0a 01 6c 2d" + f32(0.5),
     {"name": "l", "float32_param": 0.5}),
    ("custom_param_float64_lambda", spec.CustomParam, "31" + f64(0.25),
     {"float64_param": 0.25, "oneof:param_type": "float64_param"}),
    ("custom_op_field_2_is_unknown", spec.CustomOp, "0a 01 74 12 00 1a 00",
     {"transformer_name": "t", "params": [spec.CustomParam()]}),
    ("ftrl_op", spec.FtrlOp,
     "08 02 10 03 18 01 21" + f64(0.1) + "29" + f64(1.0) + "31" + f64(0.5) + "39" + f64(2.0)
     + "40 07 48 0a 50 10 5a 03 12 01 7a 62 03 12 01 6e 6a 03 0a 01 00 72 02 00 01 70 02 78 08"
     + "82 01 01 61",
     {"nlabels": 2, "nfeatures": 3, "ninteractions": 1, "alpha": 0.1, "beta": 1.0,
      "lambda1": 0.5, "lambda2": 2.0, "model_type": 7, "mantissa_nbits": 10, "nbins": 16,
      "z.file_name": "z", "n.file_name": "n", "interactions": [spec.Int32Array(values=[0])],
      "data_label_ids": [0, 1, 2], "model_nrows": 8, "feature_names": ["a"]}),
    # Arithmetic, conversion, date and missing-value steps
    ("agg_op_type_7_kept", spec.AggOp, "08 07", {"type": 7}),
    ("agg_op_empty", spec.AggOp, "", {"type": spec.UNKNOWN_AGG_OP_TYPE}),
    ("as_type_op", spec.AsTypeOp, "0a 02 25 59", {"format_string": "%Y"}),
    ("const_binary_last_value_wins", spec.ConstBinaryOp, "08 04 10 02 18 01 31" + f64(2.0),
     {"type": spec.DIVIDE, "pos": spec.RIGHT, "float64_val": 2.0, "int32_val": 0,
      "oneof:const_val": "float64_val"}),
    ("const_binary_other_values", spec.ConstBinaryOp, "20 09 2d" + f32(1.5) + "38 01",
     {"bool_val": True, "oneof:const_val": "bool_val"}),
    ("binary_op_explicit_zero_epsilon_is_set", spec.BinaryOp, "08 05 19" + f64(0.0),
     {"type": spec.POW, "oneof:epsilon": "float64_eps"}),
    ("binary_op_float32_epsilon", spec.BinaryOp, "15" + f32(0.5),
     {"float32_eps": 0.5, "oneof:epsilon": "float32_eps"}),
    ("binary_op_without_epsilon", spec.BinaryOp, "08 04", {"oneof:epsilon": None}),
    ("datepart_op", spec.DatepartOp, "08 0a", {"type": spec.SECOND}),
    ("is_na_op_keeps_fields_unknown", spec.IsNaOp, "08 01", {}),
    ("fill_na_last_replacement_wins", spec.FillNaOp, "08 01 10 02 1d" + f32(0.5) + "21" + f64(1.0)
     + "30 01 2a 01 78", {"string_replacement": "x", "oneof:Replacement": "string_replacement"}),
    ("fill_na_bad_utf8_fails", spec.FillNaOp, "2a 02 c3 28", None),
    ("fill_na_bad_utf8_in_unknown_field_parses", spec.FillNaOp, "3a 02 c3 28",
     {"oneof:Replacement": None}),
    ("impute_na_op", spec.ImputeNaOp, "08 01", {"type": spec.MEAN}),
    ("new_column_last_fill_wins", spec.NewColumnOp, "08 01 10 02 1d" + f32(0.5) + "21" + f64(1.0),
     {"float64_fill_value": 1.0, "oneof:fill_value": "float64_fill_value"}),
    # Pipeline root
    ("pipeline_empty", spec.Pipeline, "", {"features.columns": [], "transformations": []}),
    ("transformation_two_members_last_wins", spec.Transformation, "3a 00 da 02 00",
     {"oneof:Type": "identity_op"}),
    ("transformation_no_member", spec.Transformation, "08 03 12 01 61 1a 01 62",
     {"group_id": 3, "inputs": ["a"], "outputs": ["b"], "oneof:Type": None}),
    ("pipeline_time_created_with_nanos", spec.Pipeline, "22 04 08 05 10 07",
     {"time_created.seconds": 5, "time_created.nanos": 7}),
    ("pipeline_format_string_later_value", spec.Pipeline,
     "5a 06 0a 01 64 12 01 31 5a 06 0a 01 64 12 01 32", {"format_string": {"d": "2"}}),
    ("pipeline_scalars", spec.Pipeline,
     "08 01 12 01 75 1a 01 65 2a 02 4e 41 50 02 6a 01 76 92 01 01 6e",
     {"ruvo_version": 1, "uuid": "u", "experiment_id": "e", "missing_values": ["NA"],
      "idl_version": 2, "vyn_version": "v", "experiment_name": "n"}),
    ("pipeline_frames", spec.Pipeline,
     "32 05 0a 03 0a 01 78 3a 00 42 00 72 05 0a 03 0a 01 74",
     {"features.columns": [spec.Column(name="x")], "interims.columns": [],
      "transformed.columns": [spec.Column(name="t")]}),
    ("pipeline_orig_matrix_and_problem", spec.Pipeline,
     "82 01 11 0a 01 72 12 0c 0a 01 66 11" + f64(0.5) + "8a 01 02 12 00",
     {"orig_matrix.0.raw_feature_name": "r", "orig_matrix.0.row.0.orig_feature_name": "f",
      "orig_matrix.0.row.0.value": 0.5, "problem.oneof:detail": "unsupervised_detail"}),
    ("pipeline_groups", spec.Pipeline, "62 05 08 01 12 01 67",
     {"transformation_groups": [spec.TransformationGroup(group_id=1, group_name="g")]}),
    # Dataset statistics
    ("statistics_percentiles_packed", stat.NumericStatistics, "4a 10" + f64(0.5) + f64(1.0),
     {"percentiles": [0.5, 1.0]}),
    ("statistics_percentiles_unpacked", stat.NumericStatistics,
     "49" + f64(0.5) + "49" + f64(1.0), {"percentiles": [0.5, 1.0]}),
    ("statistics_dataset", stat.DatasetStatistics, "0a 01 64 10 03 1a 05 0a 01 66 10 03",
     {"name": "d", "num_example": 3, "features.0.name": "f",
      "features.0.type": stat.FeatureStatistics.DATETIME}),
]


@pytest.mark.parametrize("message_class, wire, expected",
                         [pytest.param(*case[1:], id=case[0]) for case in WIRE_CASES])
def test_wire_bytes_parse_to_the_expected_fields(message_class, wire, expected):
    data = hex_bytes(wire)
    if expected is None:
        with pytest.raises(DecodeError):
            message_class.FromString(data)
        return
    message = message_class.FromString(data)
    for path, value in expected.items():
        assert read_path(message, path) == value, path


def test_unknown_fields_are_kept_and_copied():
    for message_class, wire in [(spec.ExpOp, "08 01"), (spec.IsNaOp, "08 01 12 01 61"),
                                (spec.CustomOp, "12 00"), (spec.IdentityOp, "18 07")]:
        data = hex_bytes(wire)
        copy = message_class()
        copy.CopyFrom(message_class.FromString(data))
        assert copy.SerializeToString() == data


# Member of Transformation's oneof Type to its field number.
TRANSFORMATION_MEMBERS = {
    "const_binary_op": 4, "binary_op": 5, "as_type_op": 6, "exp_op": 7, "expm1_op": 8,
    "scale_op": 9, "sigmoid_op": 10, "power_op": 11, "log_op": 12, "sqrt_op": 13,
    "softmax_op": 14, "agg_op": 15, "median_op": 16, "datepart_op": 17, "moment_op": 18,
    "normalize_op": 19, "is_na_op": 20, "fill_na_op": 21, "impute_na_op": 22, "clip_op": 23,
    "kmeans_op": 24, "matrix_product_op": 25, "count_vectorizer_op": 26, "replace_op": 27,
    "interval_map_op": 28, "map_op": 29, "exec_pipe_op": 30, "xgb_op": 31, "lgbm_op": 32,
    "new_col_op": 33, "tf_op": 34, "keras_token_op": 35, "ftrl_op": 36, "pytorch_token_op": 37,
    "pytorch_op": 38, "custom_op": 39, "linear_blender_op": 40, "img_resize_op": 41,
    "imagenet_preprocessing_op": 42, "identity_op": 43,
}


def read_varint(data, at):
    value, shift = 0, 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, at


def records(data):
    """(field number, wire type, payload) of each record; payloads of length-delimited ones."""
    at, found = 0, []
    while at < len(data):
        key, at = read_varint(data, at)
        number, wire_type = key >> 3, key & 7
        assert wire_type == 2, "only length-delimited records are expected here"
        length, at = read_varint(data, at)
        found.append((number, data[at:at + length]))
        at += length
    return found


def test_every_step_kind_has_its_case_number_on_the_wire():
    assert sorted(TRANSFORMATION_MEMBERS.values()) == list(range(4, 44))
    pipeline = make_pipeline(steps=[step(kind) for kind in TRANSFORMATION_MEMBERS])
    steps = [payload for number, payload in records(pipeline.SerializeToString()) if number == 9]
    assert [records(s)[0][0] for s in steps] == list(TRANSFORMATION_MEMBERS.values())
    reparsed = spec.Pipeline.FromString(pipeline.SerializeToString())
    assert [t.WhichOneof("Type") for t in reparsed.transformations] == list(TRANSFORMATION_MEMBERS)


def test_imagenet_modes_keep_their_spelling():
    assert dict(spec.ImageNetPreprocessingMode.items()) == {
        "UNKNOWN_IMAGENET_PREPROCESSNG_MODE": 0,
        "IMAGENET_PREPROCESSNG_TF": 1,
        "IMAGENET_PREPROCESSNG_TORCH": 2,
        "IMAGENET_PREPROCESSNG_CAFFE": 3,
    }
