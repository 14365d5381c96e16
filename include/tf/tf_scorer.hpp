// The TensorFlow step's runner: the C library's entry points, one imported graph and its session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ruvo {

// The C library's types as the step passes them; handles stay opaque.
namespace tf_c {
struct Graph;
struct Status;
struct Session;
struct SessionOptions;
struct ImportOptions;
struct Operation;
struct Tensor;
struct Buffer {
  const void* data;
  std::size_t length;
  void (*data_deallocator)(void* data, std::size_t length);
};
struct Output {
  Operation* oper;
  int index;
};
constexpr int float_type = 1;
constexpr int string_type = 7;
}  // namespace tf_c

class Tf_Scorer {
 public:
  Tf_Scorer(std::string input_name, std::string output_name);
  ~Tf_Scorer();
  Tf_Scorer(const Tf_Scorer&) = delete;
  Tf_Scorer& operator=(const Tf_Scorer&) = delete;

  // Looks up TF_Version and keeps its text; false when it is missing.
  bool load_version();
  // Looks up the entry points; false when any is missing (its ERROR line written).
  bool tf_load_fun();
  // Imports D/graph.pb, opens the session, runs "init" and restores D/model.
  // Empty on success, else the cause (its ERROR lines written).
  std::string tf_load_model(const std::string& directory);
  // One run over `input` (ownership passes to the run, which frees it): `count`
  // floats into `output`. std::runtime_error when the run fails or its result is
  // not `count` float32 values.
  void score(float* input, float* output, long* dims, long ndims, long count);

  void* handle = nullptr;
  std::string version;

 private:
  using NewBuffer = tf_c::Buffer* (*)();
  using NewGraph = tf_c::Graph* (*)();
  using NewStatus = tf_c::Status* (*)();
  using NewImportOptions = tf_c::ImportOptions* (*)();
  using ImportGraphDef = void (*)(tf_c::Graph*, const tf_c::Buffer*, const tf_c::ImportOptions*, tf_c::Status*);
  using DeleteImportOptions = void (*)(tf_c::ImportOptions*);
  using DeleteBuffer = void (*)(tf_c::Buffer*);
  using GetCode = int (*)(const tf_c::Status*);
  using Message = const char* (*)(const tf_c::Status*);
  using NewSessionOptions = tf_c::SessionOptions* (*)();
  using NewSession = tf_c::Session* (*)(tf_c::Graph*, const tf_c::SessionOptions*, tf_c::Status*);
  using DeleteSessionOptions = void (*)(tf_c::SessionOptions*);
  using OperationByName = tf_c::Operation* (*)(tf_c::Graph*, const char*);
  using SessionRun = void (*)(tf_c::Session*, const tf_c::Buffer*, const tf_c::Output*, tf_c::Tensor* const*, int,
                              const tf_c::Output*, tf_c::Tensor**, int, const tf_c::Operation* const*, int,
                              tf_c::Buffer*, tf_c::Status*);
  using NewTensor = tf_c::Tensor* (*)(int, const std::int64_t*, int, void*, std::size_t,
                                      void (*)(void*, std::size_t, void*), void*);
  using DeleteTensor = void (*)(tf_c::Tensor*);
  using DeleteSession = void (*)(tf_c::Session*, tf_c::Status*);
  using DeleteStatus = void (*)(tf_c::Status*);
  using TensorData = void* (*)(const tf_c::Tensor*);
  using DeleteGraph = void (*)(tf_c::Graph*);
  using TensorType = int (*)(const tf_c::Tensor*);
  using TensorByteSize = std::size_t (*)(const tf_c::Tensor*);

  // Empty when the last call succeeded, else the status message.
  std::string failure() const;
  tf_c::Operation* operation(const char* name, std::string& cause) const;

  std::string input_name;
  std::string output_name;
  NewBuffer TF_NewBuffer = nullptr;
  NewGraph TF_NewGraph = nullptr;
  NewStatus TF_NewStatus = nullptr;
  NewImportOptions TF_NewImportGraphDefOptions = nullptr;
  ImportGraphDef TF_GraphImportGraphDef = nullptr;
  DeleteImportOptions TF_DeleteImportGraphDefOptions = nullptr;
  DeleteBuffer TF_DeleteBuffer = nullptr;
  GetCode TF_GetCode = nullptr;
  Message TF_Message = nullptr;
  NewSessionOptions TF_NewSessionOptions = nullptr;
  NewSession TF_NewSession = nullptr;
  DeleteSessionOptions TF_DeleteSessionOptions = nullptr;
  OperationByName TF_GraphOperationByName = nullptr;
  SessionRun TF_SessionRun = nullptr;
  NewTensor TF_NewTensor = nullptr;
  DeleteTensor TF_DeleteTensor = nullptr;
  DeleteSession TF_DeleteSession = nullptr;
  DeleteStatus TF_DeleteStatus = nullptr;
  TensorData TF_TensorData = nullptr;
  DeleteGraph TF_DeleteGraph = nullptr;
  // Two more, so a result is checked before it is copied.
  TensorType TF_TensorType = nullptr;
  TensorByteSize TF_TensorByteSize = nullptr;
  tf_c::Session* session = nullptr;
  tf_c::Graph* graph = nullptr;
  tf_c::Status* status = nullptr;
  tf_c::Output input{nullptr, 0};
  tf_c::Output output{nullptr, 0};
};

}  // namespace ruvo
