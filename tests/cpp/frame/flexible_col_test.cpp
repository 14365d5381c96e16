// Typed columns: sharing through copies, resize semantics and invalid tags.
#include "flexible_type/flexible_col.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace ruvo {
namespace {

// Copy b is taken before the resize, yet it sees the new size and the written cell, so both
// handles point at one storage block and resize works in place on it; the refcount of 2 counts
// exactly these two handles, and self-assignment must leave that count unchanged.
TEST(FlexibleCol, CopiesShareCellsAndResize) {
  flexible_col a(flex_type_enum::INT64);
  flexible_col b = a;
  a.resize(10);
  EXPECT_EQ(b.size(), 10u);
  a.get<long>()[3] = 42;
  EXPECT_EQ(b.get<long>()[3], 42);
  EXPECT_EQ(a.storage->refcount.load(), 2u);
  a = a;
  EXPECT_EQ(a.storage->refcount.load(), 2u);
}

TEST(FlexibleCol, ResetDetachesOnlyThisHandle) {
  flexible_col a(flex_type_enum::FLOAT64);
  a.resize(2);
  a.get<double>()[1] = 2.5;
  flexible_col b = a;
  // The size check on a and the refcount check on b show that reset gives a a new, empty storage
  // and drops a's reference to the old one. The old cells stay intact for b, which then holds the
  // only reference.
  a.reset(flex_type_enum::FLOAT64);
  EXPECT_EQ(a.size(), 0u);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b.get<double>()[1], 2.5);
  EXPECT_EQ(b.storage->refcount.load(), 1u);
}

TEST(FlexibleCol, NewCellsAreValueInitialised) {
  flexible_col flags(flex_type_enum::BOOL);
  flags.resize(3);
  // BOOL cells are stored as signed char, so they are read with get<signed char> rather than
  // get<bool>.
  EXPECT_EQ(flags.get<signed char>(), (std::vector<signed char>{0, 0, 0}));
  flexible_col floats(flex_type_enum::FLOAT32);
  floats.resize(3);
  for (float v : floats.get<float>()) {
    EXPECT_EQ(v, 0.0f);
    // EXPECT_EQ alone would accept -0.0 because it compares equal to 0.0, so signbit checks that
    // the new cells are positive zero.
    EXPECT_FALSE(std::signbit(v));
  }
  flexible_col times(flex_type_enum::DATETIME);
  times.resize(1);
  // DATETIME cells are std::tm, and a value-initialised tm has every field zero, including
  // tm_year.
  EXPECT_EQ(times.get<tm>()[0].tm_year, 0);
}

TEST(FlexibleCol, ShrinkingKeepsTheFirstCells) {
  flexible_col strings(flex_type_enum::STRING);
  // get returns a reference to the cell vector, so assigning to it sets the column to three cells
  // without a resize call.
  strings.get<std::string>() = {"first", "second", "third"};
  strings.resize(1);
  EXPECT_EQ(strings.get<std::string>(), std::vector<std::string>{"first"});
}

TEST(FlexibleCol, MoveLeavesAnUndefinedColumn) {
  flexible_col a(flex_type_enum::INT32);
  flexible_col b(std::move(a));
  // After the move, the source handle has type UNDEFINED and a null storage pointer, and the
  // target keeps the original tag.
  EXPECT_EQ(a.type, flex_type_enum::UNDEFINED);
  EXPECT_EQ(a.storage, nullptr);
  EXPECT_EQ(b.type, flex_type_enum::INT32);
}

class InvalidColumnType : public ::testing::TestWithParam<flex_type_enum> {};

TEST_P(InvalidColumnType, ResetSizeAndResizeLogAndGoOn) {
  // Both reset and resize are expected to write this exact line, with the tag's name as
  // flex_type_enum_to_string gives it.
  const std::string line = std::string("invalid flexible column type: ") + flex_type_enum_to_string(GetParam()) + "\n";
  flexible_col col(flex_type_enum::INT32);
  ::testing::internal::CaptureStderr();
  // For a tag with no cell type, reset logs to stderr and does not throw. It keeps the tag it was
  // given and leaves storage null.
  col.reset(GetParam());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(line), std::string::npos);
  EXPECT_EQ(col.type, GetParam());
  EXPECT_EQ(col.storage, nullptr);
  ::testing::internal::CaptureStderr();
  col.resize(4);
  // Resize on a column with null storage allocates nothing, so size stays 0.
  EXPECT_EQ(col.size(), 0u);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(line), std::string::npos);
  // find and rfind differ only if the line occurs at least twice, so resize is expected to log it
  // more than once.
  EXPECT_NE(err.find(line), err.rfind(line));
}

// Three tags are tried: LIST, UNDEFINED and a raw value cast to the enum.
INSTANTIATE_TEST_SUITE_P(Tags, InvalidColumnType,
                         ::testing::Values(flex_type_enum::LIST, flex_type_enum::UNDEFINED,
                                           static_cast<flex_type_enum>(12)));

}  // namespace
}  // namespace ruvo
