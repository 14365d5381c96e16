// Side entries written in memory, and building a step that reads them.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "step_rig.hpp"
#include "transform/transform_kinds.hpp"

namespace ruvo::testing {

// Each value goes in through add_values, in order, and the serialised message becomes the side
// entry's bytes.
template <typename Array, typename T>
std::string array_bytes(const std::vector<T>& values) {
  Array array;
  for (const T& value : values) array.add_values(value);
  return array.SerializeAsString();
}

inline spec::ExternalData external(const std::string& name, spec::DataType type) {
  spec::ExternalData data;
  data.set_file_name(name);
  data.set_data_type(type);
  return data;
}

// Transform<N> built from `files`; the ERROR lines written go to rig.log.
template <int N>
std::unique_ptr<Transformbase> build_with(StepRig& rig, const spec::Transformation& step, const ArchiveFiles& files) {
  ::testing::internal::CaptureStderr();
  // Transform<N> is constructed directly instead of through trans_gene, with an empty producer
  // map, an empty name set and no contribution names.
  std::unique_ptr<Transformbase> transform;
  try {
    transform = std::make_unique<Transform<N>>(step, files, rig.column_map, "", ProducerMap{},
                                               std::set<std::string>{}, ContribNames{}, nullptr);
  } catch (...) {
    // The capture is also ended on the throw path, so stderr is restored and rig.log still holds
    // what was written before the throw.
    rig.log = ::testing::internal::GetCapturedStderr();
    throw;
  }
  rig.log = ::testing::internal::GetCapturedStderr();
  return transform;
}

inline spec::Transformation columns_step(const std::vector<std::string>& inputs,
                                         const std::vector<std::string>& outputs) {
  // Inputs and outputs keep the given order; no operation is set.
  spec::Transformation step;
  for (const std::string& name : inputs) step.add_inputs(name);
  for (const std::string& name : outputs) step.add_outputs(name);
  return step;
}

}  // namespace ruvo::testing
