// The torch bridge: six C entry points over the torch C++ runtime, for the torch step.
#include <torch/script.h>
#include <torch/version.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <iostream>
#include <vector>

namespace {
constexpr std::int32_t torch_major = TORCH_VERSION_MAJOR;
constexpr std::int32_t torch_minor = TORCH_VERSION_MINOR;
constexpr std::int32_t torch_patch = TORCH_VERSION_PATCH;
}  // namespace

// The entry point shares the name of torch's version macro.
#undef TORCH_VERSION

namespace {

// The step's tensor type codes; only these four carry data here.
at::ScalarType scalar_type(int code, bool& known) {
  known = true;
  switch (code) {
    case 1: return at::kFloat;
    case 2: return at::kDouble;
    case 7: return at::kInt;
    case 8: return at::kLong;
    default: known = false; return at::kFloat;
  }
}

void report(const char* where, const std::exception& error) {
  std::cerr << "torchlink_c: " << where << ": " << error.what() << std::endl;
}

}  // namespace

extern "C" {

struct TorchVersionNumbers {
  std::int32_t major;
  std::int32_t minor;
  std::int32_t patch;
};

// A module handle, or null when the file is not a loadable TorchScript module.
void* RUVO_LOAD_PYTORCH_MODULE(const char* path) {
  if (path == nullptr) return nullptr;
  try {
    auto module = std::make_unique<torch::jit::Module>(torch::jit::load(path));
    module->eval();
    return module.release();
  } catch (const std::exception& error) {
    report("load", error);
    return nullptr;
  }
}

// A tensor holding its own copy of rows x columns row-major elements; null on a bad argument.
void* RUVO_LOAD_PYTORCH_TENSOR(int type, int rows, int columns, const void* data) {
  bool known = false;
  const at::ScalarType element = scalar_type(type, known);
  if (!known || rows < 0 || columns < 0 || (data == nullptr && rows != 0 && columns != 0)) return nullptr;
  try {
    auto tensor = torch::empty({rows, columns}, torch::TensorOptions().dtype(element));
    if (tensor.numel() != 0) std::memcpy(tensor.data_ptr(), data, tensor.nbytes());
    return new torch::Tensor(std::move(tensor));
  } catch (const std::exception& error) {
    report("tensor", error);
    return nullptr;
  }
}

void RUVO_DELETE_PYTORCH_TENSOR(void* tensor) { delete static_cast<torch::Tensor*>(tensor); }

// Runs the module's forward over the tensors and writes rows x outputs float32 values.
// 0 on success; 1 for a null argument; 2 when the run fails; 3 when the result is not a
// tensor of rows x outputs numbers.
int RUVO_PYTORCH_SCORING(void* module, void** tensors, float* result, int rows, int outputs, int count) {
  if (module == nullptr || (tensors == nullptr && count > 0) || rows < 0 || outputs < 0 || count < 0) return 1;
  std::vector<torch::jit::IValue> inputs;
  inputs.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    if (tensors[i] == nullptr) return 1;
    inputs.emplace_back(*static_cast<torch::Tensor*>(tensors[i]));
  }
  try {
    c10::InferenceMode guard;
    const torch::jit::IValue value = static_cast<torch::jit::Module*>(module)->forward(std::move(inputs));
    if (!value.isTensor()) return 3;
    const torch::Tensor out = value.toTensor().to(at::kFloat).contiguous();
    const std::int64_t expected = static_cast<std::int64_t>(rows) * outputs;
    if (out.numel() != expected) return 3;
    if (expected != 0) {
      if (result == nullptr) return 1;
      std::memcpy(result, out.data_ptr<float>(), static_cast<std::size_t>(expected) * sizeof(float));
    }
    return 0;
  } catch (const std::exception& error) {
    report("forward", error);
    return 2;
  }
}

void RUVO_DELETE_PYTORCH_MODULE(void* module) { delete static_cast<torch::jit::Module*>(module); }

TorchVersionNumbers TORCH_VERSION() { return {torch_major, torch_minor, torch_patch}; }

}  // extern "C"
