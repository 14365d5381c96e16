// The image-resize step: files read in colour and resized by nearest neighbour, bit for bit
// against OpenCV's Python binding; empty paths, unreadable files and refused configurations.
#include <gtest/gtest.h>

#include <CImg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "image_reference.hpp"
#include "step_rig.hpp"

namespace ruvo {
namespace {

using namespace testing;

// Builds a step that reads a path column into an image column with the given target size. Zero and
// negative sizes are passed through as given, so refusals can be tested at build and run.
spec::Transformation resize_step(const std::string& input, const std::string& output, int width, int height) {
  spec::Transformation step = one_to_one(input, output);
  step.mutable_img_resize_op()->set_target_width(width);
  step.mutable_img_resize_op()->set_target_height(height);
  return step;
}

// Creates a string column "path" holding the given paths and an image column "image", with one row
// per path.
StepRig path_rig(const std::vector<std::string>& paths) {
  StepRig rig({{"path", flex_type_enum::STRING}, {"image", flex_type_enum::IMAGE}}, paths.size());
  rig.set("path", paths);
  return rig;
}

// The name defaults to "image" because most tests read only the output column.
std::vector<flex_image>& images(StepRig& rig, const std::string& name = "image") {
  return rig.frame.at(name).get<flex_image>();
}

// Pixels that differ from their neighbours, so a wrong pick shows.
cv::Mat noise_pixels(int width, int height, int channels, int depth, std::uint32_t seed) {
  // cv::Mat takes rows then columns, so height comes first. The type combines the depth (CV_8U or
  // CV_16U) with the channel count.
  cv::Mat pixels(height, width, CV_MAKETYPE(depth, channels));
  // Channels are interleaved within a row, so each row holds width*channels values.
  const int per_row = width * channels;
  for (int y = 0; y < height; ++y) {
    for (int i = 0; i < per_row; ++i) {
      // A linear congruential step in unsigned 32-bit arithmetic, which wraps modulo 2^32. A given
      // seed always produces the same file.
      seed = seed * 1664525u + 1013904223u;
      if (depth == CV_8U) {
        // The top 8 bits are taken for 8-bit pixels and the top 16 for 16-bit ones; the high bits
        // of this generator vary more than its low bits.
        pixels.ptr<unsigned char>(y)[i] = static_cast<unsigned char>(seed >> 24);
      } else {
        pixels.ptr<unsigned short>(y)[i] = static_cast<unsigned short>(seed >> 16);
      }
    }
  }
  return pixels;
}

// One fixture file: its format comes from extension, the written pixels have the given channels
// and depth, and source and target sizes are given separately.
struct FileCase {
  std::string label;
  std::string extension;
  int channels;
  int depth;
  int width;
  int height;
  int target_width;
  int target_height;
};

void PrintTo(const FileCase& c, std::ostream* out) { *out << c.label; }

// Covers shrinking, enlarging, mixed directions, single pixels, grey, alpha and 16-bit sources.
// Every case is still compared against three output planes.
const std::vector<FileCase> file_cases = {
    {"PngColourDown", "png", 3, CV_8U, 4, 2, 2, 2},
    {"PngColourUpOdd", "png", 3, CV_8U, 7, 5, 13, 11},
    {"PngColourToTwoTwentyFour", "png", 3, CV_8U, 31, 17, 224, 224},
    {"PngColourMixed", "png", 3, CV_8U, 33, 9, 5, 17},
    {"PngGrey", "png", 1, CV_8U, 9, 7, 4, 3},
    {"PngWithAlpha", "png", 4, CV_8U, 5, 3, 8, 8},
    {"PngSixteenBit", "png", 3, CV_16U, 6, 5, 3, 7},
    {"PngOnePixel", "png", 3, CV_8U, 1, 1, 3, 2},
    {"PngToOnePixel", "png", 3, CV_8U, 11, 13, 1, 1},
    {"BmpColourDownOdd", "bmp", 3, CV_8U, 7, 5, 3, 3},
    {"BmpColourUp", "bmp", 3, CV_8U, 10, 6, 23, 19},
    {"BmpGrey", "bmp", 1, CV_8U, 6, 4, 11, 7},
    {"BmpOnePixel", "bmp", 3, CV_8U, 1, 1, 1, 1},
};

class ImgResizeFileTest : public ::testing::TestWithParam<FileCase> {
 protected:
  // Every fixture is written, and the reference run once, for the whole table.
  static void SetUpTestSuite() {
    dir = new ScratchDir();
    std::string cases;
    std::uint32_t seed = 1;
    // seed++ gives each fixture file different pixels.
    for (const FileCase& c : file_cases) {
      const std::string path = dir->file(c.label + "." + c.extension);
      ASSERT_TRUE(cv::imwrite(path, noise_pixels(c.width, c.height, c.channels, c.depth, seed++))) << path;
      // Each reference line holds "resize", the source path, target width, target height and the
      // .ref file to write.
      cases += "resize\t" + path + "\t" + std::to_string(c.target_width) + "\t" + std::to_string(c.target_height) +
               "\t" + dir->file(c.label + ".ref") + "\n";
    }
    // This call must finish before any parameter runs. It writes one .ref file per label.
    run_image_reference(*dir, cases);
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static ScratchDir* dir;
};

ScratchDir* ImgResizeFileTest::dir = nullptr;

TEST_P(ImgResizeFileTest, MatchesOpenCvPythonBitForBit) {
  const FileCase& c = GetParam();
  const std::string path = dir->file(c.label + "." + c.extension);
  // The same path twice: each row is read on its own.
  StepRig rig = path_rig({path, path});
  const auto transform = rig.build(resize_step("path", "image", c.target_width, c.target_height));
  EXPECT_EQ(rig.log, "");
  EXPECT_EQ(transform->type_case, 41u);
  EXPECT_FALSE(transform->contrib_op);
  EXPECT_EQ(rig.run(*transform, true, true), "");
  const std::vector<float> expected = read_floats(dir->file(c.label + ".ref"));
  // Both rows read the same file. Each must equal the reference as three planes, whatever the
  // source's channel count.
  for (const flex_image& image : images(rig)) {
    EXPECT_TRUE(same_planes(image, c.target_width, c.target_height, 3, expected));
  }
  // Reading the paths must leave the path column unchanged.
  EXPECT_CELLS(rig.get("path"), Cells(std::vector<std::string>{path, path}));
}

// The label names each instance, for example Files/ImgResizeFileTest/PngGrey.
INSTANTIATE_TEST_SUITE_P(Files, ImgResizeFileTest, ::testing::ValuesIn(file_cases),
                         [](const auto& info) { return info.param.label; });

// 4x2 to 2x2 halves the width exactly: target (x, y) is source (2x, y), channels reversed.
TEST(ImgResizeStep, PicksOneSourcePixelPerTargetPixelRedFirst) {
  ScratchDir dir;
  // cv::Mat(2, 4) is 2 rows of 4 columns, which makes a 4x2 image.
  cv::Mat source(2, 4, CV_8UC3);
  for (int y = 0; y < 2; ++y) {
    // OpenCV stores Vec3b as blue, green, red, so blue is 10x+y and red is 200+10x+y. Target (1,1)
    // takes source (2,1), which gives red 221 and blue 21.
    for (int x = 0; x < 4; ++x) source.at<cv::Vec3b>(y, x) = cv::Vec3b(10 * x + y, 100 + 10 * x + y, 200 + 10 * x + y);
  }
  // PNG and BMP are both lossless for 8-bit colour, so the same expected planes apply to both.
  for (const std::string extension : {"png", "bmp"}) {
    const std::string path = dir.file("source." + extension);
    ASSERT_TRUE(cv::imwrite(path, source));
    StepRig rig = path_rig({path});
    EXPECT_EQ(rig.run(*rig.build(resize_step("path", "image", 2, 2))), "");
    // Planes red, green, blue of pixels (0,0), (1,0), (0,1), (1,1).
    const std::vector<float> expected = {200, 220, 201, 221, 100, 120, 101, 121, 0, 20, 1, 21};
    EXPECT_TRUE(same_planes(images(rig)[0], 2, 2, 3, expected)) << extension;
  }
}

TEST(ImgResizeStep, AGreyFileGivesThreeEqualChannels) {
  ScratchDir dir;
  const std::string path = dir.file("grey.png");
  // The target equals the 5x4 source, so no resampling happens and only the grey-to-colour
  // expansion is tested.
  ASSERT_TRUE(cv::imwrite(path, noise_pixels(5, 4, 1, CV_8U, 7)));
  StepRig rig = path_rig({path});
  EXPECT_EQ(rig.run(*rig.build(resize_step("path", "image", 5, 4))), "");
  const flex_image& image = images(rig)[0];
  ASSERT_EQ(image.spectrum(), 3u);
  // 20 = 5*4 values per plane. Planes 1 and 2 are each compared with plane 0.
  for (unsigned i = 0; i < 20; ++i) {
    EXPECT_EQ(image.data()[i], image.data()[20 + i]);
    EXPECT_EQ(image.data()[i], image.data()[40 + i]);
  }
}

struct EmptyPathCase {
  int width;
  int height;
};

TEST(ImgResizeStep, AnEmptyPathGivesTheMissingImageOrAnEmptyOneForAZeroTarget) {
  // Non-zero targets expect an all-NaN three-channel image. A zero in either dimension expects an
  // empty image.
  const std::vector<EmptyPathCase> cases = {{224, 224}, {3, 1}, {0, 5}, {5, 0}, {0, 0}};
  for (const EmptyPathCase& c : cases) {
    StepRig rig = path_rig({"", ""});
    EXPECT_EQ(rig.run(*rig.build(resize_step("path", "image", c.width, c.height))), "");
    for (const flex_image& image : images(rig)) {
      if (c.width == 0 || c.height == 0) {
        EXPECT_TRUE(image.is_empty()) << c.width << "x" << c.height;
        continue;
      }
      // The width is cast to size_t before multiplying, so the product is formed in size_t.
      const std::vector<float> nan(static_cast<std::size_t>(c.width) * c.height * 3, float_nan);
      EXPECT_TRUE(same_planes(image, c.width, c.height, 3, nan));
      // Checks directly that every value is NaN, in addition to the plane comparison.
      EXPECT_TRUE(std::all_of(image.begin(), image.end(), [](float v) { return std::isnan(v); }));
    }
  }
}

// The image library refuses the empty matrix of an unreadable file: the call
// fails with its error, rows before keep their images, later rows are untouched.
TEST(ImgResizeStep, AnUnreadableFileFailsTheCallWithTheImageLibrarysError) {
  ScratchDir dir;
  const std::string good = dir.file("good.png");
  ASSERT_TRUE(cv::imwrite(good, noise_pixels(3, 3, 3, CV_8U, 3)));
  std::ofstream(dir.file("text.png")) << "not an image";
  // The four unreadable inputs are: an absent file, a text file with a .png name, the scratch
  // directory itself, and the good path followed by a NUL byte and "x".
  const std::vector<std::string> unreadable = {dir.file("absent.png"), dir.file("text.png"), dir.path(),
                                               good + std::string(1, '\0') + "x"};
  for (const std::string& bad : unreadable) {
    StepRig rig = path_rig({good, bad, good});
    const auto transform = rig.build(resize_step("path", "image", 2, 2));
    EXPECT_THROW(rig.run(*transform), cv::Exception) << bad;
    // 12 = 2x2 target times 3 channels, so the first row was finished before the failure.
    EXPECT_EQ(images(rig)[0].size(), 12u);
    EXPECT_TRUE(images(rig)[1].is_empty());
    EXPECT_TRUE(images(rig)[2].is_empty());
  }
}

// With a real file, a zero target throws cv::Exception during the run. With an empty path, a zero
// target gives an empty image instead.
TEST(ImgResizeStep, AZeroTargetWithAFileFailsTheCall) {
  ScratchDir dir;
  const std::string path = dir.file("image.bmp");
  ASSERT_TRUE(cv::imwrite(path, noise_pixels(3, 3, 3, CV_8U, 5)));
  for (const auto& [width, height] : std::vector<std::pair<int, int>>{{0, 2}, {2, 0}}) {
    StepRig rig = path_rig({path});
    EXPECT_THROW(rig.run(*rig.build(resize_step("path", "image", width, height))), cv::Exception);
  }
}

TEST(ImgResizeStep, ZeroRowsReadNothing) {
  StepRig rig = path_rig({"/nowhere/at/all.png"});
  const auto transform = rig.build(resize_step("path", "image", 2, 2));
  // nrow is cut to zero after the build, so the absent path is never opened and the run succeeds.
  rig.frame.nrow = 0;
  EXPECT_EQ(rig.run(*transform), "");
  EXPECT_TRUE(images(rig)[0].is_empty());
}

struct RefusedCase {
  flex_type_enum input;
  flex_type_enum output;
  int width;
  int height;
  std::string message;
};

TEST(ImgResizeStep, ColumnTypesAndSizesItCannotServeLoadAndFailWhenRun) {
  const std::vector<RefusedCase> cases = {
      {flex_type_enum::STRING, flex_type_enum::FLOAT32, 2, 2,
       "img_resize_op reads a string column into an image column, not string into float32"},
      {flex_type_enum::IMAGE, flex_type_enum::IMAGE, 2, 2,
       "img_resize_op reads a string column into an image column, not image into image"},
      {flex_type_enum::STRING, flex_type_enum::IMAGE, -1, 2, "img_resize_op target size -1x2 is negative"},
      {flex_type_enum::STRING, flex_type_enum::IMAGE, 2, -2147483647 - 1,
       "img_resize_op target size 2x-2147483648 is negative"},
  };
  for (const RefusedCase& c : cases) {
    StepRig rig({{"in", c.input}, {"out", c.output}}, 1);
    const auto transform = rig.build(resize_step("in", "out", c.width, c.height));
    EXPECT_EQ(error_messages(rig.log), std::vector<std::string>{c.message});
    EXPECT_EQ(rig.run(*transform), c.message);
  }
}

TEST(ImgResizeStep, AbsentOrTooFewColumnsAreRefused) {
  StepRig rig = path_rig({""});
  EXPECT_THROW(rig.build(resize_step("path", "nowhere", 2, 2)), std::out_of_range);
  EXPECT_THROW(rig.build(resize_step("nowhere", "image", 2, 2)), std::out_of_range);
  // A step with one input, no output and only a width set.
  spec::Transformation no_output;
  no_output.add_inputs("path");
  no_output.mutable_img_resize_op()->set_target_width(2);
  const auto transform = rig.build(no_output);
  EXPECT_EQ(error_messages(rig.log),
            std::vector<std::string>{"img_resize_op transform needs 1 input(s) and 1 output(s), the step names 1 and 0"});
  // The run must fail, but its exact message is not fixed here.
  EXPECT_NE(rig.run(*transform), "");
}

}  // namespace
}  // namespace ruvo
