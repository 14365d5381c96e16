// Side-entry arrays read as list values.
#include "pipeline/side_array.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

namespace ruvo {
namespace {

// Appends each value in argument order through a fold expression, then returns the serialized
// message; these bytes are what load reads back.
template <typename Array, typename... Values>
std::string array_bytes(Values... values) {
  Array array;
  (array.add_values(values), ...);
  return array.SerializeAsString();
}

// Builds a list value of the given element type sized to the elements, then fills it by position,
// so expected lists can be compared with what load returns.
flexible_type list_of(flex_type_enum type, std::vector<flexible_type> elements) {
  flexible_type list(elements.size(), type);
  for (std::size_t i = 0; i < elements.size(); ++i) list.get_list()[i] = elements[i];
  return list;
}

TEST(LoadSideArray, EveryElementTypeKeepsItsValues) {
  // The lowest int64 value checks that the extreme end of the range comes back unchanged.
  const std::int64_t smallest = std::numeric_limits<std::int64_t>::min();
  // Each case pairs a data type, its serialized bytes and the expected list; the first case gives
  // empty bytes, which must load as an empty FLOAT64 list.
  const std::vector<std::tuple<spec::DataType, std::string, flexible_type>> cases = {
      {spec::FLOAT64, "", list_of(flex_type_enum::FLOAT64, {})},
      {spec::BOOL, array_bytes<spec::BoolArray>(true, false, true),
       list_of(flex_type_enum::BOOL, {flexible_type::from_bool_byte(1), flexible_type::from_bool_byte(0),
                                      flexible_type::from_bool_byte(1)})},
      {spec::INT32, array_bytes<spec::Int32Array>(-7, 2147483647),
       list_of(flex_type_enum::INT32, {flexible_type(std::int32_t{-7}), flexible_type(std::int32_t{2147483647})})},
      {spec::INT64, array_bytes<spec::Int64Array>(smallest),
       list_of(flex_type_enum::INT64, {flexible_type(smallest)})},
      {spec::FLOAT32, array_bytes<spec::Float32Array>(0.1f),
       list_of(flex_type_enum::FLOAT32, {flexible_type(0.1f)})},
      {spec::FLOAT64, array_bytes<spec::Float64Array>(-2.5),
       list_of(flex_type_enum::FLOAT64, {flexible_type(-2.5)})},
  };
  for (const auto& [data_type, bytes, expected] : cases) {
    const flexible_type loaded = load(bytes, data_type);
    EXPECT_EQ(loaded, expected) << spec::DataType_Name(data_type);
    // Beyond equality, each loaded element must carry the type of the expected list's first
    // element; for the empty case the loop runs zero times, so that index is never read.
    for (const flexible_type& element : loaded.get_list()) EXPECT_EQ(element.get_type(), expected.get_list()[0].get_type());
  }
}

TEST(LoadSideArray, EqualStringsShareOneValue) {
  const flexible_type loaded = load(array_bytes<spec::StrArray>("x", "y", "x"), spec::STR);
  ASSERT_EQ(loaded.get_list().size(), 3u);
  EXPECT_EQ(loaded.get_list()[0].get_string(), "x");
  EXPECT_EQ(loaded.get_list()[1].get_string(), "y");
  // Comparing the val.string members of the first and third elements checks that both refer to one
  // stored string, not just equal contents.
  EXPECT_EQ(loaded.get_list()[0].val.string, loaded.get_list()[2].val.string);
}

TEST(LoadSideArray, UnknownDataTypeGivesUndefinedAndAnErrorLine) {
  // The cast to 42 adds a value outside the named ones; the payload is the same for every case, so
  // only the data type decides the outcome.
  for (const spec::DataType data_type : {spec::DATETIME, spec::UNKNOWN_COLUMN_TYPE, static_cast<spec::DataType>(42)}) {
    ::testing::internal::CaptureStderr();
    const flexible_type loaded = load("\x08\x01", data_type);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(": unknown data type\n"), std::string::npos);
    EXPECT_EQ(loaded.get_type(), flex_type_enum::UNDEFINED);
  }
}

TEST(LoadSideArray, DamagedOrAbsentEntryFailsNamingIt) {
  // The bytes stored under arrays/k do not parse as a string array, so load must throw
  // invalid_argument whose message names the entry.
  const ArchiveFiles files = {{"arrays/k", "\x0a\x05\x01"}};
  spec::ExternalData data;
  data.set_data_type(spec::STR);
  data.set_file_name("arrays/k");
  try {
    load(files, data);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_NE(std::string(error.what()).find("arrays/k"), std::string::npos) << error.what();
  }
  // A name absent from the files map throws out_of_range instead.
  data.set_file_name("arrays/absent");
  EXPECT_THROW(load(files, data), std::out_of_range);
}

}  // namespace
}  // namespace ruvo
