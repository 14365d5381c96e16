// Running a loaded pipeline over a frame: the steps, the mapping of contributions
// onto original features, and the interval columns.
#include <map>
#include <stdexcept>

#include "pipeline/contrib_names.hpp"
#include "pipeline/pipeline.hpp"
#include "util/logging.hpp"

namespace ruvo {

namespace {

// A step's runtime error that a nested pipeline's run has already logged.
struct logged_step_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A runtime error of a step ends the run (not the process): logged once, then
// raised again as a plain runtime error so that callers see one kind.
void run_step(const TransformOp& op, RuvoFrame& frame, bool contribs, bool contribs_original, bool verbose) {
  // logged_step_error is caught first because it derives from std::runtime_error; an error a
  // nested run has already logged is passed through unlogged. Exceptions that are not runtime
  // errors pass through untouched.
  try {
    op(frame, contribs, contribs_original, verbose);
  } catch (const logged_step_error&) {
    throw;
  } catch (const std::runtime_error& error) {
    RUVO_LOG_ERROR << error.what();
    throw logged_step_error(error.what());
  }
}

template <typename T>
void add_weighted(const flexible_col& source, flexible_col& destination, double weight, std::uint64_t nrow) {
  const std::vector<T>& from = source.get<T>();
  std::vector<T>& to = destination.get<T>();
  // Both columns must hold at least nrow cells before any cell is written, so a short column
  // leaves the destination unchanged.
  if (from.size() < nrow || to.size() < nrow) fatal_error("contribution column shorter than the frame");
  for (std::uint64_t r = 0; r < nrow; ++r) {
    // The sum is formed in double and cast back to T. Example: from 2.0, weight 0.5, to 1.0 gives
    // 2.0.
    const double product = static_cast<double>(from[r]) * weight;
    to[r] = static_cast<T>(product + static_cast<double>(to[r]));
  }
}

std::string display_list(const std::vector<std::string>& names) {
  // Example: {"a", "b"} gives "{ a, b, }", and an empty list gives "{ }".
  std::string text = "{ ";
  for (const std::string& name : names) text += name + ", ";
  return text + "}";
}

}  // namespace

void RuvoPipeline::apply(RuvoFrame& frame, bool contribs, bool contribs_original, bool intervals,
                         bool verbose) const {
  for (const auto& transform : transforms) {
    run_step(transform->op, frame, contribs, contribs_original, verbose);
    // A step's contribution op runs right after its main op, and only when some kind of
    // contribution was asked for.
    if ((contribs || contribs_original) && transform->contrib_op) {
      run_step(transform->contrib_op, frame, contribs, contribs_original, verbose);
    }
  }
  // This check comes after every step has run, so the frame already holds the step results when
  // the argument is refused.
  if (contribs && intervals) {
    throw std::invalid_argument("Interval prediction can't be used alongside contribution prediction");
  }
  // The mapping runs after all steps because it reads the contribution columns those steps wrote.
  if (contribs_original) map_original_contribs(frame, verbose);
  if (intervals) {
    if (interval_map == nullptr) throw std::invalid_argument("The pipeline doesn't support prediction intervals");
    (*interval_map)(frame);
  }
}

void RuvoPipeline::apply_lean(RuvoFrame& frame, const std::function<void(std::uint64_t)>& materialise) const {
  // Precondition: build_column_plan succeeded at load.
  if (!column_plan.planned) throw std::logic_error("the pipeline has no column plan");
  for (std::size_t position = 0; position < transforms.size(); ++position) {
    // Each column is materialised just before the first step that uses it, and emptied right after
    // its last use. Output columns are materialised at the end, even if no step touched them.
    for (const std::uint64_t column : column_plan.first_use[position]) materialise(column);
    run_step(transforms[position]->op, frame, false, false, false);
    for (const std::uint64_t column : column_plan.last_use[position]) frame.columns[column] = flexible_col();
  }
  for (const std::uint64_t column : column_plan.outputs) materialise(column);
}

void RuvoPipeline::map_original_contribs(RuvoFrame& frame, bool verbose) const {
  std::map<std::string, ContribEntry> display_map;
  for (std::size_t i = 0; i < contrib_columns.size(); ++i) {
    // Only entries that are not original features are mapped; if two share a display name, the
    // later one wins.
    if (!contrib_columns[i].second.original_feature) display_map[contrib_display_names[i]] = contrib_columns[i];
  }
  // Target labels are gathered only when the pipeline has more than one target.
  const std::vector<std::string> labels = single_target ? std::vector<std::string>{} : target_labels(problem.get());
  // contrib_type ends as the type of the last source read and stays FLOAT32 if none was read; it
  // types the empty original-feature columns appended at the end.
  flex_type_enum contrib_type = flex_type_enum::FLOAT32;
  for (const spec::OrigMatrixSparseRow& row : orig_matrix) {
    const auto found = display_map.find(row.raw_feature_name());
    if (found == display_map.end()) {
      if (verbose) {
        RUVO_LOG_INFO << "Unable to find " << row.raw_feature_name() << " in " << display_list(contrib_display_names);
      }
      continue;
    }
    const std::string& source_name = found->second.first;
    // The tail runs from the first tab of the source name to its end, tab included, and is carried
    // onto every destination name.
    const std::string tail = source_name.substr(source_name.find('\t'));
    for (const spec::SparseValue& value : row.row()) {
      // The source is held by value, so appending the destination below cannot leave it dangling.
      const flexible_col source = static_cast<const RuvoFrame&>(frame).at(source_name);
      contrib_type = source.type;
      // Rows that name the same original feature write to the same destination column, so their
      // weighted shares add up.
      const std::string destination_name = "contrib_" + strip_target_label(value.orig_feature_name(), labels) + tail;
      // A new destination takes the source's type; an existing one of a different float type is a
      // fatal error.
      if (!frame.contains(destination_name)) frame.append(destination_name, source.type);
      flexible_col& destination = frame.at(destination_name);
      if (source.type == flex_type_enum::FLOAT32 || source.type == flex_type_enum::FLOAT64) {
        if (destination.type != source.type) {
          fatal_error("contribution column " + destination_name + " is " + flex_type_enum_to_string(destination.type) +
                   ", its source " + source_name + " is " + flex_type_enum_to_string(source.type));
        }
      }
      if (source.type == flex_type_enum::FLOAT32) {
        add_weighted<float>(source, destination, value.value(), frame.nrow);
      } else if (source.type == flex_type_enum::FLOAT64) {
        add_weighted<double>(source, destination, value.value(), frame.nrow);
      } else {
        fatal_error(std::string("Unsupported input type ") + flex_type_enum_to_string(source.type));
      }
    }
  }
  for (std::size_t i = 0; i < contrib_columns.size(); ++i) {
    // Original-feature contribution columns that no mapping produced are still appended, so the
    // frame holds every listed contribution column.
    const std::string& name = contrib_columns[i].first;
    if (contrib_columns[i].second.original_feature && !frame.contains(name)) frame.append(name, contrib_type);
  }
}

}  // namespace ruvo
