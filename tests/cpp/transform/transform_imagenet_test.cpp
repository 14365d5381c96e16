// The ImageNet preprocessing step: the three modes bit for bit against numpy float32,
// missing, empty and odd-shaped images, in-place runs and refused configurations.
#include <gtest/gtest.h>

#include <CImg.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "image_reference.hpp"
#include "step_rig.hpp"

namespace ruvo {
namespace {

using namespace testing;

// Builds a one-input, one-output step with the ImageNet operation set to the given mode. Every
// test in this file builds its step through this helper, including the ones that use out-of-range
// modes.
spec::Transformation imagenet_step(const std::string& input, const std::string& output,
                                   spec::ImageNetPreprocessingMode mode) {
  spec::Transformation step = one_to_one(input, output);
  step.mutable_imagenet_preprocessing_op()->set_mode(mode);
  return step;
}

// Returns the image cells of a frame column by reference, so a test can seed a column's rows by
// assigning to it and read results back through the same call.
std::vector<flex_image>& images(StepRig& rig, const std::string& name) {
  return rig.frame.at(name).get<flex_image>();
}

// Creates an image column "in" seeded with the given cells and an image column "out", with one row
// per cell. "out" is left as the rig creates it, and ZeroRowsWriteNothing relies on those cells
// being empty.
StepRig image_rig(const std::vector<flex_image>& cells) {
  StepRig rig({{"in", flex_type_enum::IMAGE}, {"out", flex_type_enum::IMAGE}}, cells.size());
  images(rig, "in") = cells;
  return rig;
}

// std::copy writes values in CImg order (x fastest, then y, z and channel), so each channel is a
// contiguous block of width*height*depth floats. values must not hold more floats than the image
// has room for.
flex_image image_of(unsigned width, unsigned height, unsigned depth, unsigned channels,
                    const std::vector<float>& values) {
  flex_image image(width, height, depth, channels);
  std::copy(values.begin(), values.end(), image.data());
  return image;
}

// Flattens an image in the same plane order that image_of fills, so the result can be compared
// with same_planes.
std::vector<float> values_of(const flex_image& image) { return std::vector<float>(image.begin(), image.end()); }

constexpr unsigned width = 17;
constexpr unsigned height = 17;
// There are 289 values per plane. The 256 byte values fill the start of each colour plane, which
// leaves 33 cells for the special values.
constexpr std::size_t plane = width * height;

// 17 x 17 pixels: every byte value in each of the three planes, in a different order per plane,
// then fractions, NaN and infinities; a fourth plane the step must leave alone.
flex_image pixel_range_image() {
  // Four planes of 289 floats: three colour planes that the step transforms, and a fourth plane
  // that must come out unchanged.
  std::vector<float> values(plane * 4);
  // Sixteen special values are cycled through the last 33 cells of each colour plane.
  const float specials[] = {127.5f, 0.5f, 254.75f, 1e-3f, -1.0f, 300.0f, float_nan, float_inf,
                            -float_inf, float_of_bits(0xffc00123u), 1e30f, 3.3f, 128.25f, 63.75f, 191.5f, 0.1f};
  for (std::size_t c = 0; c < 3; ++c) {
    // Plane c gets (i*(2c+1) + 17c) mod 256. The multipliers 1, 3 and 5 are odd, so each plane is
    // a permutation of 0..255. For example, plane 1 at i = 100 gives (300 + 17) mod 256 = 61.
    for (std::size_t i = 0; i < 256; ++i) values[c * plane + i] = static_cast<float>((i * (2 * c + 1) + 17 * c) % 256);
    // The 5c offset shifts the cycle so that each plane meets different specials at the same
    // pixel. For example, i = 256 in plane 1 takes specials[261 % 16] = specials[5], which is
    // 300.0f.
    for (std::size_t i = 256; i < plane; ++i) values[c * plane + i] = specials[(i + 5 * c) % 16];
  }
  // The fourth plane runs from -3 to 141 in steps of 0.5 (i = 288 gives 141).
  for (std::size_t i = 0; i < plane; ++i) values[3 * plane + i] = static_cast<float>(i) * 0.5f - 3.0f;
  return image_of(width, height, 1, 4, values);
}

// label names the test instance and its .ref file. reference_mode is the mode word written into
// that mode's reference case line.
struct ModeCase {
  std::string label;
  spec::ImageNetPreprocessingMode mode;
  std::string reference_mode;
};

// gtest calls PrintTo to show a parameter in failure messages; this prints only the label.
void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.label; }

// This one table feeds both the suite set-up, which writes a reference case for each entry, and
// the instantiation. That shared source guarantees every parameter finds a matching .ref file.
const std::vector<ModeCase> mode_cases = {{"Tf", spec::IMAGENET_PREPROCESSNG_TF, "tf"},
                                          {"Torch", spec::IMAGENET_PREPROCESSNG_TORCH, "torch"},
                                          {"Caffe", spec::IMAGENET_PREPROCESSNG_CAFFE, "caffe"}};

class ImageNetModeTest : public ::testing::TestWithParam<ModeCase> {
 protected:
  // Runs once before all three modes. It writes the test image as raw floats, then requests every
  // mode from the reference in a single call. Each case is one tab-separated line: tool name,
  // mode, input file, width, height and output file.
  static void SetUpTestSuite() {
    dir = new ScratchDir();
    const flex_image input = pixel_range_image();
    write_floats(dir->file("input.raw"), input.data(), input.size());
    std::string cases;
    for (const ModeCase& c : mode_cases) {
      cases += "imagenet\t" + c.reference_mode + "\t" + dir->file("input.raw") + "\t" + std::to_string(width) +
               "\t" + std::to_string(height) + "\t" + dir->file(c.label + ".ref") + "\n";
    }
    // This call must finish before any test reads a .ref file. It writes one file per label.
    run_image_reference(*dir, cases);
  }
  // Runs after the last parameter. Resetting dir to null leaves no dangling pointer behind.
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  // Static so that the one set-up and its reference files are shared by every parameter.
  static ScratchDir* dir;
};

ScratchDir* ImageNetModeTest::dir = nullptr;

TEST_P(ImageNetModeTest, MatchesNumpyFloat32BitForBit) {
  const ModeCase& c = GetParam();
  const flex_image input = pixel_range_image();
  std::vector<float> expected = read_floats(dir->file(c.label + ".ref"));
  // The reference covers only the three colour planes. The input's fourth plane is appended
  // unchanged, because the step must pass it through as it is.
  ASSERT_EQ(expected.size(), plane * 3);
  expected.insert(expected.end(), input.data() + 3 * plane, input.data() + 4 * plane);
  // A 5x4 three-channel image made entirely of NaN, the missing image. It must come out exactly as
  // it went in.
  const flex_image missing(5, 4, 1, 3, float_nan);

  StepRig rig = image_rig({input, missing});
  const auto transform = rig.build(imagenet_step("in", "out", c.mode));
  EXPECT_EQ(rig.log, "");
  EXPECT_EQ(transform->type_case, 42u);
  EXPECT_FALSE(transform->contrib_op);
  EXPECT_EQ(rig.run(*transform, true, true), "");
  EXPECT_TRUE(same_planes(images(rig, "out")[0], width, height, 4, expected));
  EXPECT_TRUE(same_planes(images(rig, "out")[1], 5, 4, 3, values_of(missing)));
  // The input column must be unchanged after the run, so the step writes its results into separate
  // images in "out".
  EXPECT_TRUE(same_planes(images(rig, "in")[0], width, height, 4, values_of(input))) << "the input changed";

  // One column as input and output: its images are replaced by their results.
  StepRig in_place({{"x", flex_type_enum::IMAGE}}, 2);
  images(in_place, "x") = {input, missing};
  // Running in place must give the same results as the two-column run above.
  EXPECT_EQ(in_place.run(*in_place.build(imagenet_step("x", "x", c.mode))), "");
  EXPECT_TRUE(same_planes(images(in_place, "x")[0], width, height, 4, expected));
  EXPECT_TRUE(same_planes(images(in_place, "x")[1], 5, 4, 3, values_of(missing)));
}

// The name generator uses the label, so instances read Modes/ImageNetModeTest/Tf and so on.
INSTANTIATE_TEST_SUITE_P(Modes, ImageNetModeTest, ::testing::ValuesIn(mode_cases),
                         [](const auto& info) { return info.param.label; });

struct ExampleCase {
  spec::ImageNetPreprocessingMode mode;
  std::vector<float> rgb;
  std::vector<float> expected;
};

// Hand-checked single-pixel cases. For tf, 0, 127.5 and 255 map to -1, 0 and 1. For torch, 255 and
// 0 act as 1 and 0 before the per-channel mean and spread are applied.
TEST(ImageNetStep, ExamplesPerMode) {
  const std::vector<ExampleCase> cases = {
      {spec::IMAGENET_PREPROCESSNG_TF, {0.0f, 127.5f, 255.0f}, {-1.0f, 0.0f, 1.0f}},
      {spec::IMAGENET_PREPROCESSNG_TORCH, {255.0f, 0.0f, 255.0f},
       {(1.0f - 0.485f) / 0.229f, -0.456f / 0.224f, (1.0f - 0.406f) / 0.225f}},
      // Blue comes first, then each channel loses its own mean.
      {spec::IMAGENET_PREPROCESSNG_CAFFE, {10.0f, 20.0f, 30.0f}, {30.0f - 103.939f, 20.0f - 116.779f, 10.0f - 123.68f}},
  };
  for (const ExampleCase& c : cases) {
    // Each case gets a fresh rig, so one mode's output never becomes another mode's input.
    StepRig rig = image_rig({image_of(1, 1, 1, 3, c.rgb)});
    EXPECT_EQ(rig.run(*rig.build(imagenet_step("in", "out", c.mode))), "");
    EXPECT_TRUE(same_planes(images(rig, "out")[0], 1, 1, 3, c.expected)) << c.mode;
  }
}

// Images without three planes of width x height cannot be read as the step
// needs: they give the missing image of their width and height.
TEST(ImageNetStep, EmptyImagesStayEmptyAndOtherShapesGiveTheMissingImage) {
  // Four rows: an empty image, a two-channel 2x3, a 2x1 image two deep with three channels, and a
  // one-channel 1x1.
  StepRig rig = image_rig({flex_image(), image_of(2, 3, 1, 2, std::vector<float>(12, 1.0f)),
                           image_of(2, 1, 2, 3, std::vector<float>(12, 1.0f)), flex_image(1, 1, 1, 1, 5.0f)});
  // The first output row is preset to a non-empty image. This shows that an empty input empties
  // the output instead of leaving the old image in place.
  images(rig, "out")[0].assign(3, 3, 1, 3, 9.0f);
  EXPECT_EQ(rig.run(*rig.build(imagenet_step("in", "out", spec::IMAGENET_PREPROCESSNG_TORCH))), "");
  const std::vector<flex_image>& out = images(rig, "out");
  EXPECT_TRUE(out[0].is_empty());
  // The 2x3 two-channel input keeps its width and height but comes out with three all-NaN
  // channels.
  EXPECT_TRUE(same_planes(out[1], 2, 3, 3, std::vector<float>(18, float_nan)));
  // The image that was two deep comes out one deep: 2x1 with three NaN channels.
  EXPECT_TRUE(same_planes(out[2], 2, 1, 3, std::vector<float>(6, float_nan)));
  EXPECT_TRUE(same_planes(out[3], 1, 1, 3, std::vector<float>(3, float_nan)));
}

// Images that share a buffer with something else: neither the input's nor the
// replaced output's buffer is written.
TEST(ImageNetStep, SharedBuffersAreNeverWrittenThrough) {
  std::vector<float> input_buffer = {0.0f, 255.0f, 127.5f};
  std::vector<float> output_buffer = {7.0f, 8.0f, 9.0f};
  StepRig rig = image_rig({flex_image()});
  // With the last argument true, CImg's assign makes the image view input_buffer's memory rather
  // than own a copy.
  images(rig, "in")[0].assign(input_buffer.data(), 1, 1, 1, 3, true);
  images(rig, "out")[0].assign(output_buffer.data(), 1, 1, 1, 3, true);
  EXPECT_EQ(rig.run(*rig.build(imagenet_step("in", "out", spec::IMAGENET_PREPROCESSNG_TF))), "");
  // tf on (0, 255, 127.5) gives (-1, 1, 0). The step must therefore have read the shared input's
  // values.
  EXPECT_TRUE(same_planes(images(rig, "out")[0], 1, 1, 3, {-1.0f, 1.0f, 0.0f}));
  EXPECT_EQ(input_buffer, (std::vector<float>{0.0f, 255.0f, 127.5f}));
  // Both vectors are unchanged, so the result went into memory that the output image owns.
  EXPECT_EQ(output_buffer, (std::vector<float>{7.0f, 8.0f, 9.0f}));
}

TEST(ImageNetStep, ZeroRowsWriteNothing) {
  StepRig rig = image_rig({image_of(1, 1, 1, 3, {1.0f, 2.0f, 3.0f})});
  const auto transform = rig.build(imagenet_step("in", "out", spec::IMAGENET_PREPROCESSNG_CAFFE));
  // nrow is cut to zero after the build, so the run visits no row and the preset-empty output
  // stays empty.
  rig.frame.nrow = 0;
  EXPECT_EQ(rig.run(*transform), "");
  EXPECT_TRUE(images(rig, "out")[0].is_empty());
}

TEST(ImageNetStep, AnUnknownModeLoadsWithoutAnOperation) {
  // Each of these values is fed in as a mode outside the three used above. The load logs nothing,
  // and the transform ends up with no op.
  for (const int mode : {0, 4, -1}) {
    StepRig rig = image_rig({flex_image()});
    const auto transform =
        rig.build(imagenet_step("in", "out", static_cast<spec::ImageNetPreprocessingMode>(mode)));
    EXPECT_EQ(rig.log, "");
    EXPECT_FALSE(transform->op) << mode;
  }
}

// A wrong column type does not fail the build. The build logs one error, and the run returns that
// same message.
TEST(ImageNetStep, ColumnsThatAreNotImagesLoadAndFailWhenRun) {
  const std::vector<std::pair<flex_type_enum, flex_type_enum>> cases = {
      {flex_type_enum::STRING, flex_type_enum::IMAGE}, {flex_type_enum::IMAGE, flex_type_enum::FLOAT32}};
  for (const auto& [input, output] : cases) {
    StepRig rig({{"in", input}, {"out", output}}, 1);
    const auto transform = rig.build(imagenet_step("in", "out", spec::IMAGENET_PREPROCESSNG_TF));
    // The expected message is assembled from flex_type_enum_to_string, so it follows the type
    // names that function gives.
    const std::string message = std::string("imagenet_preprocessing_op reads an image column into an image column, not ") +
                                flex_type_enum_to_string(input) + " into " + flex_type_enum_to_string(output);
    EXPECT_EQ(error_messages(rig.log), std::vector<std::string>{message});
    EXPECT_EQ(rig.run(*transform), message);
  }
}

// Unknown column names throw std::out_of_range from the build itself, unlike the type errors,
// which are only logged.
TEST(ImageNetStep, AbsentColumnsFailTheLoad) {
  StepRig rig = image_rig({flex_image()});
  EXPECT_THROW(rig.build(imagenet_step("in", "nowhere", spec::IMAGENET_PREPROCESSNG_TF)), std::out_of_range);
  EXPECT_THROW(rig.build(imagenet_step("nowhere", "out", spec::IMAGENET_PREPROCESSNG_TF)), std::out_of_range);
}

}  // namespace
}  // namespace ruvo
