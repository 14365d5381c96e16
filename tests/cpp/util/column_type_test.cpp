// Column type tags from the type member of a column declaration.
#include "util/column_type.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace ruvo {
namespace {


class ColumnTypeTag : public testing::TestWithParam<std::pair<const char*, flex_type_enum>> {};

TEST_P(ColumnTypeTag, FollowsTheDeclaredMember) {
  // The declaration is built from bytes so the case comes from the wire: the
  // member's tag byte (field number << 3 | 2) followed by an empty message.
  const auto& [bytes, expected] = GetParam();
  spec::Column column;
  ASSERT_TRUE(column.ParseFromString(std::string(bytes, 2)));
  EXPECT_EQ(util::flex_type_enum_from_pb_typecase(column.Type_case()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Members, ColumnTypeTag,
    testing::Values(std::pair{"\x12\x00", flex_type_enum::BOOL},
                    std::pair{"\x1a\x00", flex_type_enum::INT32},
                    std::pair{"\x22\x00", flex_type_enum::INT64},
                    std::pair{"\x2a\x00", flex_type_enum::FLOAT32},
                    std::pair{"\x32\x00", flex_type_enum::FLOAT64},
                    std::pair{"\x3a\x00", flex_type_enum::STRING},
                    std::pair{"\x42\x00", flex_type_enum::DATETIME},
                    std::pair{"\x4a\x00", flex_type_enum::IMAGE},
                    std::pair{"\x52\x00", flex_type_enum::UNDEFINED},
                    // No member: an unknown field 15 only.
                    std::pair{"\x7a\x00", flex_type_enum::UNDEFINED}));

TEST(ColumnTypeTag, CasesOutsideTheSchemaAreUndefined) {
  // Numbers within the range the case type can hold.
  for (const int number : {1, 11, 15}) {
    EXPECT_EQ(util::flex_type_enum_from_pb_typecase(static_cast<spec::Column::TypeCase>(number)),
              flex_type_enum::UNDEFINED)
        << number;
  }
}

}  // namespace
}  // namespace ruvo
