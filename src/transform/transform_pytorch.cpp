// The torch step: groups of typed input columns through a torch model loaded by the bridge library.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pytorch/pytorch_scorer.hpp"
#include "transform/transform_kinds.hpp"
#include "util/load_library.hpp"
#include "util/logging.hpp"

namespace ruvo {

namespace {

// Schema tensor type to the bridge's code; absent values fail with "map::at".
const std::map<int, PYTORCH_TENSOR_TYPE>& tensor_type_table() {
  // A function-local static, built once on first use. Its initialisation is thread-safe under
  // C++11.
  static const std::map<int, PYTORCH_TENSOR_TYPE> table = {
      {1, PYTORCH_TENSOR_FLOAT32}, {2, PYTORCH_TENSOR_FLOAT64}, {3, PYTORCH_TENSOR_FLOAT16},
      {4, PYTORCH_TENSOR_UINT8},   {5, PYTORCH_TENSOR_INT8},    {6, PYTORCH_TENSOR_INT16},
      {7, PYTORCH_TENSOR_INT32},   {8, PYTORCH_TENSOR_INT64},   {9, PYTORCH_TENSOR_BOOL}};
  // Returned by reference. Callers use at(), so a code missing from the table throws
  // std::out_of_range.
  return table;
}

// The column type a tensor type reads; UNDEFINED for the types no column holds.
flex_type_enum column_type_of(PYTORCH_TENSOR_TYPE type) {
  // Only four tensor types have a column type. Float16, the 8- and 16-bit integers and bool yield
  // UNDEFINED, which the constructor rejects.
  switch (type) {
    case PYTORCH_TENSOR_FLOAT32: return flex_type_enum::FLOAT32;
    case PYTORCH_TENSOR_FLOAT64: return flex_type_enum::FLOAT64;
    case PYTORCH_TENSOR_INT32: return flex_type_enum::INT32;
    case PYTORCH_TENSOR_INT64: return flex_type_enum::INT64;
    default: return flex_type_enum::UNDEFINED;
  }
}

// Maps each name to its column index, the second member of the map entry. A name absent from
// column_map throws std::out_of_range.
std::vector<unsigned long> column_indices(const google::protobuf::RepeatedPtrField<std::string>& names,
                                          const ColumnMap& column_map) {
  std::vector<unsigned long> indices;
  for (const std::string& name : names) indices.push_back(column_map.at(name).second);
  return indices;
}

// Empty when every tensor's columns hold its element type and every output is float32.
std::string column_type_fault(const spec::Transformation& step, const ColumnMap& column_map,
                              const std::vector<int>& sizes, const std::vector<PYTORCH_TENSOR_TYPE>& types) {
  // position walks the step's inputs across all tensor groups in order. For example, with sizes
  // {2, 3}, tensor 0 checks inputs 0–1 and tensor 1 checks inputs 2–4.
  int position = 0;
  // Only the first mismatch found is reported. Inputs past the sum of the sizes are not checked.
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    for (int j = 0; j < sizes[i]; ++j, ++position) {
      const std::string& name = step.inputs(position);
      const flex_type_enum type = column_map.at(name).first;
      if (type != column_type_of(types[i]))
        return "torch step: input column " + name + " is " + flex_type_enum_to_string(type) + ", tensor " +
               std::to_string(i) + " takes " + flex_type_enum_to_string(column_type_of(types[i]));
    }
  }
  // Every output must be float32, whatever the tensor types are.
  for (const std::string& name : step.outputs()) {
    const flex_type_enum type = column_map.at(name).first;
    if (type != flex_type_enum::FLOAT32)
      return "torch step: output column " + name + " is " + flex_type_enum_to_string(type) + ", not float32";
  }
  // An empty result means every check passed.
  return "";
}

}  // namespace

template <>
Transform<38>::Transform(const spec::Transformation& step, const ArchiveFiles& files, const ColumnMap& column_map,
                         const std::string& lib_dir, const ProducerMap&, const std::set<std::string>&,
                         const ContribNames&, const spec::Pipeline*)
    : Transformbase(38) {
  // torch_op is used through the rest of the constructor.
  const spec::PytorchOp& torch_op = step.pytorch_op();
  const std::string library_path =
      lib_dir + "/pytorch_" + "1.9.0" + "/" + util::get_library_filename("libtorchlink_c", ".dylib");
  // files.at throws std::out_of_range when the archive has no entry of that name.
  const std::string& model = files.at(torch_op.file_name());
  // Index resolution throws for an unknown column name before any size or type check is made.
  const std::vector<unsigned long> inputs = column_indices(step.inputs(), column_map);
  const std::vector<unsigned long> outputs = column_indices(step.outputs(), column_map);

  // Sizes and types are checked before anything reads columns by them.
  if (torch_op.tensor_sizes_size() > torch_op.tensor_types_size())
    load_error("torch step: " + std::to_string(torch_op.tensor_sizes_size()) + " tensor sizes for " +
               std::to_string(torch_op.tensor_types_size()) + " tensor types");
  // Holds one slot per tensor type, all starting at 0. A type with no matching size entry
  // therefore reads zero columns. A size entry beyond the type count would have no slot, which the
  // check above reports.
  std::vector<int> sizes(static_cast<std::size_t>(torch_op.tensor_types_size()), 0);
  std::vector<PYTORCH_TENSOR_TYPE> types;
  // A long accumulator, so summing many int sizes does not overflow int.
  long total = 0;
  for (int i = 0; i < torch_op.tensor_sizes_size(); ++i) {
    if (torch_op.tensor_sizes(i) < 0)
      load_error("torch step: tensor " + std::to_string(i) + " has the negative size " +
                 std::to_string(torch_op.tensor_sizes(i)));
    sizes[static_cast<std::size_t>(i)] = torch_op.tensor_sizes(i);
    total += torch_op.tensor_sizes(i);
  }
  // The sizes may sum to fewer than the inputs, but not to more, since column_type_fault reads
  // inputs by that sum.
  if (total > step.inputs_size())
    load_error("torch step: tensor sizes sum to " + std::to_string(total) + ", past the " +
               std::to_string(step.inputs_size()) + " input columns");
  for (int i = 0; i < torch_op.tensor_types_size(); ++i) {
    // An unknown schema code throws from at() here rather than yielding a bridge code.
    const PYTORCH_TENSOR_TYPE type = tensor_type_table().at(torch_op.tensor_types(i));
    if (column_type_of(type) == flex_type_enum::UNDEFINED)
      load_error("torch step: tensor " + std::to_string(i) + " has type " + std::to_string(type) +
                 ", which no column holds");
    types.push_back(type);
  }
  // A column/tensor type mismatch becomes an op that reports it, instead of a load error.
  const std::string fault = column_type_fault(step, column_map, sizes, types);
  if (!fault.empty()) {
    op = unsupported_op(fault);
    return;
  }

  // The scorer is shared, so copies of op all use one loaded bridge and model.
  auto scorer = std::make_shared<Pytorch_Scorer>(sizes, types);
  // load_library stores the library handle in scorer->handle, which is null on failure.
  util::load_library(library_path, &scorer->handle);
  if (scorer->handle == nullptr) {
    op = failing_op("torch step: cannot load the torch bridge " + library_path);
    return;
  }
  // load_fun resolves the bridge's entry points. It is needed before load_module or score can be
  // called.
  if (!scorer->load_fun()) {
    op = failing_op("torch step: the torch bridge " + library_path + " lacks an entry point");
    return;
  }
  // The model goes through a private directory, removed with the file once the bridge has read it.
  const std::string directory = util::mk_tmp_dir();
  const std::string model_path = directory + "/pytorch.pt";
  // write_new_file returns false on failure. In that case load_module is never called.
  const bool written = util::write_new_file(model_path, model);
  const bool loaded = written && scorer->load_module(model_path);
  // The directory is removed before the result is checked, so it goes whether or not the load
  // succeeded.
  util::rm_dir(directory);
  if (!loaded) {
    // The message tells a write failure apart from a bridge that rejected the model.
    op = unsupported_op(written ? "torch step: the torch bridge cannot load the model " + torch_op.file_name()
                                : "torch step: cannot write the model file " + model_path);
    return;
  }

  // A version mismatch is only logged. The step still runs with the loaded bridge.
  if (torch_op.pytorch_version() != scorer->version()) {
    RUVO_LOG_INFO << "Torch version mismatched!";
    RUVO_LOG_INFO << "Torch " << torch_op.pytorch_version() << " expected, but " << scorer->version() << " found";
  }
  // The index vectors are copied into the op, and the scorer is shared through its pointer.
  op = [inputs, outputs, scorer](RuvoFrame& frame, bool, bool, bool) { scorer->score(frame, inputs, outputs); };
}

}  // namespace ruvo
