// Contribution display names and columns, built once when a pipeline loads.
#include "pipeline/contrib_names.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace ruvo {

namespace {

// One contribution column: records sort by group_key then feature_key, and display_name and column
// become the two parallel output lists.
struct ContribRecord {
  std::string group_key;
  std::string feature_key;
  std::string column;
  ShapleyTransform flags;
  std::string display_name;
};

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// True when name ends with a tab followed by output, e.g. "contrib_age\tp1" for "p1", but not
// "contrib_agep1".
bool ends_with_output(const std::string& name, const std::string& output) {
  return name.size() > output.size() && ends_with(name, output) && name[name.size() - output.size() - 1] == '\t';
}

// The part before the first tab ("contrib_<feature>").
std::string feature_part(const std::string& name) { return name.substr(0, name.find('\t')); }

// Removes "contrib_"; throws std::out_of_range on a shorter name.
std::string drop_prefix(const std::string& name) { return name.substr(8); }

// Matches feature keys ending in "bias".
bool is_bias(const std::string& feature_key) { return feature_key.size() >= 4 && ends_with(feature_key, "bias"); }

// Orders by group, then puts non-bias features first by name and bias features last; two bias
// records compare equivalent, so they keep their insertion order under the stable sort.
bool record_before(const ContribRecord& a, const ContribRecord& b) {
  if (a.group_key != b.group_key) return a.group_key < b.group_key;
  const bool a_bias = is_bias(a.feature_key);
  const bool b_bias = is_bias(b.feature_key);
  if (a_bias != b_bias) return b_bias;
  return !a_bias && a.feature_key < b.feature_key;
}

void add_single_target_records(const ContribNames& published, const std::vector<std::string>& outputs,
                               std::vector<ContribRecord>& records) {
  // With two outputs the lexicographically larger one is the target, e.g. {"no", "yes"} and
  // {"yes", "no"} both pick "yes"; equal names pick the last.
  const std::string& target = outputs.size() == 1 || outputs[1] >= outputs[0] ? outputs.back() : outputs[0];
  for (const auto& [name, flags] : published) {
    if (!ends_with_output(name, target)) continue;
    std::string feature = feature_part(name);
    // Original-feature records lose the "contrib_" prefix in both feature key and display name;
    // all single-target records share the empty group.
    if (flags.original_feature) feature = drop_prefix(feature);
    records.push_back({"", feature, name, flags, feature});
  }
}

// Adds one record per published name and each output it ends with. With one label per output, the
// label is the group and is appended after a dot; otherwise the text after the tab decides.
void add_multi_target_records(const ContribNames& published, const std::vector<std::string>& outputs,
                              const std::vector<std::string>& labels, std::vector<ContribRecord>& records) {
  const bool labels_usable = labels.size() == outputs.size();
  for (const auto& [name, flags] : published) {
    for (std::size_t j = 0; j < outputs.size(); ++j) {
      if (!ends_with_output(name, outputs[j])) continue;
      const std::string feature = feature_part(name);
      std::string group_key;
      std::string display_name;
      if (labels_usable) {
        group_key = labels[j];
        display_name = feature + "." + labels[j];
      } else {
        // Matched names always hold a tab, so first_tab is a real position.
        const std::size_t first_tab = name.find('\t');
        const std::size_t last_dot = name.rfind('.');
        // A dot after the tab gives a group that keeps its dot: "contrib_x\tprob.yes" gives group
        // ".yes" and display "contrib_x.yes", while "contrib_x\tp1" gives group "p1" and display
        // "contrib_x.p1".
        if (last_dot != std::string::npos && last_dot > first_tab) {
          group_key = name.substr(last_dot);
          display_name = feature + group_key;
        } else {
          group_key = name.substr(first_tab + 1);
          display_name = feature + "." + group_key;
        }
      }
      // Only the display name loses "contrib_" here; the feature key keeps it.
      if (flags.original_feature) display_name = drop_prefix(display_name);
      records.push_back({group_key, feature, name, flags, display_name});
    }
  }
}

// Maps "contrib_<feature>.<label>" to "contrib_<feature>\t<output>" for each feature and output;
// without usable labels the label is the output's text after its last dot. E.g. feature "age" with
// output "prob.yes" maps "contrib_age.yes" to "contrib_age\tprob.yes". A repeated key keeps the
// last pair.
std::map<std::string, std::string> make_fill_ins(const std::vector<std::string>& outputs,
                                                 const std::vector<std::string>& features,
                                                 const std::vector<std::string>& labels) {
  const bool labels_usable = labels.size() == outputs.size();
  std::map<std::string, std::string> fill_ins;
  for (const std::string& feature : features) {
    for (std::size_t j = 0; j < outputs.size(); ++j) {
      const std::string& output = outputs[j];
      const std::size_t last_dot = output.rfind('.');
      const std::string label =
          labels_usable ? labels[j] : last_dot == std::string::npos ? output : output.substr(last_dot + 1);
      fill_ins["contrib_" + feature + "." + label] = "contrib_" + feature + "\t" + output;
    }
  }
  return fill_ins;
}

void add_original_feature_records(const google::protobuf::RepeatedPtrField<spec::OrigMatrixSparseRow>& orig_matrix,
                                  bool single_target, const std::vector<std::string>& labels,
                                  std::map<std::string, std::string>& fill_ins,
                                  std::vector<ContribRecord>& records) {
  // The index holds copies, so `raw` stays valid while `records` grows. A repeated display name
  // keeps the last record, and records added below are not indexed, so expansion goes one level
  // deep.
  std::map<std::string, ContribRecord> display_index;
  std::set<std::pair<std::string, ShapleyTransform>> seen;
  for (const ContribRecord& record : records) {
    display_index[record.display_name] = record;
    seen.emplace(record.column, record.flags);
  }
  for (const spec::OrigMatrixSparseRow& row : orig_matrix) {
    const auto found = display_index.find(row.raw_feature_name());
    if (found == display_index.end()) continue;
    const ContribRecord& raw = found->second;
    // The tail is the raw column from its tab on, e.g. "\tp1", so each expanded column targets the
    // same output as its raw feature.
    const std::string tail = raw.column.substr(raw.column.find('\t'));
    for (const spec::SparseValue& value : row.row()) {
      const std::string feature =
          single_target ? value.orig_feature_name() : strip_target_label(value.orig_feature_name(), labels);
      std::string column = "contrib_" + feature + tail;
      // A fill-in keyed by this original feature name is dropped, since the feature now gets its
      // own record.
      fill_ins.erase(value.orig_feature_name());
      const ShapleyTransform flags{raw.flags.origin, 1};
      // The set of (column, flags) pairs skips any column already present with the same flags.
      if (seen.emplace(column, flags).second) {
        records.push_back({raw.group_key, feature, std::move(column), flags, value.orig_feature_name()});
      }
    }
  }
}

}  // namespace

// Returns the name without the first matching label and the character before it, e.g. "age.yes"
// with label "yes" gives "age"; a name equal to a label or matching none comes back unchanged.
std::string strip_target_label(const std::string& name, const std::vector<std::string>& labels) {
  for (const std::string& label : labels) {
    if (!ends_with(name, label)) continue;
    if (name == label) return name;
    return name.substr(0, name.size() - label.size() - 1);
  }
  return name;
}

// No problem or no supervised detail gives no labels, which the builders treat as unusable unless
// there are no outputs.
std::vector<std::string> target_labels(const spec::Problem* problem) {
  if (problem == nullptr || !problem->has_supervised_detail()) return {};
  const auto& labels = problem->supervised_detail().target().labels();
  return {labels.begin(), labels.end()};
}

ContribNameLists build_contrib_names(const ContribNames& published, const std::vector<std::string>& output_names,
                                     const std::vector<std::string>& feature_names, const spec::Problem* problem,
                                     const google::protobuf::RepeatedPtrField<spec::OrigMatrixSparseRow>& orig_matrix,
                                     bool nested) {
  ContribNameLists lists;
  // One or two outputs count as a single target.
  lists.single_target = output_names.size() == 1 || output_names.size() == 2;
  const std::vector<std::string> labels = target_labels(problem);
  std::vector<ContribRecord> records;
  std::map<std::string, std::string> fill_ins;
  if (lists.single_target) {
    add_single_target_records(published, output_names, records);
  } else {
    add_multi_target_records(published, output_names, labels, records);
    fill_ins = make_fill_ins(output_names, feature_names, labels);
  }
  for (const ContribRecord& record : records) {
    // Original-feature records cancel any fill-in whose key equals their display name.
    if (record.flags.original_feature) fill_ins.erase(record.display_name);
  }
  add_original_feature_records(orig_matrix, lists.single_target, labels, fill_ins, records);
  // Nested pipelines get no fill-in records.
  if (!nested) {
    for (const auto& [key, column] : fill_ins) {
      const std::size_t last_dot = key.rfind('.');
      // A fill-in key with a dot groups under the text after the dot, and its feature key is that
      // text with the dot, e.g. "contrib_age.yes" gives group "yes" and feature key ".yes".
      if (last_dot == std::string::npos) {
        records.push_back({"", key, column, {0, 1}, key});
      } else {
        records.push_back({key.substr(last_dot + 1), key.substr(last_dot), column, {0, 1}, key});
      }
    }
  }
  // Stable, so equivalent records keep their order from one load to the next.
  std::stable_sort(records.begin(), records.end(), record_before);
  // Display names and columns are filled in the same order, so index i of each list describes one
  // record.
  for (ContribRecord& record : records) {
    lists.display_names.push_back(std::move(record.display_name));
    lists.columns.emplace_back(std::move(record.column), record.flags);
  }
  return lists;
}

}  // namespace ruvo
