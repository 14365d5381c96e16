// The image-resize step: files named in a string column, read in colour, resized into RGB float images.
#include <CImg.h>

#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "transform/transform_kinds.hpp"

namespace ruvo {

namespace {

// Interleaved blue-green-red bytes into planes red, green, blue, as CImg's own
// conversion from a matrix lays them out.
flex_image to_rgb_planes(const cv::Mat& bgr) {
  const auto width = static_cast<unsigned>(bgr.cols);
  const auto height = static_cast<unsigned>(bgr.rows);
  flex_image image(width, height, 1, 3);
  float* red = image.data(0, 0, 0, 0);
  float* green = image.data(0, 0, 0, 1);
  float* blue = image.data(0, 0, 0, 2);
  for (unsigned y = 0; y < height; ++y) {
    const unsigned char* pixel = bgr.ptr<unsigned char>(static_cast<int>(y));
    const std::size_t row = static_cast<std::size_t>(y) * width;
    for (unsigned x = 0; x < width; ++x, pixel += 3) {
      blue[row + x] = pixel[0];
      green[row + x] = pixel[1];
      red[row + x] = pixel[2];
    }
  }
  return image;
}

// A file that cannot be read or decoded leaves the matrix empty, which the
// resize refuses with the image library's error. A path with a NUL byte names
// no file (the library would open the path cut at that byte).
flex_image read_resized(const std::string& path, int target_height, int target_width) {
  cv::Mat matrix;
  if (path.find('\0') == std::string::npos) matrix = cv::imread(path, cv::IMREAD_COLOR);
  cv::resize(matrix, matrix, cv::Size(target_width, target_height), 0, 0, cv::INTER_NEAREST);
  if (matrix.type() != CV_8UC3 || matrix.cols != target_width || matrix.rows != target_height) {
    throw std::runtime_error("image " + path + " did not decode into 8-bit colour");
  }
  return to_rgb_planes(matrix);
}

TransformOp get_img_resize_func(std::size_t in, std::size_t out, int target_height, int target_width) {
  return [in, out, target_height, target_width](RuvoFrame& frame, bool, bool, bool) {
    const std::vector<std::string>& paths = frame.columns[in].get<std::string>();
    std::vector<flex_image>& images = frame.columns[out].get<flex_image>();
    for (std::size_t row = 0; row < frame.nrow; ++row) {
      const std::string& path = paths[row];
      flex_image image;
      if (path.empty()) {
        if (target_width > 0 && target_height > 0) {
          image.assign(static_cast<unsigned>(target_width), static_cast<unsigned>(target_height), 1, 3,
                       std::numeric_limits<float>::quiet_NaN());
        }
      } else {
        image = read_resized(path, target_height, target_width);
      }
      // A swap, not an assignment: assigning into an image that shares its
      // buffer would write through to the buffer's owner.
      images[row].swap(image);
    }
  };
}

}  // namespace

template <>
Transform<41>::Transform(const spec::Transformation& step, const ArchiveFiles&, const ColumnMap& column_map,
                         const std::string&, const ProducerMap&, const std::set<std::string>&, const ContribNames&,
                         const spec::Pipeline*)
    : Transformbase(41) {
  if (!has_enough_columns(step, 1, 1, *this)) return;
  const auto& input = column_map.at(step.inputs(0));
  const auto& output = column_map.at(step.outputs(0));
  const spec::ImgResizeOp& resize = step.img_resize_op();
  if (input.first != flex_type_enum::STRING || output.first != flex_type_enum::IMAGE) {
    op = unsupported_op(std::string("img_resize_op reads a string column into an image column, not ") +
                        flex_type_enum_to_string(input.first) + " into " + flex_type_enum_to_string(output.first));
    return;
  }
  if (resize.target_height() < 0 || resize.target_width() < 0) {
    op = unsupported_op("img_resize_op target size " + std::to_string(resize.target_width()) + "x" +
                        std::to_string(resize.target_height()) + " is negative");
    return;
  }
  op = get_img_resize_func(input.second, output.second, resize.target_height(), resize.target_width());
}

}  // namespace ruvo
