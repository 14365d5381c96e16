// The prediction-interval map: group lookup, defaults, arithmetic by target type, refusals.
#include "pipeline/interval_map.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace ruvo {
namespace {

// Serialises the values as one of the spec array messages, the byte form the interval map reads
// from an archive file.
template <typename Array, typename T>
std::string array_bytes(const std::vector<T>& values) {
  Array array;
  for (const T& value : values) array.add_values(value);
  return array.SerializeAsString();
}

// Builds the side data of one interval and a frame with its columns.
struct IntervalFixture : ::testing::Test {
  // Lists one side-data array under the given field. The bytes go into the archive only when
  // in_archive is set, so false leaves a reference to a file the archive lacks.
  void add(google::protobuf::RepeatedPtrField<spec::ExternalData>* field, const std::string& name,
           spec::DataType type, const std::string& bytes, bool in_archive = true) {
    spec::ExternalData* data = field->Add();
    data->set_data_type(type);
    data->set_file_name(name);
    if (in_archive) files[name] = bytes;
  }
  // The map op whose key, value and missing lists give the group keys, the two offset arrays and
  // the two defaults.
  spec::MapOp& side() { return *interval.mutable_bounds_by_tgc(); }
  void column(const std::string& name, flex_type_enum type) {
    // Since C++17 the right side of an assignment is evaluated first, so size() is read before
    // operator[] inserts. Each column's index is therefore the count of earlier ones: y 0, g 1.
    columns[name] = {type, columns.size()};
    frame.append(name, type);
  }
  // Builds a fresh map from the current fixture state, so a test can change the side data and load
  // again; target names the column the bounds are computed around.
  IntervalMap make(const std::string& target = "y") { return IntervalMap(files, columns, interval, target); }

  // Archive contents by file name, filled only through add.
  ArchiveFiles files;
  // Declared columns with type and index, as the map sees them at load.
  ColumnMap columns;
  spec::PredictionInterval interval;
  RuvoFrame frame;
};

// Each bound is y plus an offset found by the position of the row's group among the keys. Group 2
// is key 1, so y 10 gives 10 - 2.5 = 7.5 and 10 + 2.5 = 12.5. Group 3 is not a key and takes the
// defaults: 10 - 9 = 1 and 10 + 9 = 19. Group 1 gives 1 - 1.5 = -0.5 and 1 + 1.5 = 2.5.
TEST_F(IntervalFixture, GroupOffsetsAndMissingDefaults) {
  frame.nrow = 3;
  column("y", flex_type_enum::FLOAT64);
  column("g", flex_type_enum::INT32);
  interval.add_tgc("g");
  add(side().mutable_key(), "k", spec::INT32, array_bytes<spec::Int32Array>(std::vector<int>{1, 2}));
  add(side().mutable_value(), "lo", spec::FLOAT64, array_bytes<spec::Float64Array>(std::vector<double>{-1.5, -2.5}));
  add(side().mutable_value(), "hi", spec::FLOAT64, array_bytes<spec::Float64Array>(std::vector<double>{1.5, 2.5}));
  add(side().mutable_missing(), "mlo", spec::FLOAT64, array_bytes<spec::Float64Array>(std::vector<double>{-9.0}));
  add(side().mutable_missing(), "mhi", spec::FLOAT64, array_bytes<spec::Float64Array>(std::vector<double>{9.0}));
  frame.at("y").get<double>() = {10.0, 10.0, 1.0};
  frame.at("g").get<int>() = {2, 3, 1};
  make()(frame);
  EXPECT_EQ(frame.at("y.lower").get<double>(), (std::vector<double>{7.5, 1.0, -0.5}));
  EXPECT_EQ(frame.at("y.upper").get<double>(), (std::vector<double>{12.5, 19.0, 2.5}));
}

// Keys are int64 while the group column is int32, so group 5 finds no key even though the values
// are equal. With no missing entries, both bounds fall back to an offset of zero and equal y.
TEST_F(IntervalFixture, KeysOfAnotherTypeNeverMatchAndNoDefaultsMeanZero) {
  frame.nrow = 1;
  column("y", flex_type_enum::INT64);
  column("g", flex_type_enum::INT32);
  interval.add_tgc("g");
  add(side().mutable_key(), "k", spec::INT64, array_bytes<spec::Int64Array>(std::vector<long>{5}));
  add(side().mutable_value(), "lo", spec::INT64, array_bytes<spec::Int64Array>(std::vector<long>{-1}));
  add(side().mutable_value(), "hi", spec::INT64, array_bytes<spec::Int64Array>(std::vector<long>{1}));
  frame.at("y").get<long>() = {40};
  frame.at("g").get<int>() = {5};
  make()(frame);
  EXPECT_EQ(frame.at("y.lower").get<long>(), (std::vector<long>{40}));
  EXPECT_EQ(frame.at("y.upper").get<long>(), (std::vector<long>{40}));
}

// A NaN group cell matches the stored NaN key, giving 2 - 1 and 2 + 1. The unmatched row takes the
// defaults: the only missing entry names a file the archive lacks and yields a NaN lower bound,
// while the upper default, having no entry, leaves y unchanged.
TEST_F(IntervalFixture, MissingGroupValueMatchesAStoredNaNAndAbsentDefaultIsNaN) {
  frame.nrow = 2;
  column("y", flex_type_enum::FLOAT32);
  column("g", flex_type_enum::FLOAT32);
  interval.add_tgc("g");
  const float nan = std::numeric_limits<float>::quiet_NaN();
  add(side().mutable_key(), "k", spec::FLOAT32, array_bytes<spec::Float32Array>(std::vector<float>{nan}));
  add(side().mutable_value(), "lo", spec::FLOAT32, array_bytes<spec::Float32Array>(std::vector<float>{-1.0f}));
  add(side().mutable_value(), "hi", spec::FLOAT32, array_bytes<spec::Float32Array>(std::vector<float>{1.0f}));
  add(side().mutable_missing(), "absent", spec::FLOAT32, "", false);
  frame.at("y").get<float>() = {2.0f, 2.0f};
  frame.at("g").get<float>() = {nan, 0.0f};
  make()(frame);
  EXPECT_EQ(frame.at("y.lower").get<float>()[0], 1.0f);
  EXPECT_EQ(frame.at("y.upper").get<float>()[0], 3.0f);
  EXPECT_TRUE(std::isnan(frame.at("y.lower").get<float>()[1]));
  EXPECT_EQ(frame.at("y.upper").get<float>()[1], 2.0f);
}

// Without group columns the value arrays can be empty and every row takes the defaults. int32
// arithmetic wraps, so 2147483647 + 2 becomes -2147483647, while 2147483647 - 3 stays 2147483644.
TEST_F(IntervalFixture, WithoutGroupsEveryRowTakesTheDefaultsAndIntegersWrap) {
  frame.nrow = 1;
  column("y", flex_type_enum::INT32);
  add(side().mutable_value(), "lo", spec::INT32, array_bytes<spec::Int32Array>(std::vector<int>{}));
  add(side().mutable_value(), "hi", spec::INT32, array_bytes<spec::Int32Array>(std::vector<int>{}));
  add(side().mutable_missing(), "mlo", spec::INT32, array_bytes<spec::Int32Array>(std::vector<int>{-3}));
  add(side().mutable_missing(), "mhi", spec::INT32, array_bytes<spec::Int32Array>(std::vector<int>{2}));
  frame.at("y").get<int>() = {2147483647};
  make()(frame);
  EXPECT_EQ(frame.at("y.lower").get<int>(), (std::vector<int>{2147483644}));
  EXPECT_EQ(frame.at("y.upper").get<int>(), (std::vector<int>{-2147483647}));
}

// Loading accepts a string target. The call appends y.lower and y.upper as string columns before
// refusing the type, so the frame keeps them after the error.
TEST_F(IntervalFixture, StringTargetAppendsColumnsThenFails) {
  frame.nrow = 1;
  column("y", flex_type_enum::STRING);
  add(side().mutable_value(), "lo", spec::STR, array_bytes<spec::StrArray>(std::vector<std::string>{}));
  add(side().mutable_value(), "hi", spec::STR, array_bytes<spec::StrArray>(std::vector<std::string>{}));
  const IntervalMap map = make();
  try {
    map(frame);
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "unsupported datatype string");
  }
  EXPECT_EQ(frame.column_map.at("y.lower").first, flex_type_enum::STRING);
  EXPECT_EQ(frame.column_map.at("y.upper").first, flex_type_enum::STRING);
}

// The target's type is remembered at load, so replacing y with a float32 column afterwards fails
// the call with both types named.
TEST_F(IntervalFixture, ATargetColumnOfAnotherTypeThanAtLoadFailsTheCall) {
  frame.nrow = 1;
  column("y", flex_type_enum::FLOAT64);
  add(side().mutable_value(), "lo", spec::FLOAT64, array_bytes<spec::Float64Array>(std::vector<double>{}));
  add(side().mutable_value(), "hi", spec::FLOAT64, array_bytes<spec::Float64Array>(std::vector<double>{}));
  const IntervalMap map = make();
  frame.at("y") = flexible_col(flex_type_enum::FLOAT32);
  try {
    map(frame);
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "target column y is float32, not float64");
  }
}

// Each load check in turn, on one fixture whose side data grows and shrinks between loads.
TEST_F(IntervalFixture, SideDataThatDoesNotFitFailsTheLoad) {
  column("y", flex_type_enum::FLOAT64);
  column("g", flex_type_enum::INT32);
  add(side().mutable_value(), "lo", spec::FLOAT64, array_bytes<spec::Float64Array>(std::vector<double>{1.0}));
  EXPECT_THROW(make(), std::invalid_argument);  // one offset array
  add(side().mutable_value(), "hi", spec::FLOAT32, array_bytes<spec::Float32Array>(std::vector<float>{1.0f}));
  EXPECT_THROW(make(), std::invalid_argument);  // offsets of another type than the target
  // Dropping the float32 hi restores a single offset array before the matching float64 one is
  // added.
  side().mutable_value()->RemoveLast();
  add(side().mutable_value(), "hi", spec::FLOAT64, array_bytes<spec::Float64Array>(std::vector<double>{1.0}));
  EXPECT_NO_THROW(make());
  // A target missing from the column map fails with out_of_range, not invalid_argument.
  EXPECT_THROW(make("absent"), std::out_of_range);
  // Keys are checked against the offsets even though no group column is named yet.
  add(side().mutable_key(), "k", spec::INT32, array_bytes<spec::Int32Array>(std::vector<int>{1, 2}));
  EXPECT_THROW(make(), std::invalid_argument);  // offsets for one group, keys for two
  side().mutable_key()->RemoveLast();
  // Unlike a missing default, a key file absent from the archive fails the load.
  add(side().mutable_key(), "k2", spec::INT32, "", false);
  EXPECT_THROW(make(), std::out_of_range);
  side().mutable_key()->RemoveLast();
  // A group column absent from the column map also fails the load; g is declared but never made a
  // group here.
  interval.add_tgc("absent");
  EXPECT_THROW(make(), std::out_of_range);
}

}  // namespace
}  // namespace ruvo
