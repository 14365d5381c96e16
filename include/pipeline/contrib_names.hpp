// Which contribution columns a caller can ask for, and the names they are shown under.
#pragma once

#include <string>
#include <vector>

#include "Pipeline.pb.h"
#include "transform/transform_base.hpp"

namespace ruvo {

struct ContribNameLists {
  bool single_target = false;
  std::vector<std::string> display_names;
  // Frame column and flags of each display name, parallel to display_names.
  std::vector<ContribEntry> columns;
};

// From the names the steps published, the outputs, features, problem labels
// and original-feature rows; `nested` pipelines make no fill-in entries.
ContribNameLists build_contrib_names(const ContribNames& published, const std::vector<std::string>& output_names,
                                     const std::vector<std::string>& feature_names, const spec::Problem* problem,
                                     const google::protobuf::RepeatedPtrField<spec::OrigMatrixSparseRow>& orig_matrix,
                                     bool nested);

// An original feature name without the first target label it ends with and the
// one character before it; a name equal to the label stays whole.
std::string strip_target_label(const std::string& name, const std::vector<std::string>& labels);

// The target labels of a supervised problem; none otherwise.
std::vector<std::string> target_labels(const spec::Problem* problem);

}  // namespace ruvo
