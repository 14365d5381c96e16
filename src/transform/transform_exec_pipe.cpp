// The nested-pipeline step: a second pipeline from another entry of the archive, run
// over a frame of its own that shares its columns with the outer frame.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/pipeline.hpp"
#include "transform/transform_kinds.hpp"

namespace ruvo {

namespace {

// The LoadingEntry constructor refuses a new entry once this many are already on the stack, so at
// most 16 nested loads can be in progress at once on one thread.
constexpr std::size_t max_nesting_depth = 16;

// Entries of the nested pipelines being loaded on this thread, outermost first: a
// pipeline that includes itself, directly or through others, would load without end.
thread_local std::vector<std::string> loading_entries;

// Scoped guard over loading_entries: the constructor checks the entry and pushes it, and the
// destructor pops it. Guards live in nested scopes, so each pop removes the entry its own guard
// pushed.
class LoadingEntry {
 public:
  explicit LoadingEntry(const std::string& entry) {
    // A linear search of the stack finds cycles of any length. For example, A includes B and B
    // includes A: the stack is [A, B] when A is met again, so the load fails.
    if (std::find(loading_entries.begin(), loading_entries.end(), entry) != loading_entries.end()) {
      load_error("nested pipeline \"" + entry + "\" includes itself");
    }
    // With 16 entries already stacked, the 17th nested load is rejected.
    if (loading_entries.size() >= max_nesting_depth) {
      load_error("nested pipeline \"" + entry + "\" is nested deeper than " + std::to_string(max_nesting_depth) +
                 " levels");
    }
    // The push comes only after both checks pass. A constructor that throws runs no destructor, so
    // a rejected entry is never pushed and never popped.
    loading_entries.push_back(entry);
  }
  ~LoadingEntry() { loading_entries.pop_back(); }
  LoadingEntry(const LoadingEntry&) = delete;
  LoadingEntry& operator=(const LoadingEntry&) = delete;
};

// Reports whether any step of the pipeline other than `step` lists `name` among its inputs or
// outputs.
bool used_by_another_step(const spec::Pipeline& pipeline, const spec::Transformation& step, const std::string& name) {
  for (const spec::Transformation& other : pipeline.transformations()) {
    // The skip compares addresses, so `step` must be the element held inside `pipeline`, not a
    // copy of it.
    if (&other == &step) continue;
    const auto& inputs = other.inputs();
    const auto& outputs = other.outputs();
    if (std::find(inputs.begin(), inputs.end(), name) != inputs.end() ||
        std::find(outputs.begin(), outputs.end(), name) != outputs.end()) {
      return true;
    }
  }
  return false;
}

// Inner steps read the shared feature columns with the nested pipeline's types, and
// other outer steps read a returned column with the outer pipeline's type.
void check_column_types(const RuvoPipeline& nested, const std::string& entry, const ColumnMap& column_map,
                        const spec::Transformation& step, const spec::Pipeline* pipeline) {
  // A feature column absent from the outer map passes unchecked. Only a name both maps hold must
  // agree on type.
  for (const std::string& name : nested.feature_names) {
    const auto outer = column_map.find(name);
    // `at` throws std::out_of_range if a feature name is missing from the nested pipeline's own
    // column map.
    const flex_type_enum type = nested.column_map.at(name).first;
    if (outer != column_map.end() && outer->second.first != type) {
      load_error("nested pipeline \"" + entry + "\" reads " + name + " as " + flex_type_enum_to_string(type) +
                 ", the pipeline holds it as " + flex_type_enum_to_string(outer->second.first));
    }
  }
  // Without the outer pipeline, returned columns are not checked against other steps.
  if (pipeline == nullptr) return;
  for (const std::string& name : nested.output_names) {
    const auto outer = column_map.find(name);
    const flex_type_enum type = nested.column_map.at(name).first;
    // A returned column may change its outer type only when no other step reads or writes it,
    // because bring_back rewrites the outer type.
    if (outer != column_map.end() && outer->second.first != type && used_by_another_step(*pipeline, step, name)) {
      load_error("nested pipeline \"" + entry + "\" makes " + name + " " + flex_type_enum_to_string(type) +
                 ", another step uses it as " + flex_type_enum_to_string(outer->second.first));
    }
  }
}

// Everything the operation needs at run time. It is moved into the closure, so each run reuses the
// loaded pipeline and the precomputed layout.
struct NestedRun {
  std::shared_ptr<const RuvoPipeline> pipeline;
  std::string file_name;
  // Inner frame layout: feature columns taken from the outer frame, the others made fresh.
  std::vector<std::pair<std::string, std::uint64_t>> inputs;
  // Type and index of every inner column that no outer column feeds.
  std::vector<std::pair<flex_type_enum, std::uint64_t>> fresh;
  std::vector<std::string> outputs;
  std::vector<std::string> contrib_names;
};

// Builds a fresh inner frame on each run, with the nested pipeline's column map and the outer
// frame's row count.
RuvoFrame inner_frame(const NestedRun& run, RuvoFrame& frame) {
  RuvoFrame inner;
  inner.column_map = run.pipeline->column_map;
  inner.columns.resize(inner.column_map.size());
  inner.nrow = frame.nrow;
  for (const auto& [name, index] : run.inputs) {
    const flexible_col& outer = frame.at(name);
    flexible_col& column = inner.columns[index];
    const flex_type_enum type = inner.column_map.at(name).first;
    // The outer frame at run time may not match the load-time map, so the type is checked again. A
    // mismatch throws std::runtime_error instead of a load error.
    if (outer.type != type) {
      throw std::runtime_error("nested pipeline \"" + run.file_name + "\" reads " + name + " as " +
                               flex_type_enum_to_string(type) + ", the frame holds " +
                               flex_type_enum_to_string(outer.type));
    }
    // Only columns for which has_cells holds are checked for length. A column with fewer than nrow
    // cells throws.
    if (has_cells(outer.type) && outer.size() < frame.nrow) {
      throw std::runtime_error("nested pipeline \"" + run.file_name + "\" input " + name + " is too short");
    }
    column = outer;
  }
  for (const auto& [type, index] : run.fresh) {
    // Fresh columns take their declared type and get exactly nrow cells.
    inner.columns[index].reset(type);
    inner.columns[index].resize(frame.nrow);
  }
  return inner;
}

// The outer column `name` takes the inner column's storage and type.
void bring_back(RuvoFrame& frame, const std::string& name, const flexible_col& column) {
  // A name the outer frame lacks is appended. Otherwise the column is replaced and its column_map
  // type is updated, so that map and column agree.
  if (!frame.contains(name)) {
    frame.append(name, column);
    return;
  }
  frame.at(name) = column;
  frame.column_map.at(name).first = column.type;
}

// The returned operation runs the nested pipeline on the inner frame, then copies its outputs
// back, and its contribution columns too when either contribs flag is set.
TransformOp nested_op(NestedRun run) {
  return [run = std::move(run)](RuvoFrame& frame, bool contribs, bool contribs_original, bool verbose) {
    RuvoFrame inner = inner_frame(run, frame);
    run.pipeline->apply(inner, contribs, contribs_original, false, verbose);
    for (const std::string& name : run.outputs) {
      // Outputs the inner frame does not hold are skipped silently.
      if (inner.contains(name)) bring_back(frame, name, inner.at(name));
    }
    if (contribs || contribs_original) {
      for (const std::string& name : run.contrib_names) {
        if (inner.contains(name)) bring_back(frame, name, inner.at(name));
      }
    }
    // In verbose mode every inner column except UNDEFINED and IMAGE ones is appended, prefixed by
    // the entry name. For example, entry sub.pb and column x give sub.pb_x.
    if (!verbose) return;
    for (const auto& [name, entry] : inner.column_map) {
      const flexible_col& column = inner.columns[entry.second];
      if (column.type == flex_type_enum::UNDEFINED || column.type == flex_type_enum::IMAGE) continue;
      frame.append(run.file_name + "_" + name, column);
    }
  };
}

}  // namespace

// Loads the nested pipeline from the archive entry, checks its column types against the outer
// ones, and precomputes which inner columns come from the outer frame and which are made fresh.
template <>
Transform<30>::Transform(const spec::Transformation& step, const ArchiveFiles& files, const ColumnMap& column_map,
                         const std::string& lib_dir, const ProducerMap&, const std::set<std::string>&,
                         const ContribNames&, const spec::Pipeline* pipeline)
    : Transformbase(30) {
  NestedRun run;
  run.file_name = step.exec_pipe_op().file_name();
  auto nested = std::make_shared<RuvoPipeline>();
  {
    const LoadingEntry loading(run.file_name);
    nested->init(files, lib_dir, run.file_name, pipeline);
  }
  check_column_types(*nested, run.file_name, column_map, step, pipeline);

  // Indexed by inner column index. Feature columns are marked, and every unmarked column becomes a
  // fresh one.
  std::vector<bool> is_input(nested->column_map.size(), false);
  for (const std::string& name : nested->feature_names) {
    const std::uint64_t index = nested->column_map.at(name).second;
    run.inputs.emplace_back(name, index);
    is_input[index] = true;
  }
  for (const auto& [name, entry] : nested->column_map) {
    if (!is_input[entry.second]) run.fresh.emplace_back(entry.first, entry.second);
  }
  run.outputs = nested->output_names;
  for (const ContribEntry& entry : nested->contrib_columns) run.contrib_names.push_back(entry.first);

  // The step reports the nested pipeline's contribution columns as its own.
  has_contrib = nested->has_treeshap;
  contrib_entries = nested->contrib_columns;
  // The pipeline is moved only after its last direct use above.
  run.pipeline = std::move(nested);
  op = nested_op(std::move(run));
}

}  // namespace ruvo
