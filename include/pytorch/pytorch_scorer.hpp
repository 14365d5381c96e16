// The torch step's runner: the bridge library's entry points and one loaded module.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "flexible_type/ruvo_frame.hpp"

namespace ruvo {

// The bridge's element type codes; equal to the schema's TorchTensorType values.
enum PYTORCH_TENSOR_TYPE : std::int32_t {
  PYTORCH_TENSOR_FLOAT32 = 1,
  PYTORCH_TENSOR_FLOAT64 = 2,
  PYTORCH_TENSOR_FLOAT16 = 3,
  PYTORCH_TENSOR_UINT8 = 4,
  PYTORCH_TENSOR_INT8 = 5,
  PYTORCH_TENSOR_INT16 = 6,
  PYTORCH_TENSOR_INT32 = 7,
  PYTORCH_TENSOR_INT64 = 8,
  PYTORCH_TENSOR_BOOL = 9,
};

// The three numbers TORCH_VERSION returns by value.
struct TorchVersionNumbers {
  std::int32_t major;
  std::int32_t minor;
  std::int32_t patch;
};

class Pytorch_Scorer {
 public:
  using LoadModule = void* (*)(const char* path);
  using LoadTensor = void* (*)(PYTORCH_TENSOR_TYPE type, int rows, int columns, const void* data);
  using DeleteTensor = void (*)(void* tensor);
  using Scoring = int (*)(void* module, void** tensors, float* result, int rows, int outputs, int count);
  using DeleteModule = void (*)(void* module);
  using Version = TorchVersionNumbers (*)();

  // Sizes and types have been checked: as many of each, sizes >= 0, types of 1, 2, 7 or 8.
  Pytorch_Scorer(std::vector<int> tensor_sizes, std::vector<PYTORCH_TENSOR_TYPE> tensor_types);
  ~Pytorch_Scorer();
  Pytorch_Scorer(const Pytorch_Scorer&) = delete;
  Pytorch_Scorer& operator=(const Pytorch_Scorer&) = delete;

  // Looks up the six entry points; false when any is missing (its ERROR line written).
  bool load_fun();
  // The bridge's module over the model file; false when it cannot be loaded.
  bool load_module(const std::string& model_path);
  // "major.minor.patch" as the bridge reports it.
  std::string version() const;

  // One tensor of `columns` input columns from position `start`; null when the type is not served.
  void* load_tensor(RuvoFrame& frame, unsigned long start, const std::vector<unsigned long>& indices,
                    PYTORCH_TENSOR_TYPE type, int columns);
  // Runs the module over the frame's rows; std::runtime_error when the run fails.
  void score(RuvoFrame& frame, std::vector<unsigned long> indices, const std::vector<unsigned long>& outputs);

  void* handle = nullptr;

 private:
  std::vector<int> tensor_sizes;
  std::vector<PYTORCH_TENSOR_TYPE> tensor_types;
  LoadModule load_module_fun = nullptr;
  LoadTensor load_tensor_fun = nullptr;
  DeleteTensor delete_tensor_fun = nullptr;
  Scoring scoring_fun = nullptr;
  DeleteModule delete_module_fun = nullptr;
  void* module = nullptr;
  Version version_fun = nullptr;
};

}  // namespace ruvo
