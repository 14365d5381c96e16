// The model: loading, the frame of a call, the choice of returned columns.
#include "model.hpp"

#include <google/protobuf/stubs/common.h>

#include <map>
#include <set>
#include <stdexcept>
#include <utility>

#include "conversion.hpp"
#include "pipeline/version.hpp"
#include "transform/transform_base.hpp"

namespace py = pybind11;

namespace {

std::vector<std::string> type_names(const std::vector<std::string>& names, const ruvo::ColumnMap& column_map) {
  std::vector<std::string> types;
  types.reserve(names.size());
  for (const std::string& name : names) types.push_back(ruvo::flex_type_enum_to_string(column_map.at(name).first));
  return types;
}

}  // namespace

cppruvo::cppruvo(const std::string& archive_path, const std::string& lib_dir) {
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  // The C library would stop at the NUL and open another file than the one named.
  if (archive_path.find('\0') != std::string::npos) ruvo::load_error("archive path contains a NUL character");
  if (lib_dir.find('\0') != std::string::npos) ruvo::load_error("lib_dir contains a NUL character");
  pipeline = std::make_shared<ruvo::RuvoPipeline>(archive_path, lib_dir, "ruvo/pipeline.pb");
  feature_names_ = pipeline->feature_names;
  feature_types_ = type_names(feature_names_, pipeline->column_map);
  output_names_ = pipeline->output_names;
  output_types_ = type_names(output_names_, pipeline->column_map);
  transformed_names_ = pipeline->transformed_names;
}

std::string cppruvo::ruvo_version() const { return ruvo::ruvo_version; }

py::list cppruvo::predict(const py::list& data, std::size_t nrow, bool contribs, bool contribs_original,
                          bool intervals, bool verbose) {
  // Python code run by a value's conversion may call predict again; rebuilding
  // the frame under the column being filled would write into freed cells.
  if (predicting_thread_.load() == std::this_thread::get_id())
    throw std::runtime_error("predict is already running on this model");
  std::unique_lock<std::mutex> lock(busy_, std::try_to_lock);
  if (!lock.owns_lock()) {
    // The running call may need the interpreter lock to finish.
    py::gil_scoped_release release;
    lock.lock();
  }
  predicting_thread_ = std::this_thread::get_id();
  struct Done {
    std::atomic<std::thread::id>& thread;
    ~Done() { thread = std::thread::id(); }
  } done{predicting_thread_};

  const std::vector<py::object> columns = input_columns(data, nrow);
  // A call keeps no frame of nrow rows alive once it returns or fails.
  struct Drop {
    ruvo::RuvoFrame& frame;
    ~Drop() { frame = ruvo::RuvoFrame(); }
  } drop{frame};
  if (!contribs && !contribs_original && !intervals && !verbose && pipeline->has_column_plan()) {
    apply_lean(data, columns, nrow);
  } else {
    rebuild_frame(nrow);
    fill_features(data, columns, nrow);
    pipeline->apply(frame, contribs, contribs_original, intervals, verbose);
  }
  choose_outputs(contribs, contribs_original, intervals);

  py::list result(output_names_.size());
  for (std::size_t k = 0; k < output_names_.size(); ++k) {
    PyList_SET_ITEM(result.ptr(), static_cast<Py_ssize_t>(k), ruvo::column_to_list(nrow, output_names_[k], frame));
  }
  if (verbose) {
    const std::set<std::string> returned(output_names_.begin(), output_names_.end());
    for (const auto& [name, entry] : frame.column_map) {
      if (returned.count(name) != 0 || entry.first == ruvo::flex_type_enum::UNDEFINED ||
          entry.first == ruvo::flex_type_enum::IMAGE) {
        continue;
      }
      output_names_.push_back(name);
      result.append(py::reinterpret_steal<py::object>(ruvo::column_to_list(nrow, name, frame)));
    }
  }
  return result;
}

// The frame starts without cells. Every value is checked in feature order as
// fill_features does; number columns are filled now, text columns (whose
// values run no Python code) only before the first step reading them, and
// each column is dropped after the last step naming it, so the texts of one
// column at a time are held beside the numbers.
void cppruvo::apply_lean(const py::list& data, const std::vector<py::object>& columns, std::size_t nrow) {
  frame = ruvo::RuvoFrame();
  frame.column_map = pipeline->column_map;
  frame.columns.resize(frame.column_map.size());
  frame.nrow = nrow;
  std::vector<ruvo::flex_type_enum> types(frame.column_map.size());
  for (const auto& [name, entry] : frame.column_map) types[entry.second] = entry.first;
  // Column index to (its list, its feature's name).
  std::map<std::uint64_t, std::pair<PyObject*, const std::string*>> texts;
  for (std::size_t i = 0; i < columns.size() && i < static_cast<std::size_t>(PyList_GET_SIZE(data.ptr())); ++i) {
    const auto& [type, index] = pipeline->column_map.at(feature_names_[i]);
    if (type == ruvo::flex_type_enum::STRING) {
      ruvo::check_column(columns[i].ptr(), nrow, type, feature_names_[i]);
      texts[index] = {columns[i].ptr(), &feature_names_[i]};
      continue;
    }
    ruvo::flexible_col& column = frame.columns[index];
    column.reset(type);
    column.resize(nrow);
    ruvo::fill_column(columns[i].ptr(), nrow, column, feature_names_[i]);
  }
  pipeline->apply_lean(frame, [&](std::uint64_t index) {
    ruvo::flexible_col& column = frame.columns[index];
    if (column.storage != nullptr) return;
    const auto text = texts.find(index);
    column.reset(types[index]);
    column.resize(nrow);
    if (text != texts.end()) ruvo::fill_column(text->second.first, nrow, column, *text->second.second);
  });
}

// Every input column as a list whose length is checked before any frame is built:
// a call whose columns are too short for nrow fails without first claiming nrow
// rows of every column, whatever iterable a column is.
std::vector<py::object> cppruvo::input_columns(const py::list& data, std::size_t nrow) const {
  const auto count = static_cast<std::size_t>(PyList_GET_SIZE(data.ptr()));
  if (count > feature_names_.size()) {
    throw std::invalid_argument("predict got " + std::to_string(count) + " input columns, the pipeline has " +
                                std::to_string(feature_names_.size()) +
                                " features: data holds one list per feature (a column), not one per row");
  }
  std::vector<py::object> columns;
  columns.reserve(count);
  for (std::size_t i = 0; i < count && i < static_cast<std::size_t>(PyList_GET_SIZE(data.ptr())); ++i) {
    PyObject* item = PyList_GET_ITEM(data.ptr(), static_cast<Py_ssize_t>(i));
    py::object items = py::reinterpret_borrow<py::object>(item);
    if (!PyList_Check(item)) {
      items = py::reinterpret_steal<py::object>(PySequence_List(item));
      if (!items) throw py::error_already_set();
    }
    const auto length = static_cast<std::size_t>(PyList_GET_SIZE(items.ptr()));
    if (length < nrow) {
      const std::string cause = "list index out of range: column " + std::to_string(i) + " (feature \"" +
                                feature_names_[i] + "\") holds " + std::to_string(length) + " values, nrow is " +
                                std::to_string(nrow);
      PyErr_SetString(PyExc_IndexError, cause.c_str());
      throw py::error_already_set();
    }
    columns.push_back(std::move(items));
  }
  return columns;
}

void cppruvo::rebuild_frame(std::size_t nrow) {
  ruvo::RuvoFrame fresh;
  fresh.column_map = pipeline->column_map;
  fresh.columns.resize(fresh.column_map.size());
  for (const auto& [name, entry] : fresh.column_map) {
    ruvo::flexible_col& column = fresh.columns[entry.second];
    column.reset(entry.first);
    column.resize(nrow);
  }
  fresh.nrow = nrow;
  frame = std::move(fresh);
}

void cppruvo::fill_features(const py::list& data, const std::vector<py::object>& columns, std::size_t nrow) {
  // A value's conversion may empty `data` itself: the columns after it are not read.
  for (std::size_t i = 0; i < columns.size() && i < static_cast<std::size_t>(PyList_GET_SIZE(data.ptr())); ++i) {
    const std::uint64_t index = pipeline->column_map.at(feature_names_[i]).second;
    ruvo::fill_column(columns[i].ptr(), nrow, frame.columns[index], feature_names_[i]);
  }
}

void cppruvo::choose_outputs(bool contribs, bool contribs_original, bool intervals) {
  output_names_ = pipeline->output_names;
  if (contribs) {
    output_names_.clear();
    pred_contrib_names_.clear();
    for (std::size_t i = 0; i < pipeline->contrib_columns.size(); ++i) {
      const auto& [column, flags] = pipeline->contrib_columns[i];
      if (static_cast<bool>(flags.original_feature) != contribs_original) continue;
      output_names_.push_back(column);
      pred_contrib_names_.push_back(pipeline->contrib_display_names[i]);
    }
  }
  if (intervals && output_names_.size() == 1) {
    const std::string name = output_names_[0];
    output_names_.push_back(name + ".lower");
    output_names_.push_back(name + ".upper");
    output_types_.assign(3, ruvo::flex_type_enum_to_string(pipeline->column_map.at(name).first));
  }
}
