// The torch step's runner: typed row-major tensors in, the bridge's float32 result out.
#include "pytorch/pytorch_scorer.hpp"

#include <climits>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "transform/transform_base.hpp"
#include "util/load_library.hpp"
#include "util/logging.hpp"

namespace ruvo {

namespace {

template <typename Fn>
Fn symbol(void* handle, const char* name) {
  // The symbol's address is cast to the function-pointer type Fn; load_fun checks each result
  // against nullptr.
  return reinterpret_cast<Fn>(util::get_symbol_from_library(handle, name));
}

template <typename T>
void* copy_tensor(Pytorch_Scorer::LoadTensor load, PYTORCH_TENSOR_TYPE type, const RuvoFrame& frame,
                  unsigned long start, const std::vector<unsigned long>& indices, int columns) {
  // The block is row-major, rows by width: column j of the tensor is frame column indices[start +
  // j]. Example: width 2 puts row r's cells at block[2r] and block[2r + 1].
  const std::size_t rows = frame.nrow;
  const std::size_t width = static_cast<std::size_t>(columns);
  std::vector<T> block(rows * width);
  for (std::size_t j = 0; j < width; ++j) {
    // get<T> requires the frame column to hold cells of the tensor's element type.
    const std::vector<T>& cells = frame.columns[indices[start + j]].get<T>();
    for (std::size_t r = 0; r < rows; ++r) block[r * width + j] = cells[r];
  }
  return load(type, static_cast<int>(rows), columns, block.data());
}

// Deletes the tensors of one call however it ends.
struct TensorHandles {
  Pytorch_Scorer::DeleteTensor remove;
  std::vector<void*> handles;
  // The destructor frees every non-null handle, so tensors built before a fatal_error or a failed
  // call are still deleted.
  ~TensorHandles() {
    for (void* handle : handles)
      if (handle != nullptr) remove(handle);
  }
};

}  // namespace

Pytorch_Scorer::Pytorch_Scorer(std::vector<int> sizes, std::vector<PYTORCH_TENSOR_TYPE> types)
    : tensor_sizes(std::move(sizes)), tensor_types(std::move(types)) {}

Pytorch_Scorer::~Pytorch_Scorer() {
  // The module is freed only if it was loaded and the delete function was resolved.
  if (module != nullptr && delete_module_fun != nullptr) delete_module_fun(module);
}

bool Pytorch_Scorer::load_fun() {
  // handle must already refer to the loaded library. The result is true only if all six symbols
  // resolved.
  load_module_fun = symbol<LoadModule>(handle, "RUVO_LOAD_PYTORCH_MODULE");
  load_tensor_fun = symbol<LoadTensor>(handle, "RUVO_LOAD_PYTORCH_TENSOR");
  delete_tensor_fun = symbol<DeleteTensor>(handle, "RUVO_DELETE_PYTORCH_TENSOR");
  scoring_fun = symbol<Scoring>(handle, "RUVO_PYTORCH_SCORING");
  delete_module_fun = symbol<DeleteModule>(handle, "RUVO_DELETE_PYTORCH_MODULE");
  version_fun = symbol<Version>(handle, "TORCH_VERSION");
  return load_module_fun != nullptr && load_tensor_fun != nullptr && delete_tensor_fun != nullptr &&
         scoring_fun != nullptr && delete_module_fun != nullptr && version_fun != nullptr;
}

bool Pytorch_Scorer::load_module(const std::string& model_path) {
  // Call only after load_fun returned true, since this calls the resolved load function.
  module = load_module_fun(model_path.c_str());
  return module != nullptr;
}

std::string Pytorch_Scorer::version() const {
  const TorchVersionNumbers numbers = version_fun();
  // The version is rendered as "major.minor.patch".
  return std::to_string(numbers.major) + "." + std::to_string(numbers.minor) + "." + std::to_string(numbers.patch);
}

void* Pytorch_Scorer::load_tensor(RuvoFrame& frame, unsigned long start, const std::vector<unsigned long>& indices,
                                  PYTORCH_TENSOR_TYPE type, int columns) {
  // The tensor type selects the element type read from the frame; an unsupported type yields
  // nullptr, which score turns into a fatal error.
  switch (type) {
    case PYTORCH_TENSOR_FLOAT32: return copy_tensor<float>(load_tensor_fun, type, frame, start, indices, columns);
    case PYTORCH_TENSOR_FLOAT64: return copy_tensor<double>(load_tensor_fun, type, frame, start, indices, columns);
    case PYTORCH_TENSOR_INT32: return copy_tensor<int>(load_tensor_fun, type, frame, start, indices, columns);
    case PYTORCH_TENSOR_INT64: return copy_tensor<long>(load_tensor_fun, type, frame, start, indices, columns);
    default:
      RUVO_LOG_ERROR << "unsupported tensor type";
      return nullptr;
  }
}

void Pytorch_Scorer::score(RuvoFrame& frame, std::vector<unsigned long> indices,
                           const std::vector<unsigned long>& outputs) {
  const std::size_t rows = frame.nrow;
  const std::size_t width = outputs.size();
  // The bridge counts rows and values in int.
  if (rows > static_cast<std::size_t>(INT_MAX) || (width != 0 && rows > static_cast<std::size_t>(INT_MAX) / width))
    fatal_error("torch step: " + std::to_string(rows) + " rows are more than the torch bridge takes");
  TensorHandles tensors{delete_tensor_fun, {}};
  tensors.handles.reserve(tensor_sizes.size());
  // start moves by each tensor's size, so tensors take consecutive runs of indices. Example: sizes
  // {3, 2} give tensor 0 indices[0..2] and tensor 1 indices[3..4].
  unsigned long start = 0;
  for (std::size_t i = 0; i < tensor_sizes.size(); ++i) {
    void* tensor = load_tensor(frame, start, indices, tensor_types[i], tensor_sizes[i]);
    if (tensor == nullptr) fatal_error("torch step: the torch bridge could not build tensor " + std::to_string(i));
    tensors.handles.push_back(tensor);
    start += static_cast<unsigned long>(tensor_sizes[i]);
  }
  // The bridge writes a row-major rows by width float32 result into this buffer.
  std::vector<float> result(rows * width);
  const int status = scoring_fun(module, tensors.handles.data(), result.data(), static_cast<int>(rows),
                                 static_cast<int>(width), static_cast<int>(tensors.handles.size()));
  if (status != 0) {
    // Status 3 is reported as a result of the wrong shape; any other nonzero status is reported
    // with its number.
    fatal_error(status == 3 ? "torch step: the model's result is not a tensor of " + std::to_string(rows) + " x " +
                                  std::to_string(width) + " numbers"
                            : "torch step: the torch model failed to run (bridge status " + std::to_string(status) +
                                  ")");
  }
  // The result is copied column by column into the output columns, which must hold float cells.
  for (std::size_t c = 0; c < width; ++c) {
    std::vector<float>& cells = frame.columns[outputs[c]].get<float>();
    for (std::size_t r = 0; r < rows; ++r) cells[r] = result[r * width + c];
  }
}

}  // namespace ruvo
