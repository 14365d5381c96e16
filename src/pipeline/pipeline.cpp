// Loading a pipeline entry into its column index, name lists and steps, and running it over a frame.
#include "pipeline/pipeline.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <utility>

#include "pipeline/contrib_names.hpp"
#include "pipeline/trans_gene.hpp"
#include "util/archive.hpp"
#include "util/column_type.hpp"
#include "util/logging.hpp"

namespace ruvo {

namespace {

// Why `archive_path` gave no entry `entry_name`, for the ERROR line before the load fails.
std::string missing_entry_cause(const std::string& archive_path, const std::string& entry_name, bool no_entries) {
  // The checks run from the most basic to the most specific, so the first failing one names the
  // cause: a path stat cannot reach reports stat's errno, then a directory, then a file the
  // process may not read, and only then the zip's contents.
  struct stat status;
  if (stat(archive_path.c_str(), &status) != 0)
    return "cannot read archive " + archive_path + ": " + std::strerror(errno);
  if (S_ISDIR(status.st_mode)) return "archive " + archive_path + " is a directory";
  if (access(archive_path.c_str(), R_OK) != 0)
    return "cannot read archive " + archive_path + ": " + std::strerror(errno);
  // no_entries comes from read_zip returning an empty map, so a readable file that yields no
  // entries at all is told apart from an archive that merely lacks this one name.
  if (no_entries) return "archive " + archive_path + " is not a zip archive or holds no entries";
  return "archive " + archive_path + " has no entry " + entry_name;
}

// The ERROR line for a step whose load failed on an absent name: the columns
// it names that the pipeline does not declare (a missing side entry logs itself).
void log_undeclared_columns(const spec::Transformation& step, int position, const ColumnMap& column_map) {
  // Inputs are checked before outputs, and each undeclared name gets its own line, so a step with
  // two undeclared columns logs twice; if every name is declared, nothing is logged here.
  for (const auto* names : {&step.inputs(), &step.outputs()}) {
    for (const std::string& name : *names) {
      if (column_map.count(name) != 0) continue;
      RUVO_LOG_ERROR << "step " << position << " (" << transform_kind_name(step.Type_case()) << ") names column \""
                     << name << "\", which the pipeline does not declare";
    }
  }
}

// Kinds whose op touches only the columns its step names and its unnamed_reads.
bool touches_named_columns_only(std::uint32_t kind) {
  // build_column_plan uses this as a gate: a step of any other kind stops the plan, since its op
  // might read or write columns the plan does not track.
  switch (kind) {
    case spec::Transformation::kAsTypeOp:
    case spec::Transformation::kExpOp:
    case spec::Transformation::kExpm1Op:
    case spec::Transformation::kScaleOp:
    case spec::Transformation::kSigmoidOp:
    case spec::Transformation::kLogOp:
    case spec::Transformation::kSqrtOp:
    case spec::Transformation::kSoftmaxOp:
    case spec::Transformation::kMedianOp:
    case spec::Transformation::kDatepartOp:
    case spec::Transformation::kMomentOp:
    case spec::Transformation::kNormalizeOp:
    case spec::Transformation::kIsNaOp:
    case spec::Transformation::kFillNaOp:
    case spec::Transformation::kImputeNaOp:
    case spec::Transformation::kClipOp:
    case spec::Transformation::kKmeansOp:
    case spec::Transformation::kMatrixProductOp:
    case spec::Transformation::kReplaceOp:
    case spec::Transformation::kMapOp:
    case spec::Transformation::kXgbOp:
    case spec::Transformation::kLgbmOp:
    case spec::Transformation::kLinearBlenderOp:
    case spec::Transformation::kIdentityOp: return true;
    default: return false;
  }
}

}  // namespace

RuvoPipeline::RuvoPipeline(const std::string& archive_path, const std::string& lib_dir,
                           const std::string& entry_name) {
  const ArchiveFiles files = read_zip(archive_path);
  // The load still fails with map::at below; the line says why.
  if (files.count(entry_name) == 0) RUVO_LOG_ERROR << missing_entry_cause(archive_path, entry_name, files.empty());
  // A null parent marks this as a top-level pipeline, which then keeps its own orig_matrix and
  // adds no inherited transformed names.
  init(files, lib_dir, entry_name, nullptr);
}

void RuvoPipeline::init(const ArchiveFiles& files, const std::string& lib_dir, const std::string& entry_name,
                        const spec::Pipeline* parent) {
  valid = true;
  spec::Pipeline message = util::parse_entry<spec::Pipeline>(files, entry_name);

  // An enclosing pipeline with its own rows maps contributions onto original features itself.
  orig_matrix.Clear();
  // The matrix is cleared first so that only this entry's rows, or none, remain. A nested pipeline
  // whose parent has rows keeps an empty matrix.
  if (parent == nullptr || parent->orig_matrix_size() == 0) orig_matrix.CopyFrom(message.orig_matrix());
  // release_problem moves ownership of the problem message out of the local message into the
  // member pointer; without a problem the member keeps its prior value.
  if (message.has_problem()) problem.reset(message.release_problem());

  uuid = message.uuid();
  created_time = message.time_created().seconds();
  vyn_version = message.vyn_version();
  missing_values.assign(message.missing_values().begin(), message.missing_values().end());
  format_string.clear();
  for (const auto& [key, value] : message.format_string()) format_string.emplace(key, value);

  // Features, outputs and interims share one column_map. A name repeated across them keeps a
  // single entry whose type is the last one written, yet it appears in every list that declared
  // it.
  add_columns(message.features(), feature_names);
  add_columns(message.outputs(), output_names);
  add_columns(message.interims(), interim_names);
  // Transformed names go only into transformed_names, not into column_map, so they get no column
  // index. The parent's names follow this entry's own.
  for (const spec::Column& column : message.transformed().columns()) transformed_names.push_back(column.name());
  if (parent != nullptr) {
    for (const spec::Column& column : parent->transformed().columns()) transformed_names.push_back(column.name());
  }
  // A column's index is its rank in byte-wise name order.
  std::uint64_t index = 0;
  // This renumbering must run after every add_columns and before build_transforms, because steps
  // look their columns up by these indices. Example: names "b", "A", "a" get "A"=0, "a"=1, "b"=2,
  // since 'A' (0x41) sorts before 'a' (0x61).
  for (auto& entry : column_map) entry.second.second = index++;

  // Contribution names can only be derived after the steps are built, because the steps publish
  // them.
  const ContribNames published = build_transforms(message, files, lib_dir);
  ContribNameLists lists = build_contrib_names(published, output_names, feature_names, problem.get(),
                                               orig_matrix, parent != nullptr);
  single_target = lists.single_target;
  contrib_display_names = std::move(lists.display_names);
  contrib_columns = std::move(lists.columns);
  // Both builders run last: the interval map reads column indices, and the column plan reads the
  // built transforms.
  build_interval_map(files, message);
  build_column_plan(message);
}

void RuvoPipeline::add_columns(const spec::Frame& columns, std::vector<std::string>& names) {
  for (const spec::Column& column : columns.columns()) {
    // operator[] overwrites any earlier entry of the same name. The index is left at 0 until init
    // renumbers every column.
    column_map[column.name()] = {util::flex_type_enum_from_pb_typecase(column.Type_case()), 0};
    names.push_back(column.name());
  }
}

ContribNames RuvoPipeline::build_transforms(const spec::Pipeline& message, const ArchiveFiles& files,
                                    const std::string& lib_dir) {
  // The map holds pointers into `message`, so it is only valid during this call. emplace keeps the
  // first producer of a name; later producers of the same output are only warned about.
  ProducerMap producers;
  for (const spec::Transformation& step : message.transformations()) {
    for (const std::string& output : step.outputs()) {
      if (!producers.emplace(output, &step).second) RUVO_LOG_WARN << "Output name conflict:" << output << "\n";
    }
  }
  const std::set<std::string> transformed(transformed_names.begin(), transformed_names.end());
  ContribNames published;
  // Each step's transform is appended at the same position as its step, which build_column_plan
  // relies on when it pairs transforms[i] with transformations(i).
  transforms.clear();
  transforms.reserve(message.transformations_size());
  for (int position = 0; position < message.transformations_size(); ++position) {
    const spec::Transformation& step = message.transformations(position);
    // A step that looks up an absent column is expected to throw std::out_of_range; the undeclared
    // names are logged and the same exception is rethrown, so the load still fails.
    try {
      transforms.push_back(
          trans_gene(step, files, column_map, lib_dir, producers, transformed, published, &message));
    } catch (const std::out_of_range&) {
      log_undeclared_columns(step, position, column_map);
      throw;
    }
    const Transformbase& transform = *transforms.back();
    // The flag becomes true once any step has contributions and stays true.
    has_treeshap = has_treeshap || transform.has_contrib;
    if (!transform.has_contrib) continue;
    // The first publisher of a name keeps its flags.
    for (const ContribEntry& entry : transform.contrib_entries) published.insert(entry);
  }
  return published;
}

void RuvoPipeline::build_interval_map(const ArchiveFiles& files, const spec::Pipeline& message) {
  // Without a supervised regression problem that has a prediction interval, no interval map is
  // built and apply later refuses interval requests.
  if (problem == nullptr || !problem->has_supervised_detail()) return;
  const spec::SupervisedProblemDetail& detail = problem->supervised_detail();
  if (!detail.has_regression_problem_detail() || !detail.regression_problem_detail().has_prediction_interval()) {
    return;
  }
  if (message.outputs().columns_size() == 0) {
    RUVO_LOG_WARN << "The pipeline has a prediction interval but no output column to apply it to";
    return;
  }
  // The interval is tied to the first output column only.
  interval_map = std::make_unique<IntervalMap>(files, column_map, detail.regression_problem_detail().prediction_interval(),
                                               message.outputs().columns(0).name());
}

void RuvoPipeline::build_column_plan(const spec::Pipeline& message) {
  // The plan is reset so that planned stays false on every early return; apply_lean then throws
  // instead of running with a partial plan.
  column_plan = ColumnPlan();
  // Columns without cells are left to the plain run, which reports them.
  for (const auto& [name, entry] : column_map) {
    if (!has_cells(entry.first)) return;
  }
  const std::size_t count = transforms.size();
  std::map<std::uint64_t, std::size_t> first, last;
  for (std::size_t position = 0; position < count; ++position) {
    const Transformbase& transform = *transforms[position];
    // One step of a kind outside the named-columns list stops the whole plan.
    if (!touches_named_columns_only(transform.type_case)) return;
    // The touched set starts from the step's own unnamed reads, then adds the index of every input
    // and output name.
    std::vector<std::uint64_t> touched = transform.unnamed_reads;
    const spec::Transformation& step = message.transformations(static_cast<int>(position));
    for (const auto* names : {&step.inputs(), &step.outputs()}) {
      for (const std::string& name : *names) {
        const auto found = column_map.find(name);
        if (found == column_map.end()) return;
        touched.push_back(found->second.second);
      }
    }
    // first keeps the earliest step that touches a column, and last the latest. Example: a column
    // touched by steps 0, 2 and 3 is materialised before step 0 and freed after step 3.
    for (const std::uint64_t column : touched) {
      first.emplace(column, position);
      last[column] = position;
    }
  }
  // Output names were added to column_map by add_columns, so at() finds each one.
  for (const std::string& name : output_names) column_plan.outputs.push_back(column_map.at(name).second);
  column_plan.first_use.resize(count);
  column_plan.last_use.resize(count);
  for (const auto& [column, position] : first) column_plan.first_use[position].push_back(column);
  // Output columns are left out of last_use, so they survive to the end of the run. A column no
  // step touches is in neither list and is never materialised or freed.
  const std::set<std::uint64_t> kept(column_plan.outputs.begin(), column_plan.outputs.end());
  for (const auto& [column, position] : last) {
    if (kept.count(column) == 0) column_plan.last_use[position].push_back(column);
  }
  column_plan.planned = true;
}

}  // namespace ruvo
