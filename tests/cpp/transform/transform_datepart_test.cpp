// The date-part step: stated dates, a sweep of calendar times (well formed and
// not) against the C library's timegm and strftime, and refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "step_rig.hpp"

namespace ruvo {
namespace {

using namespace testing;

spec::Transformation datepart_step(spec::DatepartOpType type) {
  spec::Transformation step = testing::one_to_one("t", "y");
  step.mutable_datepart_op()->set_type(type);
  return step;
}

// This order fixes the row order of parts_of's result and of the expected tables.
const std::vector<spec::DatepartOpType> all_parts = {spec::YEAR,    spec::QUARTER, spec::MONTH,     spec::WEEK,
                                                     spec::WEEKDAY, spec::DAY,     spec::DAYOFYEAR, spec::HOUR,
                                                     spec::MINUTE,  spec::SECOND};

// Every part of every cell, part by part.
std::vector<std::vector<long>> parts_of(const std::vector<tm>& times) {
  // One rig serves all ten builds: each run overwrites "y", which is copied out before the next
  // part, and "t" must come out unchanged.
  StepRig rig({{"t", flex_type_enum::DATETIME}, {"y", flex_type_enum::INT64}}, times.size());
  rig.set("t", times);
  std::vector<std::vector<long>> parts;
  for (const auto part : all_parts) {
    const auto transform = rig.build(datepart_step(part));
    EXPECT_EQ(rig.run(*transform), "");
    parts.push_back(std::get<std::vector<long>>(rig.get("y")));
  }
  EXPECT_CELLS(rig.get("t"), Cells(times));
  return parts;
}

TEST(DatepartStep, StatedDates) {
  const auto parts = parts_of({make_tm(2020, 1, 1, 0, 0, 0, 3, 0), make_tm(2021, 1, 1, 13, 14, 15, 5, 0),
                               make_tm(2020, 12, 31, 23, 59, 58, 4, 365), make_tm(1970, 1, 1, 0, 0, 0, 4, 0),
                               make_tm(1969, 12, 31, 23, 59, 59, 3, 364),
                               // 2021-02-30 as a parser stores it: not missing, the fields as stored.
                               make_tm(2021, 2, 30, 0, 0, 0, 2, 60)});
  const long na = int64_missing;
  // Rows follow all_parts. Weekday counts Monday as 0, so Wednesday 2020-01-01 gives 2, and
  // 2021-01-01 falls in week 53. The 1969 time is missing in every part. The stored 2021-02-30
  // gives month 2, day 30 and day of year 61 from its yday of 60.
  const std::vector<std::vector<long>> expected = {
      {2020, 2021, 2020, 1970, na, 2021}, {1, 1, 4, 1, na, 1},    {1, 1, 12, 1, na, 2},   {1, 53, 53, 1, na, 9},
      {2, 4, 3, 3, na, 1},               {1, 1, 31, 1, na, 30},  {1, 1, 366, 1, na, 61}, {0, 13, 23, 0, na, 0},
      {0, 14, 59, 0, na, 0},             {0, 15, 58, 0, na, 0}};
  EXPECT_EQ(parts, expected);
}

// Missing exactly when timegm of a copy is negative; the week as strftime's
// "%V" writes it; the other parts from the stored fields.
TEST(DatepartStep, SweepAgreesWithTheCLibrary) {
  std::vector<tm> times;
  for (long day = -800; day < 60000; day += 3) {  // 1967 to 2134, leap days and year ends included
    // day % 86400 equals day over this range, so each day adds seven seconds to the time: day 10
    // gives 864070, 00:01:10 on 1970-01-11, and negative days move back.
    const std::time_t instant = day * 86400 + (day % 86400) * 7;
    tm time{};
    gmtime_r(&instant, &time);
    times.push_back(time);
  }
  // Fixed seed, so the same out-of-range fields are tested on every run: years from 1870 to 2070,
  // months up to ±20, hours up to ±40, and days, minutes and seconds up to ±400.
  std::mt19937 random(5);
  std::uniform_int_distribution<int> any(-400, 400);
  for (int i = 0; i < 3000; ++i) {
    tm time{};
    time.tm_year = 70 + any(random) / 4;
    time.tm_mon = any(random) / 20;
    time.tm_mday = any(random);
    time.tm_hour = any(random) / 10;
    time.tm_min = any(random);
    time.tm_sec = any(random);
    // Adding 400 keeps the remainder non-negative, so weekday and year-day stay in 0 to 6 and 0 to
    // 365.
    time.tm_wday = (any(random) + 400) % 7;
    time.tm_yday = (any(random) + 400) % 366;
    times.push_back(time);
  }
  for (int extreme : {1 << 29, -(1 << 29), std::numeric_limits<int>::max()}) {
    tm time = make_tm(2000, 1, 1, 0, 0, 0, 6, 0);
    time.tm_year = extreme;
    times.push_back(time);
    time = make_tm(2000, 1, 1, 0, 0, 0, 9, 400);
    time.tm_sec = extreme;
    times.push_back(time);
  }
  const auto parts = parts_of(times);
  for (size_t row = 0; row < times.size(); ++row) {
    tm copy = times[row];
    // timegm normalises the struct it is given, so it gets a copy and the expected parts keep the
    // stored fields.
    const bool missing = timegm(&copy) < 0;
    char week[100];
    std::strftime(week, sizeof week, "%V", &times[row]);
    const tm& t = times[row];
    // 1900L makes the sum long, so a tm_year of INT_MAX cannot overflow; (wday + 6) % 7 turns
    // Sunday's 0 into 6 and Monday's 1 into 0.
    const std::vector<long> expected = {t.tm_year + 1900L, t.tm_mon / 3 + 1, t.tm_mon + 1,
                                        std::strtol(week, nullptr, 10), (t.tm_wday + 6) % 7, t.tm_mday,
                                        t.tm_yday + 1, t.tm_hour, t.tm_min, t.tm_sec};
    for (size_t part = 0; part < all_parts.size(); ++part) {
      // ASSERT ends the test at the first mismatch instead of reporting every row.
      ASSERT_EQ(parts[part][row], missing ? int64_missing : expected[part])
          << "row " << row << " part " << all_parts[part] << " " << describe(Cells(std::vector<tm>{t}));
    }
  }
}

struct DatepartRefusal {
  std::string label;
  flex_type_enum in;
  flex_type_enum out;
  int type;
  std::string message;
};

class DatepartRefusalTest : public ::testing::TestWithParam<DatepartRefusal> {};

TEST_P(DatepartRefusalTest, LoadsWithOneErrorLineAndFailsWhenRun) {
  const DatepartRefusal& c = GetParam();
  StepRig rig({{"t", c.in}, {"y", c.out}}, 1);
  // The int is cast so a case can pass any number, such as 0 and 11, which the step refuses as
  // unknown.
  const auto transform = rig.build(datepart_step(static_cast<spec::DatepartOpType>(c.type)));
  EXPECT_EQ(transform->type_case, 17u);
  EXPECT_EQ(testing::error_messages(rig.log), std::vector<std::string>{c.message});
  EXPECT_EQ(rig.run(*transform), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DatepartRefusalTest,
    ::testing::Values(
        DatepartRefusal{"UnknownPart", flex_type_enum::DATETIME, flex_type_enum::INT64, 0, "unknown datepart op type"},
        DatepartRefusal{"PartAboveSecond", flex_type_enum::DATETIME, flex_type_enum::INT64, 11,
                        "unknown datepart op type"},
        DatepartRefusal{"StringInput", flex_type_enum::STRING, flex_type_enum::INT64, 1,
                        "datepart reads a datetime column into an int64 column, not string into int64"},
        DatepartRefusal{"Int32Output", flex_type_enum::DATETIME, flex_type_enum::INT32, 1,
                        "datepart reads a datetime column into an int64 column, not datetime into int32"}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace ruvo
