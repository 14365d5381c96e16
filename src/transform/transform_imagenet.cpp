// The ImageNet preprocessing step: the red, green and blue planes of each image normalised the TF, torch or caffe way.
#include <CImg.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "transform/transform_kinds.hpp"

namespace ruvo {

namespace {

enum class Mode { tf, torch, caffe };

// One pixel in float32 arithmetic in the order the mode defines: a division by
// the deviation, never a product with its inverse.
template <Mode M>
inline void normalise_pixel(float r, float g, float b, float& out0, float& out1, float& out2) {
  if constexpr (M == Mode::tf) {
    out0 = r / 127.5f - 1.0f;
    out1 = g / 127.5f - 1.0f;
    out2 = b / 127.5f - 1.0f;
  } else if constexpr (M == Mode::torch) {
    out0 = (r / 255.0f - 0.485f) / 0.229f;
    out1 = (g / 255.0f - 0.456f) / 0.224f;
    out2 = (b / 255.0f - 0.406f) / 0.225f;
  } else {
    // Channels 0 and 2 trade places first: blue comes first.
    out0 = b - 103.939f;
    out1 = g - 116.779f;
    out2 = r - 123.68f;
  }
}

// The input planes may be the output planes. Blocks of pixels are read into
// locals before any is written, which also lets the compiler use vector
// instructions without proving the planes apart.
template <Mode M>
void normalise_planes(const float* red, const float* green, const float* blue, float* out0, float* out1,
                      float* out2, std::size_t count) {
  constexpr std::size_t block = 16;
  std::size_t i = 0;
  for (; i + block <= count; i += block) {
    float r[block], g[block], b[block];
    for (std::size_t k = 0; k < block; ++k) {
      r[k] = red[i + k];
      g[k] = green[i + k];
      b[k] = blue[i + k];
    }
    for (std::size_t k = 0; k < block; ++k) normalise_pixel<M>(r[k], g[k], b[k], r[k], g[k], b[k]);
    for (std::size_t k = 0; k < block; ++k) {
      out0[i + k] = r[k];
      out1[i + k] = g[k];
      out2[i + k] = b[k];
    }
  }
  for (; i < count; ++i) normalise_pixel<M>(red[i], green[i], blue[i], out0[i], out1[i], out2[i]);
}

// Replaces an image cell without writing through a buffer it may share.
void replace_image(flex_image& cell, flex_image& fresh) { cell.swap(fresh); }

template <Mode M>
TransformOp get_imagenet_func(std::size_t in, std::size_t out) {
  return [in, out](RuvoFrame& frame, bool, bool, bool) {
    std::vector<flex_image>& sources = frame.columns[in].get<flex_image>();
    std::vector<flex_image>& targets = frame.columns[out].get<flex_image>();
    for (std::size_t row = 0; row < frame.nrow; ++row) {
      const flex_image& source = sources[row];
      if (source.is_empty()) {
        flex_image empty;
        replace_image(targets[row], empty);
        continue;
      }
      const unsigned width = source.width();
      const unsigned height = source.height();
      // Three planes of width x height are read: other shapes get the missing image.
      if (source.depth() != 1 || source.spectrum() < 3) {
        flex_image missing(width, height, 1, 3, std::numeric_limits<float>::quiet_NaN());
        replace_image(targets[row], missing);
        continue;
      }
      const std::size_t plane = static_cast<std::size_t>(width) * height;
      const float* values = source.data();
      if (in == out) {
        float* target = targets[row].data();
        normalise_planes<M>(values, values + plane, values + 2 * plane, target, target + plane, target + 2 * plane,
                            plane);
        continue;
      }
      // A fresh buffer: the input image stays as it was, shared buffer or not.
      flex_image result(width, height, 1, source.spectrum());
      float* target = result.data();
      normalise_planes<M>(values, values + plane, values + 2 * plane, target, target + plane, target + 2 * plane,
                          plane);
      std::copy(values + 3 * plane, values + plane * source.spectrum(), target + 3 * plane);
      replace_image(targets[row], result);
    }
  };
}

}  // namespace

template <>
Transform<42>::Transform(const spec::Transformation& step, const ArchiveFiles&, const ColumnMap& column_map,
                         const std::string&, const ProducerMap&, const std::set<std::string>&, const ContribNames&,
                         const spec::Pipeline*)
    : Transformbase(42) {
  if (!has_enough_columns(step, 1, 1, *this)) return;
  const auto& input = column_map.at(step.inputs(0));
  const auto& output = column_map.at(step.outputs(0));
  if (input.first != flex_type_enum::IMAGE || output.first != flex_type_enum::IMAGE) {
    op = unsupported_op(std::string("imagenet_preprocessing_op reads an image column into an image column, not ") +
                        flex_type_enum_to_string(input.first) + " into " + flex_type_enum_to_string(output.first));
    return;
  }
  // Any other mode leaves the step without an operation.
  switch (step.imagenet_preprocessing_op().mode()) {
    case spec::IMAGENET_PREPROCESSNG_TF: op = get_imagenet_func<Mode::tf>(input.second, output.second); break;
    case spec::IMAGENET_PREPROCESSNG_TORCH: op = get_imagenet_func<Mode::torch>(input.second, output.second); break;
    case spec::IMAGENET_PREPROCESSNG_CAFFE: op = get_imagenet_func<Mode::caffe>(input.second, output.second); break;
    default: break;
  }
}

}  // namespace ruvo
