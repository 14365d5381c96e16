// The object behind the Python class `model`: one loaded pipeline, its frame and name lists.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "flexible_type/ruvo_frame.hpp"
#include "pipeline/pipeline.hpp"

class cppruvo {
 public:
  cppruvo(const std::string& archive_path, const std::string& lib_dir);

  bool is_valid() const { return pipeline->valid; }
  bool has_treeshap() const { return pipeline->has_treeshap; }
  std::string vyn_version() const { return pipeline->vyn_version; }
  std::string uuid() const { return pipeline->uuid; }
  std::int64_t created_time() const { return pipeline->created_time; }
  std::string ruvo_version() const;
  std::vector<std::string> missing_values() const { return pipeline->missing_values; }
  std::vector<std::string> feature_names() const { return feature_names_; }
  std::vector<std::string> feature_types() const { return feature_types_; }
  std::vector<std::string> output_names() const { return output_names_; }
  std::vector<std::string> output_types() const { return output_types_; }
  std::vector<std::string> pred_contrib_names() const { return pred_contrib_names_; }
  std::vector<std::string> transformed_names() const { return transformed_names_; }
  std::map<std::string, std::string> format_string() const { return pipeline->format_string; }

  // Scores `nrow` rows given as one Python list (or iterable) per feature.
  pybind11::list predict(const pybind11::list& data, std::size_t nrow, bool contribs, bool contribs_original,
                         bool intervals, bool verbose);

 private:
  std::vector<pybind11::object> input_columns(const pybind11::list& data, std::size_t nrow) const;
  void rebuild_frame(std::size_t nrow);
  void apply_lean(const pybind11::list& data, const std::vector<pybind11::object>& columns, std::size_t nrow);
  void fill_features(const pybind11::list& data, const std::vector<pybind11::object>& columns, std::size_t nrow);
  void choose_outputs(bool contribs, bool contribs_original, bool intervals);

  ruvo::RuvoFrame frame;
  std::shared_ptr<ruvo::RuvoPipeline> pipeline;
  std::vector<std::string> feature_names_;
  std::vector<std::string> output_names_;
  std::vector<std::string> transformed_names_;
  std::vector<std::string> feature_types_;
  std::vector<std::string> output_types_;
  std::vector<std::string> pred_contrib_names_;
  // predict rewrites the frame and name lists: one call at a time. Calls from
  // other threads wait; the thread of the running call is kept so that a value's
  // conversion calling back into this model is refused instead of deadlocking.
  std::mutex busy_;
  std::atomic<std::thread::id> predicting_thread_{};
};
