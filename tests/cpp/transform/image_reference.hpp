// Reference planes for the image-step tests from OpenCV's Python binding and numpy
// (image_reference.py), scratch folders, and bit-for-bit comparison of float images.
#pragma once

#include <gtest/gtest.h>

#include <CImg.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "flexible_type/flexible_type.hpp"

namespace ruvo::testing {

// A fresh folder under /tmp, removed with everything in it at destruction.
class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/ruvo_images_XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~ScratchDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline void write_floats(const std::string& path, const float* values, std::size_t count) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values), static_cast<std::streamsize>(count * sizeof(float)));
}

inline std::vector<float> read_floats(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

// Runs image_reference.py over `dir`/cases.txt (lines the caller wrote);
// gives the cv2 version it printed. A reference that cannot run fails the test.
inline std::string run_image_reference(const ScratchDir& dir, const std::string& cases) {
  std::ofstream(dir.file("cases.txt")) << cases;
  const std::string command =
      "python3 '" RUVO_SOURCE_DIR "/tests/cpp/transform/image_reference.py' '" + dir.path() + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return "";
  }
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << command << "\n" << output;
  return output;
}

// The planes of an image, bit for bit; any NaN matches any NaN.
inline ::testing::AssertionResult same_planes(const flex_image& image, int width, int height, int channels,
                                              const std::vector<float>& expected) {
  if (image.width() != width || image.height() != height || image.depth() != 1 ||
      image.spectrum() != channels) {
    return ::testing::AssertionFailure() << "image is " << image.width() << "x" << image.height() << "x"
                                         << image.depth() << "x" << image.spectrum() << ", expected " << width
                                         << "x" << height << "x1x" << channels;
  }
  if (expected.size() != image.size()) {
    return ::testing::AssertionFailure() << "reference holds " << expected.size() << " values, image "
                                         << image.size();
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const float actual = image.data()[i];
    const bool both_nan = actual != actual && expected[i] != expected[i];
    if (!both_nan && std::memcmp(&actual, &expected[i], sizeof actual) != 0) {
      return ::testing::AssertionFailure() << "value " << i << " (channel " << i / (static_cast<std::size_t>(width) * height)
                                           << ") is " << actual << ", expected " << expected[i];
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace ruvo::testing
