// Column frame: append and re-point semantics, lookups, cell access.
#include "flexible_type/ruvo_frame.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace ruvo {
namespace {

TEST(RuvoFrame, AppendingANameTwiceRePointsIt) {
  RuvoFrame frame;
  // Appending an existing name adds a new column instead of replacing one. The map then points the
  // name at the newest index, and column 0 keeps its INT32 type.
  frame.append("a", flex_type_enum::INT32);
  frame.append("a", flex_type_enum::FLOAT64);
  EXPECT_EQ(frame.columns.size(), 2u);
  EXPECT_EQ(frame.get_idx("a"), 1u);
  EXPECT_TRUE(frame.contains("a"));
  // The map entry's first member records the column's type.
  EXPECT_EQ(frame.column_map.at("a").first, flex_type_enum::FLOAT64);
  EXPECT_EQ(frame.columns[0].type, flex_type_enum::INT32);
}

TEST(RuvoFrame, AppendByTypeMakesNrowZeroCells) {
  RuvoFrame frame;
  frame.append("empty", flex_type_enum::FLOAT32);
  // Append by type sizes the new column to nrow, so with nrow 0 it is empty, and with nrow 3 it
  // holds three zero cells.
  EXPECT_EQ(frame.at("empty").size(), 0u);
  frame.nrow = 3;
  frame.append("full", flex_type_enum::FLOAT32);
  EXPECT_EQ(frame.at("full").get<float>(), (std::vector<float>{0.0f, 0.0f, 0.0f}));
}

TEST(RuvoFrame, AppendNamesAndColumnsRecordsBaseOffsets) {
  RuvoFrame frame;
  frame.nrow = 1;
  frame.append("first", flex_type_enum::INT64);
  std::vector<flexible_col> cols{flexible_col(flex_type_enum::STRING), flexible_col(flex_type_enum::BOOL)};
  // Names get indices from the current column count: one column already exists, so x maps to 1 and
  // y to 2.
  frame.append(std::vector<std::string>{"x", "y"}, cols);
  EXPECT_EQ(frame.get_idx(std::vector<std::string>{"x", "y"}), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(frame.column_map.at("y").first, flex_type_enum::BOOL);
  // The frame keeps the passed handles, so the column shares storage with the caller's vector
  // rather than copying cells.
  EXPECT_EQ(frame.columns[2].storage, cols[1].storage);
}

TEST(RuvoFrame, LookupsOfAbsentNamesThrowAndNeverInsert) {
  RuvoFrame frame;
  frame.append("a", flex_type_enum::INT32);
  const RuvoFrame& const_frame = frame;
  // Const at, non-const at and get_idx all look names up with map::at, so an absent name throws
  // std::out_of_range and nothing is inserted.
  for (auto lookup : std::vector<std::function<void()>>{[&] { const_frame.at("b"); }, [&] { frame.at("b"); },
                                                        [&] { frame.get_idx("b"); }}) {
    try {
      lookup();
      FAIL() << "expected std::out_of_range";
    } catch (const std::out_of_range& error) {
      EXPECT_STREQ(error.what(), "map::at");
    }
  }
  // One entry and one column remain, so no lookup added a default entry for "b".
  EXPECT_EQ(frame.column_map.size(), 1u);
  EXPECT_EQ(frame.columns.size(), 1u);
}

TEST(RuvoFrame, AtSharesTheFramesCells) {
  RuvoFrame frame;
  frame.nrow = 2;
  frame.append("a", flex_type_enum::INT32);
  const RuvoFrame& const_frame = frame;
  // Even the const at returns a handle that shares storage, so a write through the copy changes
  // the frame's cell.
  flexible_col copy = const_frame.at("a");
  copy.get<int>()[1] = 9;
  EXPECT_EQ(frame.columns[0].get<int>()[1], 9);
}

TEST(RuvoFrame, GetFlexibleTypeCopiesStringCells) {
  RuvoFrame frame;
  frame.nrow = 1;
  frame.append("s", flex_type_enum::STRING);
  frame.columns[0].get<std::string>()[0] = "before";
  // get_flexible_type takes the column index first, then the row. For STRING cells it copies the
  // text, so later writes to the cell do not change the value.
  flexible_type value = frame.get_flexible_type(0, 0);
  frame.columns[0].get<std::string>()[0] = "after";
  EXPECT_EQ(value.get_string(), "before");
}

TEST(RuvoFrame, GetFlexibleTypeOfAnImageColumnLogsAndIsUndefined) {
  RuvoFrame frame;
  frame.nrow = 1;
  frame.append("img", flex_type_enum::IMAGE);
  ::testing::internal::CaptureStderr();
  // IMAGE cells cannot become values, so the call logs the type's name and returns an UNDEFINED
  // value.
  flexible_type value = frame.get_flexible_type(0, 0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(value.get_type(), flex_type_enum::UNDEFINED);
  EXPECT_NE(err.find("invalid data type: image\n"), std::string::npos);
}

TEST(RuvoFrame, UpdateWritesOnlyThatCell) {
  RuvoFrame frame;
  frame.nrow = 3;
  frame.append("n", flex_type_enum::INT64);
  // update takes the column first, then the row, so this writes column 0, row 2.
  frame.update(0, 2, flexible_type(std::int64_t{5}));
  EXPECT_EQ(frame.columns[0].get<long>(), (std::vector<long>{0, 0, 5}));
}

struct RefusedUpdate {
  const char* name;
  flexible_type value;
  size_t col;
  size_t row;
  const char* line;
};

class UpdateRefused : public ::testing::TestWithParam<RefusedUpdate> {};

TEST_P(UpdateRefused, LogsAndWritesNothing) {
  RuvoFrame frame;
  frame.nrow = 2;
  frame.append("n", flex_type_enum::INT64);
  frame.append("m", flex_type_enum::INT64);
  ::testing::internal::CaptureStderr();
  // Each refused update logs the printed value with its column and row, and leaves every cell of
  // both columns at 0.
  frame.update(GetParam().col, GetParam().row, GetParam().value);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(GetParam().line), std::string::npos) << err;
  EXPECT_EQ(frame.columns[0].get<long>(), (std::vector<long>{0, 0}));
  EXPECT_EQ(frame.columns[1].get<long>(), (std::vector<long>{0, 0}));
}

// The cases are a list value in an INT64 column, a FLOAT64 value in an INT64 column, row 2 when
// nrow is 2 (valid rows are 0 and 1), and column 5 when the frame has two columns.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateRefused,
    ::testing::Values(
        RefusedUpdate{"list_value",
                      flexible_type(flex_list{flexible_type(std::int64_t{1}), flexible_type(std::int64_t{2})}), 1, 0,
                      "update frame with invalid data: [ 1 2 ] at 1 col 0 row\n"},
        RefusedUpdate{"wrong_tag", flexible_type(1.5), 0, 1, "update frame with invalid data: 1.5 at 0 col 1 row\n"},
        RefusedUpdate{"row_out_of_range", flexible_type(std::int64_t{1}), 0, 2,
                      "update frame with invalid data: 1 at 0 col 2 row\n"},
        RefusedUpdate{"column_out_of_range", flexible_type(std::int64_t{1}), 5, 0,
                      "update frame with invalid data: 1 at 5 col 0 row\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ruvo
