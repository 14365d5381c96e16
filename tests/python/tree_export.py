"""Exports trained XGBoost and LightGBM models as tree-model entries (Tree.proto `Model`).

    model = from_xgboost(booster)          # gbtree or gblinear
    model = from_lightgbm(lgb_booster)
    entry_bytes = model.SerializeToString()

Each exporter keeps the library's own semantics: split direction, missing-value
handling, leaf values and covers, per-tree expected values for the TreeSHAP bias
term and the base margin. Categorical splits and linear trees are refused.
"""

import json
import math
import struct

from archive_writer import tree as tree_pb


def _float32(value):
    return struct.unpack("f", struct.pack("f", value))[0]


def _expected_values(values, covers, children):
    """Cover-weighted mean leaf value below every node (children[n] is None on leaves)."""
    means = {}

    def mean(node):
        if node not in means:
            if children[node] is None:
                means[node] = values[node]
            else:
                yes, no = children[node]
                means[node] = (covers[yes] * mean(yes) + covers[no] * mean(no)) / covers[node]
        return means[node]

    return mean


def _feature_map(model, names):
    for index, name in enumerate(names):
        model.feature_map[index] = name


# Objectives whose base score is given as a probability or a mean, by link function.
_LOGIT_OBJECTIVES = {"binary:logistic", "reg:logistic"}
_LOG_OBJECTIVES = {"count:poisson", "reg:gamma", "reg:tweedie", "survival:cox"}


def _xgboost_base_margins(learner):
    """The base margin of every output group, in margin space."""
    scores = [float(part) for part in learner["learner_model_param"]["base_score"].strip("[]").split(",")]
    objective = learner["objective"]["name"]
    if objective in _LOGIT_OBJECTIVES:
        return [math.log(score / (1 - score)) for score in scores]
    if objective in _LOG_OBJECTIVES:
        return [math.log(score) for score in scores]
    return scores


def _xgboost_tree(tree):
    left, right = tree["left_children"], tree["right_children"]
    if any(kind != 0 for kind in tree["split_type"]):
        raise NotImplementedError("categorical splits")
    # XGBoost keeps float32 thresholds and leaf values; its JSON prints the shortest
    # decimal text, which read as a double is not the float32 value itself.
    covers = [_float32(value) for value in tree["sum_hessian"]]
    values = [_float32(value) for value in tree["split_conditions"]]  # the leaf value on leaves
    children = [None if left[n] == -1 else (left[n], right[n]) for n in range(len(left))]
    message = tree_pb.Tree()
    for n in range(len(left)):
        node = message.nodes.add(id=n, data_count=covers[n])
        if children[n] is None:
            node.lnode.value = values[n]
            continue
        node.inode.split_feature = tree["split_indices"][n]
        node.inode.split_value = values[n]
        node.inode.type = tree_pb.LT
        node.inode.yes = left[n]
        node.inode.no = right[n]
        node.inode.missing = left[n] if tree["default_left"][n] else right[n]
        node.inode.missing_type = tree_pb.INode.UNSPECIFIED
    message.expected_value = _expected_values(values, covers, children)(0)
    return message


def from_xgboost(booster):
    """The tree-model message of an xgboost.Booster (gbtree, or gblinear)."""
    learner = json.loads(booster.save_raw("json"))["learner"]
    names = learner.get("feature_names") or [
        f"f{i}" for i in range(int(learner["learner_model_param"]["num_feature"]))
    ]
    groups = max(1, int(learner["learner_model_param"]["num_class"]))
    margins = _xgboost_base_margins(learner)
    # One base margin for every group is the model's own; per-group margins are
    # folded into the first tree of each group (its leaves and expected value), which
    # every tree limit keeps.
    shared = margins[0] if len(set(margins)) == 1 else 0.0
    gradient_booster = learner["gradient_booster"]
    model = tree_pb.Model(version="xgboost", num_output_group=groups, base_margin=shared)
    _feature_map(model, names)
    if gradient_booster["name"] == "gblinear":
        weights = gradient_booster["model"]["weights"]
        features = len(names)
        for g in range(groups):
            model.linear.weights.add(weight=[weights[f * groups + g] for f in range(features)])
        model.linear.bias.extend(
            weights[features * groups + g] + (margins[g] if shared == 0.0 and len(margins) > 1 else 0.0)
            for g in range(groups)
        )
        return model
    if gradient_booster["name"] != "gbtree":
        raise NotImplementedError(gradient_booster["name"])
    trees = gradient_booster["model"]
    for tree in trees["trees"]:
        model.tree.trees.append(_xgboost_tree(tree))
    model.tree.tree_info.extend(trees["tree_info"])
    if len(set(margins)) > 1:
        for g, margin in enumerate(margins):
            first = next(i for i, group in enumerate(trees["tree_info"]) if group == g)
            folded = model.tree.trees[first]
            for node in folded.nodes:
                if node.HasField("lnode"):
                    node.lnode.value += margin
            folded.expected_value += margin
    model.base_score = shared
    return model


# LightGBM's missing_type to the split's missing type: "None" compares NaN as 0,
# "Zero" sends zeros (and NaN) to the default child, "NaN" sends NaN there.
_LIGHTGBM_MISSING = {
    "None": tree_pb.INode.TREAT_NAN_AS_ZERO,
    "Zero": tree_pb.INode.TREAT_ZERO_AS_NAN,
    "NaN": tree_pb.INode.UNSPECIFIED,
}


def _lightgbm_tree(structure):
    """Flattens LightGBM's nested tree dump, parents before children."""
    message = tree_pb.Tree()
    values, covers, children = [], [], []

    def add(node):
        position = len(message.nodes)
        entry = message.nodes.add(id=position)
        values.append(0.0)
        children.append(None)
        if "leaf_value" in node:
            entry.lnode.value = node["leaf_value"]
            entry.data_count = node.get("leaf_count", 0)
            values[position] = node["leaf_value"]
            covers.append(entry.data_count)
            return position
        if node["decision_type"] != "<=":
            raise NotImplementedError("categorical splits")
        entry.data_count = node["internal_count"]
        covers.append(entry.data_count)
        split = entry.inode
        split.split_feature = node["split_feature"]
        split.split_value = node["threshold"]
        split.type = tree_pb.LE
        split.missing_type = _LIGHTGBM_MISSING[node["missing_type"]]
        yes = add(node["left_child"])
        no = add(node["right_child"])
        split = message.nodes[position].inode
        split.yes, split.no = yes, no
        split.missing = yes if node["default_left"] else no
        children[position] = (yes, no)
        return position

    add(structure)
    message.expected_value = (
        values[0] if children[0] is None else _expected_values(values, covers, children)(0)
    )
    return message


def from_lightgbm(booster):
    """The tree-model message of a lightgbm.Booster."""
    dump = booster.dump_model()
    if any(tree.get("is_linear") for tree in dump["tree_info"]):
        raise NotImplementedError("linear trees")
    groups = dump["num_tree_per_iteration"]
    model = tree_pb.Model(version="lightgbm", num_output_group=groups)
    _feature_map(model, dump["feature_names"])
    for tree in dump["tree_info"]:
        model.tree.trees.append(_lightgbm_tree(tree["tree_structure"]))
        model.tree.tree_info.append(tree["tree_index"] % groups)
    return model
