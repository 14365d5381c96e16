// The TensorFlow step: float32 columns, or one image column, through a graph the archive carries.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <CImg.h>

#include "tf/tf_scorer.hpp"
#include "transform/transform_kinds.hpp"
#include "util/load_library.hpp"
#include "util/logging.hpp"

namespace ruvo {

namespace {

// A batch the run takes over and releases with free.
float* new_batch(std::size_t count) {
  // malloc(0) may return null. Asking for one byte in that case keeps an empty frame from being
  // taken as allocation failure.
  float* batch = static_cast<float*>(std::malloc(count == 0 ? 1 : count * sizeof(float)));
  if (batch == nullptr) throw std::bad_alloc();
  return batch;
}

// The file name an archive entry gets in the model directory: empty when it is
// not written. A name that climbs out of the directory, or holds a NUL, fails the load.
std::string model_file_name(const std::string& entry, const std::string& prefix) {
  // The entry is known to start with prefix, so only the part after it is inspected. For example,
  // prefix "model" and entry "model/saved_model.pb" leave "saved_model.pb" once the slash is
  // dropped.
  std::string rest = entry.substr(prefix.size());
  if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
  // A NUL would cut the name short once it is used as a file path.
  if (rest.find('\0') != std::string::npos) load_error("tensorflow step: archive entry name holds a NUL byte");
  std::size_t start = 0;
  // Walks each '/'-separated segment, including empty ones. The last segment ends at rest.size(),
  // and start then passes it and ends the loop.
  while (start <= rest.size()) {
    const std::size_t end = std::min(rest.find('/', start), rest.size());
    // Only a segment that is exactly ".." fails. A name like "..x" passes.
    if (rest.compare(start, end - start, "..") == 0 && end - start == 2)
      load_error("tensorflow step: archive entry " + entry + " climbs out of the model directory");
    start = end + 1;
  }
  // The entry naming the prefix itself, and entries in subdirectories such as "variables/x", are
  // skipped with a warning.
  if (rest.empty() || rest.find('/') != std::string::npos) {
    RUVO_LOG_WARN << "tensorflow step: archive entry " << entry << " is not a file of the model directory; not written";
    return "";
  }
  return rest;
}

// The saved model's entries with the names they get in the model directory, checked before anything is written.
std::vector<std::pair<std::string, const std::string*>> model_files(const ArchiveFiles& files,
                                                                     const std::string& prefix) {
  // Pairs each output file name with a pointer into files. The pointers need files to outlive the
  // returned vector.
  std::vector<std::pair<std::string, const std::string*>> chosen;
  // lower_bound on the ordered map puts all entries sharing the prefix next to each other. The
  // first entry that does not share it ends the walk.
  for (auto entry = files.lower_bound(prefix); entry != files.end(); ++entry) {
    if (entry->first.compare(0, prefix.size(), prefix) != 0) break;
    // Names are checked here, before any directory is made, so a bad entry fails the load with
    // nothing written.
    std::string name = model_file_name(entry->first, prefix);
    if (!name.empty()) chosen.emplace_back(std::move(name), &entry->second);
  }
  return chosen;
}

// Scores the float32 input columns as one rows × n matrix.
TransformOp numeric_op(std::vector<std::size_t> inputs, std::vector<std::size_t> outputs,
                       std::shared_ptr<Tf_Scorer> scorer) {
  return [inputs, outputs, scorer](RuvoFrame& frame, bool, bool, bool) {
    // n is the input column count and m the output column count.
    const std::size_t rows = frame.nrow, n = inputs.size(), m = outputs.size();
    float* batch = new_batch(rows * n);
    for (std::size_t j = 0; j < n; ++j) {
      const std::vector<float>& cells = frame.columns[inputs[j]].get<float>();
      // Row-major layout. For example, with 3 inputs, row 1 column 2 goes to batch[1*3 + 2] =
      // batch[5].
      for (std::size_t r = 0; r < rows; ++r) batch[r * n + j] = cells[r];
    }
    std::vector<float> result(rows * m);
    long dims[2] = {static_cast<long>(rows), static_cast<long>(n)};
    // The dims give the batch shape {rows, n}. The last argument is the number of floats the
    // result buffer holds.
    scorer->score(batch, result.data(), dims, 2, static_cast<long>(rows * m));
    for (std::size_t c = 0; c < m; ++c) {
      std::vector<float>& cells = frame.columns[outputs[c]].get<float>();
      // The result is row-major with m values per row, so output c of row r is result[r*m + c].
      for (std::size_t r = 0; r < rows; ++r) cells[r] = result[r * m + c];
    }
  };
}

// Scores the single image column as a rows × height × width × 3 batch.
TransformOp image_op(std::size_t input, std::vector<std::size_t> outputs, std::shared_ptr<Tf_Scorer> scorer) {
  return [input, outputs, scorer](RuvoFrame& frame, bool, bool, bool) {
    const std::size_t rows = frame.nrow, m = outputs.size();
    // An empty frame returns before images[0] is read.
    if (rows == 0) return;
    const std::vector<flex_image>& images = frame.columns[input].get<flex_image>();
    // The first image fixes the batch's height and width. Larger images are cropped to it from the
    // top-left.
    const long width = images[0].width(), height = images[0].height();
    // Every image must cover the first one's height and width in three channels.
    for (std::size_t r = 0; r < rows; ++r) {
      const flex_image& image = images[r];
      if (image.is_empty() || image.width() < width || image.height() < height || image.depth() != 1 ||
          image.spectrum() < 3)
        fatal_error("tensorflow step: the image in row " + std::to_string(r) + " does not cover " +
                    std::to_string(width) + "x" + std::to_string(height) + " pixels in 3 channels");
    }
    // The widths are cast once for the index arithmetic below.
    const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
    float* batch = new_batch(rows * h * w * 3);
    for (std::size_t r = 0; r < rows; ++r) {
      const float* data = images[r].data();
      // Source pixels are read as whole planes per channel: channel c of pixel (x, y) lies at
      // c*plane + y*own_w + x. Each image's own width is used, so a larger image is cropped, not
      // skewed.
      const std::size_t own_w = images[r].width(), plane = own_w * images[r].height();
      for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x)
          for (std::size_t c = 0; c < 3; ++c) {
            const float value = data[c * plane + y * own_w + x];
            // Written channel-last. With h = 2 and w = 3, row 1, y 0, x 2, channel 1 lands at
            // ((1*2 + 0)*3 + 2)*3 + 1 = 25. NaN pixels enter the model as 0.
            batch[((r * h + y) * w + x) * 3 + c] = std::isnan(value) ? 0.0f : value;
          }
    }
    std::vector<float> result(rows * m);
    long dims[4] = {static_cast<long>(rows), height, width, 3};
    scorer->score(batch, result.data(), dims, 4, static_cast<long>(rows * m));
    for (std::size_t r = 0; r < rows; ++r) {
      // A row whose first pixel is NaN counts as missing, and all its outputs are set to NaN
      // instead of the model's values.
      const bool missing = std::isnan(images[r].data()[0]);
      for (std::size_t c = 0; c < m; ++c)
        frame.columns[outputs[c]].get<float>()[r] =
            missing ? std::numeric_limits<float>::quiet_NaN() : result[r * m + c];
    }
  };
}

}  // namespace

// Only the first named graph input and output operations reach the scorer.
template <>
Transform<34>::Transform(const spec::Transformation& step, const ArchiveFiles& files, const ColumnMap& column_map,
                         const std::string& lib_dir, const ProducerMap&, const std::set<std::string>&,
                         const ContribNames&, const spec::Pipeline*)
    : Transformbase(34) {
  const spec::TensorFlowOp& tf_op = step.tf_op();
  // The column check comes first. It returns before any graph names or column types are looked at.
  if (!has_enough_columns(step, 1, 1, *this)) return;
  if (tf_op.inputs_size() == 0 || tf_op.outputs_size() == 0) {
    op = unsupported_op("tensorflow step: no graph input or output operation named");
    return;
  }
  std::vector<std::size_t> inputs, outputs;
  // column_map.at throws std::out_of_range for an unknown column name.
  for (const std::string& name : step.inputs()) inputs.push_back(column_map.at(name).second);
  for (const std::string& name : step.outputs()) outputs.push_back(column_map.at(name).second);
  // Image mode needs exactly one input, of type IMAGE. Otherwise every input must be float32.
  const bool image = step.inputs_size() == 1 && column_map.at(step.inputs(0)).first == flex_type_enum::IMAGE;
  for (const std::string& name : step.inputs()) {
    if (!image && column_map.at(name).first != flex_type_enum::FLOAT32) {
      op = unsupported_op("tensorflow step: input column " + name + " is " +
                          flex_type_enum_to_string(column_map.at(name).first) + ", not float32");
      return;
    }
  }
  // Outputs are float32 in both modes, matching the float buffers the ops write back.
  for (const std::string& name : step.outputs()) {
    if (column_map.at(name).first != flex_type_enum::FLOAT32) {
      op = unsupported_op("tensorflow step: output column " + name + " is " +
                          flex_type_enum_to_string(column_map.at(name).first) + ", not float32");
      return;
    }
  }

  // Entry names are validated here, before the library is loaded or any directory is created.
  const auto model = model_files(files, tf_op.file_name());
  const std::string library_path = lib_dir + "/tf_" + "2.4.4" + "/" + util::get_library_filename("libtensorflow", ".so");
  auto scorer = std::make_shared<Tf_Scorer>(tf_op.inputs(0), tf_op.outputs(0));
  util::load_library(library_path, &scorer->handle);
  // load_version is called only when a handle was obtained, because the short-circuit skips it
  // otherwise.
  if (scorer->handle == nullptr || !scorer->load_version()) {
    op = failing_op("tensorflow step: cannot load the TensorFlow library " + library_path);
    return;
  }
  // A version mismatch is only logged, and loading goes on.
  if (tf_op.tf_version() != scorer->version) {
    RUVO_LOG_INFO << "Tensorflow version mismatched!";
    RUVO_LOG_INFO << "Tensorflow " << tf_op.tf_version() << " expected, but " << scorer->version << " found";
  }
  // tf_load_fun must succeed before tf_load_model is called below.
  if (!scorer->tf_load_fun()) {
    op = failing_op("tensorflow step: the TensorFlow library " + library_path + " lacks an entry point");
    return;
  }
  // Everything made here for the model goes again once it is loaded, loaded or not.
  const std::string temporary = util::mk_tmp_dir();
  // Stays empty when tf_load_model succeeds. Otherwise it holds the reason reported by the scorer.
  std::string cause;
  try {
    util::mk_dir(temporary + "/ruvo");
    const std::string directory = temporary + "/ruvo/tf_model";
    util::mk_dir(directory);
    for (const auto& [name, bytes] : model) util::write_new_file(directory + "/" + name, *bytes);
    // The model is loaded from the directory tree "<temporary>/ruvo/tf_model".
    cause = scorer->tf_load_model(directory);
  } catch (...) {
    util::rm_dir(temporary);
    throw;
  }
  // Reached only when nothing threw. It removes the tree whether or not the model loaded.
  util::rm_dir(temporary);
  if (!cause.empty()) {
    op = failing_op("tensorflow step: " + cause);
    return;
  }
  // The scorer is shared, so every copy of the op scores through one loaded graph.
  op = image ? image_op(inputs[0], outputs, scorer) : numeric_op(inputs, outputs, scorer);
}

}  // namespace ruvo
