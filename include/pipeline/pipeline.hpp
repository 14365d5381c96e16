// The loaded pipeline: column index, name lists, contribution names, its steps, and the run over a frame.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Pipeline.pb.h"
#include "flexible_type/ruvo_frame.hpp"
#include "pipeline/interval_map.hpp"
#include "transform/transform_base.hpp"

namespace ruvo {

class RuvoPipeline {
 public:
  RuvoPipeline() = default;
  // Reads the whole archive, loads `entry_name` from it and drops the archive.
  RuvoPipeline(const std::string& archive_path, const std::string& lib_dir, const std::string& entry_name);
  RuvoPipeline(const RuvoPipeline&) = delete;
  RuvoPipeline& operator=(const RuvoPipeline&) = delete;

  // `parent` is the enclosing pipeline's message for a nested load, null otherwise.
  void init(const ArchiveFiles& files, const std::string& lib_dir, const std::string& entry_name,
            const spec::Pipeline* parent);

  // Runs every step over the frame, then maps contributions onto original
  // features and adds interval columns when asked. A runtime error of a step is
  // logged and rethrown as std::runtime_error; the model stays usable.
  void apply(RuvoFrame& frame, bool contribs, bool contribs_original, bool intervals, bool verbose) const;

  // Runs every step as apply does without contributions, intervals or verbose
  // output, holding each column only while it is needed: `materialise` is
  // called with a column's index before the first step that names it and
  // before the outputs are read (it must leave a column that has storage
  // alone); a column that is not an output is released after the last step
  // naming it. Only for a pipeline with a column plan (has_column_plan).
  void apply_lean(RuvoFrame& frame, const std::function<void(std::uint64_t)>& materialise) const;
  bool has_column_plan() const { return column_plan.planned; }

  bool valid = false;
  google::protobuf::RepeatedPtrField<spec::OrigMatrixSparseRow> orig_matrix;
  std::unique_ptr<spec::Problem> problem;
  std::unique_ptr<IntervalMap> interval_map;
  bool single_target = false;
  std::string uuid;
  std::int64_t created_time = 0;
  std::vector<std::string> missing_values;
  std::vector<std::unique_ptr<Transformbase>> transforms;
  ColumnMap column_map;
  std::vector<std::string> feature_names;
  std::vector<std::string> interim_names;
  std::vector<std::string> output_names;
  std::vector<std::string> contrib_display_names;
  std::vector<ContribEntry> contrib_columns;
  std::map<std::string, std::string> format_string;
  bool has_treeshap = false;
  std::string vyn_version;
  // Per step, the columns it names for the first time and those it names for
  // the last time that are not outputs; not planned when a step may touch
  // columns it does not name or a column has no cells.
  struct ColumnPlan {
    bool planned = false;
    std::vector<std::vector<std::uint64_t>> first_use;
    std::vector<std::vector<std::uint64_t>> last_use;
    std::vector<std::uint64_t> outputs;
  };
  ColumnPlan column_plan;
  std::vector<std::string> transformed_names;

 private:
  void add_columns(const spec::Frame& columns, std::vector<std::string>& names);
  // Creates the steps in order; returns the contribution names they published.
  ContribNames build_transforms(const spec::Pipeline& message, const ArchiveFiles& files, const std::string& lib_dir);
  void build_interval_map(const ArchiveFiles& files, const spec::Pipeline& message);
  void build_column_plan(const spec::Pipeline& message);
  void map_original_contribs(RuvoFrame& frame, bool verbose) const;
};

}  // namespace ruvo
