// The TensorFlow step's runner: graph import, session, restore and one run per scoring call.
#include "tf/tf_scorer.hpp"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

#include "transform/transform_base.hpp"
#include "util/load_library.hpp"
#include "util/logging.hpp"

namespace ruvo {

namespace {

// This is the deallocator of the graph buffer, so the malloc'd graph bytes are freed when the
// buffer is deleted.
void free_bytes(void* data, std::size_t) { std::free(data); }
// Frees the batch handed to score when the input tensor is deleted.
void free_batch(void* data, std::size_t, void*) { std::free(data); }
// The string record's bytes belong to a StringRecord, which frees its own heap block, so the
// tensor must not free them.
void keep_data(void*, std::size_t, void*) {}

// Stores the resolved symbol in target. all_found turns false at the first missing symbol, but
// every later lookup still runs, so each pointer is assigned, possibly null.
template <typename Fn>
void look_up(void* handle, const char* name, Fn& target, bool& all_found) {
  target = reinterpret_cast<Fn>(util::get_symbol_from_library(handle, name));
  all_found = all_found && target != nullptr;
}

// The runtime's 24-byte string record, over a heap block the caller frees.
struct StringRecord {
  // For text of up to 22 bytes, byte 0 holds length*4 and the text follows; "abc" gives byte 0 =
  // 12. Longer text goes to a zeroed heap block of 48 bytes, or of (length+16)/16*16 bytes above
  // 44. Three words are stored: length*4+1, block-1 and the address. For 50 bytes the block is 64
  // and the words are 201, 63 and the address. The block always exceeds length, so a zero byte
  // follows the text.
  unsigned char bytes[24] = {};
  char* heap = nullptr;

  explicit StringRecord(const std::string& text) {
    const std::size_t length = text.size();
    if (length <= 22) {
      bytes[0] = static_cast<unsigned char>(length * 4);
      std::memcpy(bytes + 1, text.data(), length);
      return;
    }
    const std::size_t block = length <= 44 ? 48 : (length + 16) / 16 * 16;
    heap = static_cast<char*>(std::calloc(block, 1));
    if (heap == nullptr) throw std::bad_alloc();
    std::memcpy(heap, text.data(), length);
    const std::uint64_t words[3] = {static_cast<std::uint64_t>(length) * 4 + 1, block - 1,
                                    reinterpret_cast<std::uintptr_t>(heap)};
    std::memcpy(bytes, words, sizeof words);
  }
  ~StringRecord() { std::free(heap); }
  // Copying would duplicate the heap address held in bytes and free it twice.
  StringRecord(const StringRecord&) = delete;
  StringRecord& operator=(const StringRecord&) = delete;
};

}  // namespace

Tf_Scorer::Tf_Scorer(std::string input, std::string output)
    : input_name(std::move(input)), output_name(std::move(output)) {}

// The session is deleted first because its deletion reports into status. status and graph are
// released after it.
Tf_Scorer::~Tf_Scorer() {
  if (session != nullptr) {
    TF_DeleteSession(session, status);
    if (TF_GetCode(status) != 0) RUVO_LOG_ERROR << TF_Message(status);
  }
  if (status != nullptr) TF_DeleteStatus(status);
  if (graph != nullptr) TF_DeleteGraph(graph);
}

// Returns false only if the symbol is missing. A null string from the runtime becomes an empty
// version.
bool Tf_Scorer::load_version() {
  using Version = const char* (*)();
  const auto tf_version = reinterpret_cast<Version>(util::get_symbol_from_library(handle, "TF_Version"));
  if (tf_version == nullptr) return false;
  const char* text = tf_version();
  version = text != nullptr ? text : "";
  return true;
}

bool Tf_Scorer::tf_load_fun() {
  bool found = true;
  look_up(handle, "TF_NewBuffer", TF_NewBuffer, found);
  look_up(handle, "TF_NewGraph", TF_NewGraph, found);
  look_up(handle, "TF_NewStatus", TF_NewStatus, found);
  look_up(handle, "TF_NewImportGraphDefOptions", TF_NewImportGraphDefOptions, found);
  look_up(handle, "TF_GraphImportGraphDef", TF_GraphImportGraphDef, found);
  look_up(handle, "TF_DeleteImportGraphDefOptions", TF_DeleteImportGraphDefOptions, found);
  look_up(handle, "TF_DeleteBuffer", TF_DeleteBuffer, found);
  look_up(handle, "TF_GetCode", TF_GetCode, found);
  look_up(handle, "TF_Message", TF_Message, found);
  look_up(handle, "TF_NewSessionOptions", TF_NewSessionOptions, found);
  look_up(handle, "TF_NewSession", TF_NewSession, found);
  look_up(handle, "TF_DeleteSessionOptions", TF_DeleteSessionOptions, found);
  look_up(handle, "TF_GraphOperationByName", TF_GraphOperationByName, found);
  look_up(handle, "TF_SessionRun", TF_SessionRun, found);
  look_up(handle, "TF_NewTensor", TF_NewTensor, found);
  look_up(handle, "TF_DeleteTensor", TF_DeleteTensor, found);
  look_up(handle, "TF_DeleteStatus", TF_DeleteStatus, found);
  look_up(handle, "TF_DeleteGraph", TF_DeleteGraph, found);
  look_up(handle, "TF_DeleteSession", TF_DeleteSession, found);
  look_up(handle, "TF_TensorData", TF_TensorData, found);
  look_up(handle, "TF_TensorType", TF_TensorType, found);
  look_up(handle, "TF_TensorByteSize", TF_TensorByteSize, found);
  return found;
}

// Reads the shared status left by the last runtime call, so it must be called right after that
// call. An empty string means success.
std::string Tf_Scorer::failure() const { return TF_GetCode(status) == 0 ? std::string() : TF_Message(status); }

tf_c::Operation* Tf_Scorer::operation(const char* name, std::string& cause) const {
  tf_c::Operation* found = TF_GraphOperationByName(graph, name);
  if (found == nullptr) {
    cause = std::string("operation ") + name + " is not in the graph";
    RUVO_LOG_ERROR << cause;
  }
  return found;
}

// Needs tf_load_fun to have succeeded and runs once before any score. It reads graph.pb, imports
// it, opens a session and checks the named operations. It then runs init and restores from
// <directory>/model by feeding save/Const. It returns an empty string on success and a message
// otherwise.
std::string Tf_Scorer::tf_load_model(const std::string& directory) {
  std::ifstream file(directory + "/graph.pb", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // This catches a graph.pb that could not be opened or is empty.
  if (!file || bytes.empty()) {
    RUVO_LOG_ERROR << "Unable to read file.";
    return "Unable to read file. (graph.pb)";
  }
  // The graph bytes pass to the runtime's buffer, whose deallocator frees them.
  void* data = std::malloc(bytes.size());
  if (data == nullptr) throw std::bad_alloc();
  std::memcpy(data, bytes.data(), bytes.size());
  tf_c::Buffer* buffer = TF_NewBuffer();
  buffer->data = data;
  buffer->length = bytes.size();
  buffer->data_deallocator = free_bytes;

  graph = TF_NewGraph();
  // This one status object is reused by every later runtime call, including score and the
  // destructor.
  status = TF_NewStatus();
  tf_c::ImportOptions* options = TF_NewImportGraphDefOptions();
  TF_GraphImportGraphDef(graph, buffer, options, status);
  TF_DeleteImportGraphDefOptions(options);
  TF_DeleteBuffer(buffer);
  std::string cause = failure();
  if (!cause.empty()) {
    RUVO_LOG_ERROR << "unable to import graph.";
    RUVO_LOG_ERROR << cause;
    return "unable to import graph. " + cause;
  }

  tf_c::SessionOptions* session_options = TF_NewSessionOptions();
  session = TF_NewSession(graph, session_options, status);
  TF_DeleteSessionOptions(session_options);
  cause = failure();
  if (!cause.empty() || session == nullptr) {
    // Nulled so the destructor does not delete a session that failed to open.
    session = nullptr;
    RUVO_LOG_ERROR << "unable to create tensorflow session.";
    RUVO_LOG_ERROR << cause;
    return "unable to create tensorflow session. " + cause;
  }

  // Every operation the step names must be there before any runs.
  tf_c::Operation* init = operation("init", cause);
  // Each lookup runs only if the previous one succeeded, so cause names the first missing
  // operation. A null output.oper covers any miss in the chain.
  tf_c::Operation* save_const = init != nullptr ? operation("save/Const", cause) : nullptr;
  tf_c::Operation* restore_all = save_const != nullptr ? operation("save/restore_all", cause) : nullptr;
  input.oper = restore_all != nullptr ? operation(input_name.c_str(), cause) : nullptr;
  output.oper = input.oper != nullptr ? operation(output_name.c_str(), cause) : nullptr;
  if (output.oper == nullptr) return cause;

  const tf_c::Operation* init_target[] = {init};
  // Runs the operation named init as a target with no feeds and no fetches.
  TF_SessionRun(session, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, init_target, 1, nullptr, status);
  cause = failure();
  if (!cause.empty()) {
    RUVO_LOG_ERROR << "unable to init.";
    RUVO_LOG_ERROR << cause;
    return "unable to init. " + cause;
  }

  StringRecord prefix(directory + "/model");
  // Zero dimensions make the prefix tensor a scalar string.
  const std::int64_t no_dims[1] = {0};
  tf_c::Tensor* prefix_tensor =
      TF_NewTensor(tf_c::string_type, no_dims, 0, prefix.bytes, sizeof prefix.bytes, keep_data, nullptr);
  const tf_c::Output feed[] = {{save_const, 0}};
  tf_c::Tensor* const feed_values[] = {prefix_tensor};
  const tf_c::Operation* restore_target[] = {restore_all};
  TF_SessionRun(session, nullptr, feed, feed_values, 1, nullptr, nullptr, 0, restore_target, 1, nullptr, status);
  // The tensor is deleted while prefix is still alive. keep_data leaves the record's storage to
  // prefix.
  TF_DeleteTensor(prefix_tensor);
  cause = failure();
  if (!cause.empty()) {
    RUVO_LOG_ERROR << "unable to restore the model.";
    RUVO_LOG_ERROR << cause;
    return "unable to restore the model. " + cause;
  }
  return "";
}

// The byte length is 4 times the product of dims, for float32 cells. For example, dims {2,3} give
// 24 bytes, and ndims ≤ 0 gives a scalar of 4 bytes. Any failure ends in fatal_error. result
// receives count floats only when the output is float32 with exactly count values.
void Tf_Scorer::score(float* batch, float* result, long* dims, long ndims, long count) {
  std::size_t length = 4;
  std::vector<std::int64_t> extents(dims, dims + (ndims > 0 ? ndims : 0));
  for (std::int64_t extent : extents) length *= static_cast<std::size_t>(extent);
  // From here the tensor owns the batch and frees it when deleted.
  tf_c::Tensor* input_tensor = TF_NewTensor(tf_c::float_type, extents.data(), static_cast<int>(extents.size()),
                                            batch, length, free_batch, nullptr);
  if (input_tensor == nullptr) {
    std::free(batch);
    fatal_error("tensorflow step: the runtime refused the input tensor");
  }
  tf_c::Tensor* output_tensor = nullptr;
  TF_SessionRun(session, nullptr, &input, &input_tensor, 1, &output, &output_tensor, 1, nullptr, 0, nullptr, status);
  // Deleting the input tensor frees batch through free_batch, so the caller must not touch batch
  // after score.
  TF_DeleteTensor(input_tensor);
  std::string cause = failure();
  if (cause.empty() && output_tensor == nullptr) cause = "the run gave no output tensor";
  if (cause.empty() && TF_TensorType(output_tensor) != tf_c::float_type)
    cause = "output " + output_name + " is not float32";
  if (cause.empty() && TF_TensorByteSize(output_tensor) != static_cast<std::size_t>(count) * sizeof(float))
    cause = "output " + output_name + " holds " + std::to_string(TF_TensorByteSize(output_tensor) / sizeof(float)) +
            " values, not " + std::to_string(count);
  // With count 0, nothing is copied.
  if (cause.empty() && count > 0) std::memcpy(result, TF_TensorData(output_tensor), count * sizeof(float));
  if (output_tensor != nullptr) TF_DeleteTensor(output_tensor);
  if (!cause.empty()) fatal_error("tensorflow step: " + cause);
}

}  // namespace ruvo
