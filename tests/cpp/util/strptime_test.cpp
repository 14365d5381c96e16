// Tests of the date parser: a table of directive behaviours and a cross-check against glibc.
#include "util/strptime.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <ctime>
#include <ostream>
#include <random>
#include <string>

namespace ruvo::util {
namespace {

// Calendar fields with the year and month as written (month 1 = January).
struct Fields {
  int year, month, day, hour, minute, second, weekday, day_of_year;
};

// Compares all eight fields, so the derived weekday and day of the year are checked along with the
// date.
bool operator==(const Fields& a, const Fields& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second && a.weekday == b.weekday &&
         a.day_of_year == b.day_of_year;
}

std::ostream& operator<<(std::ostream& out, const Fields& f) {
  return out << f.year << "-" << f.month << "-" << f.day << " " << f.hour << ":" << f.minute
             << ":" << f.second << " wday " << f.weekday << " yday " << f.day_of_year;
}

// tm_year counts from 1900 and tm_mon from 0, so tm_year 121 with tm_mon 2 becomes year 2021,
// month 3.
Fields fields_of(const std::tm& time) {
  return {time.tm_year + 1900, time.tm_mon + 1, time.tm_mday, time.tm_hour,
          time.tm_min,         time.tm_sec,     time.tm_wday, time.tm_yday};
}

// A consumed count meaning failure; no row that parses can consume a negative number of
// characters.
constexpr int kFails = -1;

struct ParseCase {
  const char* input;
  const char* format;
  int consumed;  // characters consumed, or kFails
  Fields expected;
};

std::ostream& operator<<(std::ostream& out, const ParseCase& c) {
  return out << "\"" << c.input << "\" by \"" << c.format << "\"";
}

// A record with no date fields set reads as day 0 of January 1900: Sunday 31 December 1899.
constexpr Fields kNoDate = {1900, 1, 0, 0, 0, 0, 0, 0};
// Placeholder for failing rows, whose fields are never compared.
constexpr Fields kUnused = {};

// Expected weekdays and days of the year were taken from Python's datetime.
const ParseCase kParseCases[] = {
    {"2021-03-07", "%Y-%m-%d", 10, {2021, 3, 7, 0, 0, 0, 0, 65}},
    {"2021-03-07 garbage", "%Y-%m-%d", 10, {2021, 3, 7, 0, 0, 0, 0, 65}},
    {"2021", "%Y", 4, {2021, 1, 1, 0, 0, 0, 5, 0}},
    {"07/04/69", "%D", 8, {1969, 7, 4, 0, 0, 0, 5, 184}},
    {"07/04/68", "%D", 8, {2068, 7, 4, 0, 0, 0, 3, 185}},
    {"20", "%C", 2, {2000, 1, 1, 0, 0, 0, 6, 0}},
    {"2014", "%C%y", 4, {2014, 1, 1, 0, 0, 0, 3, 0}},
    {"1420", "%y%C", 4, {2014, 1, 1, 0, 0, 0, 3, 0}},
    {"1420", "%y%y", 4, {2020, 1, 1, 0, 0, 0, 3, 0}},
    {"2014 20", "%Y %C", 7, {2000, 1, 1, 0, 0, 0, 6, 0}},
    {"12:30:00 AM", "%r", 11, {1900, 1, 0, 0, 30, 0, 0, 0}},
    {"12:30:00 PM", "%r", 11, {1900, 1, 0, 12, 30, 0, 0, 0}},
    {"01:30 pm", "%I:%M %p", 8, {1900, 1, 0, 13, 30, 0, 0, 0}},
    {"11 PM", "%H %p", 5, {1900, 1, 0, 23, 0, 0, 0, 0}},
    {"10 PM extra", "%I %p", kFails, kUnused},
    {"13 PM", "%H %p", kFails, kUnused},
    {"10 P", "%I %p", kFails, kUnused},
    {"friday 5 MAR 2001", "%A %d %b %Y", 17, {2001, 3, 5, 0, 0, 0, 5, 63}},
    {"2021-02-31", "%Y-%m-%d", 10, {2021, 2, 31, 0, 0, 0, 3, 61}},
    {"7", "%d", 1, {1900, 1, 7, 0, 0, 0, 0, 6}},
    {"07", "%d", 2, {1900, 1, 7, 0, 0, 0, 0, 6}},
    {"007", "%d", kFails, kUnused},
    {"45", "%d", 1, {1900, 1, 4, 0, 0, 0, 4, 3}},
    {"45", "%d%H", 2, {1900, 1, 4, 5, 0, 0, 4, 3}},
    {"35", "%d", kFails, kUnused},
    {"2021-13-01", "%Y-%m-%d", kFails, kUnused},
    {"2021-03", "%Y-%m-%d", kFails, kUnused},
    {"21", "%Ey", 2, {2021, 1, 1, 0, 0, 0, 5, 0}},
    {"21", "%Oy", 2, {2021, 1, 1, 0, 0, 0, 5, 0}},
    {"05", "%Ed", kFails, kUnused},
    {"05", "%Od", 2, {1900, 1, 5, 0, 0, 0, 5, 4}},
    {"21", "%EOy", kFails, kUnused},
    {"21", "%OOy", kFails, kUnused},
    {"7", "%Ok", kFails, kUnused},
    {"+0000", "%z", kFails, kUnused},
    {"UTC", "%Z", kFails, kUnused},
    {"2021", "%Y%", kFails, kUnused},
    {"2021", "%F", kFails, kUnused},
    // A day read before a year survives; one read inside a composite is not marked
    // given in the enclosing format, so a later year resets it.
    {"5 2001", "%d %Y", 6, {2001, 1, 5, 0, 0, 0, 5, 4}},
    {"07/04/69 2001", "%D %Y", 13, {2001, 7, 1, 0, 0, 0, 0, 181}},
    {"Sundays", "%A", 6, {1900, 1, 0, 0, 0, 0, 0, 0}},
    {"Jun 5", "%b %d", 5, {1900, 6, 5, 0, 0, 0, 2, 155}},
    {"Sept", "%b", 3, {1900, 9, 0, 0, 0, 0, 5, 0}},
    {"6", "%w", 1, {1900, 1, 0, 0, 0, 0, 6, 0}},
    {"7", "%w", kFails, kUnused},
    {"2021 060", "%Y %j", 8, {2021, 1, 1, 0, 0, 0, 5, 59}},
    {"0", "%j", kFails, kUnused},
    {"12:30:61", "%T", 8, {1900, 1, 0, 12, 30, 61, 0, 0}},
    {"12:30:62", "%T", kFails, kUnused},
    {"23:59", "%R", 5, {1900, 1, 0, 23, 59, 0, 0, 0}},
    {"53 00", "%U %W", 5, kNoDate},
    {"54", "%U", kFails, kUnused},
    {"12:30:15.123456789", "%H:%M:%S.%f", 18, {1900, 1, 0, 12, 30, 15, 0, 0}},
    {"1234567890", "%f", 9, kNoDate},
    {"2021 \t\n03", "%Y%n%m", 9, {2021, 3, 1, 0, 0, 0, 1, 59}},
    {"2021    03", "%Y %t%m", 10, {2021, 3, 1, 0, 0, 0, 1, 59}},
    {"2021-03", "%Y %m", kFails, kUnused},
    {"2021t03", "%YT%m", kFails, kUnused},
    {"100%", "%d%%", kFails, kUnused},
    {"10%", "%d%%", 3, {1900, 1, 10, 0, 0, 0, 3, 9}},
    {"+5", "%d", kFails, kUnused},
    {" 5", "%d", kFails, kUnused},
    {"03/07/21 12:30:00", "%c", 17, {2021, 3, 7, 12, 30, 0, 0, 65}},
    {"", "", 0, kNoDate},
    {"abc", "", 0, kNoDate},
};

// The table shows two-digit years 69 to 99 landing in 19xx and 00 to 68 in 20xx, and %d taking one
// digit when two would pass 31 ("45" reads 4).
class ParseTable : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, FieldsAndPosition) {
  const ParseCase& c = GetParam();
  std::tm time{};
  // Starts from a zeroed tm, so every field no directive sets stays 0 apart from what the parser
  // derives.
  const char* end = strptime_pythonic(c.input, c.format, &time);
  if (c.consumed == kFails) {
    EXPECT_EQ(end, nullptr);
    return;
  }
  ASSERT_NE(end, nullptr);
  // Text after the format is left unread rather than failing the parse, so "2021-03-07 garbage"
  // still consumes 10 characters.
  EXPECT_EQ(end - c.input, c.consumed);
  EXPECT_EQ(fields_of(time), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Directives, ParseTable, testing::ValuesIn(kParseCases));

// On success the safe form returns the same pointer and prints nothing; on failure it returns null
// and logs one ERROR line quoting the input and the format.
TEST(Strptime, SafeFormLogsOnlyFailures) {
  std::tm time{};
  testing::internal::CaptureStderr();
  const char* input = "2021-03-07 garbage";
  EXPECT_EQ(strptime_pythonic_safe(input, "%Y-%m-%d", &time), input + 10);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  testing::internal::CaptureStderr();
  EXPECT_EQ(strptime_pythonic_safe("abc", "%Y", &time), nullptr);
  const std::string line = testing::internal::GetCapturedStderr();
  // rfind at position 0 tests the prefix only; the time between prefix and tail is not checked.
  EXPECT_EQ(line.rfind("[ERROR][", 0), 0u) << line;
  const std::string tail = "]src/util/strptime.cpp:430: Cannot parse date `abc` using format `%Y`!\n";
  ASSERT_GE(line.size(), tail.size());
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
}

// Fields the format does not touch keep the caller's values.
TEST(Strptime, KeepsCallerFieldsAndWritesBeforeFailure) {
  std::tm time{};
  time.tm_hour = 13;
  time.tm_isdst = 1;
  ASSERT_NE(strptime_pythonic("2021", "%Y", &time), nullptr);
  EXPECT_EQ(time.tm_hour, 13);
  EXPECT_EQ(time.tm_isdst, 1);
  // An hour from the caller's record above 11 also refuses a marker.
  EXPECT_EQ(strptime_pythonic("PM", "%p", &time), nullptr);

  std::tm partial{};
  // The year was stored before the bad month stopped the parse (121 is 2021 minus 1900); tm_mday
  // reads 1 and tm_mon 0 afterwards.
  EXPECT_EQ(strptime_pythonic("2021-13-01", "%Y-%m-%d", &partial), nullptr);
  EXPECT_EQ(partial.tm_year, 121);
  EXPECT_EQ(partial.tm_mday, 1);
  EXPECT_EQ(partial.tm_mon, 0);
}

// An empty format consumes nothing yet fills weekday and day of year from year, month and day: 7
// March 2021 is a Sunday, and 31 + 28 + 7 = 66 gives day 65 counting from 0.
TEST(Strptime, EmptyFormatDerivesFromTheRecord) {
  std::tm time{};
  time.tm_year = 121;
  time.tm_mon = 2;
  time.tm_mday = 7;
  time.tm_wday = -1;
  time.tm_yday = -1;
  const char* input = "left alone";
  EXPECT_EQ(strptime_pythonic(input, "", &time), input);
  EXPECT_EQ(time.tm_wday, 0);
  EXPECT_EQ(time.tm_yday, 65);

  // A given day of the year is kept and no month or day is derived from it.
  std::tm given{};
  // %j is 1-based in the text and 0-based in tm, so 100 becomes 99.
  ASSERT_NE(strptime_pythonic("3 100", "%w %j", &given), nullptr);
  EXPECT_EQ(given.tm_wday, 3);
  EXPECT_EQ(given.tm_yday, 99);
  EXPECT_EQ(given.tm_mon, 0);
  EXPECT_EQ(given.tm_mday, 0);
}

// A tm_mon outside 0..11 makes the parse fail even for formats with no month and for an empty
// format, where the safe form logs its usual line.
TEST(Strptime, MonthOutsideTheYearFailsInsteadOfReadingPastTheTable) {
  for (int month : {12, -1, INT_MAX, INT_MIN}) {
    std::tm time{};
    time.tm_mon = month;
    EXPECT_EQ(strptime_pythonic("2021", "%Y", &time), nullptr) << month;
    EXPECT_EQ(strptime_pythonic("12:00", "%R", &time), nullptr) << month;
  }
  std::tm time{};
  time.tm_mon = 12;
  testing::internal::CaptureStderr();
  EXPECT_EQ(strptime_pythonic_safe("", "", &time), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Cannot parse date `` using format ``!"),
            std::string::npos);
}

TEST(Strptime, ExtremeCallerFieldsStayDefined) {
  // Run under the undefined-behaviour sanitizer: no overflow in the derived fields.
  for (int value : {INT_MAX, INT_MIN}) {
    std::tm time{};
    time.tm_year = value;
    time.tm_mday = value;
    time.tm_mon = 1;
    // The empty format still derives the weekday, which must land in 0..6 even with year and day
    // at INT_MAX or INT_MIN.
    ASSERT_NE(strptime_pythonic("", "", &time), nullptr);
    EXPECT_GE(time.tm_wday, 0);
    EXPECT_LE(time.tm_wday, 6);
  }
}

// The date parser against glibc's strptime on texts that strftime wrote from random
// UTC instants: both must agree on every field they read, and the derived weekday and
// day of the year must be those that timegm gives for the same date.
struct CrossCheckFormat {
  const char* format;
  bool keeps_year;  // false where a two-digit year folds the century
};

const CrossCheckFormat kCrossCheckFormats[] = {
    {"%Y-%m-%d %H:%M:%S", true},
    {"%d/%m/%y", false},
    {"%d %b %Y", true},
    {"%A, %B %d, %Y %I:%M:%S %p", true},
    {"%D %T", false},
};

std::ostream& operator<<(std::ostream& out, const CrossCheckFormat& check) {
  return out << "\"" << check.format << "\"";
}

class GlibcCrossCheck : public testing::TestWithParam<CrossCheckFormat> {};

// The fixed seed gives the same 2000 instants for each format on every run.
TEST_P(GlibcCrossCheck, AgreesOverRandomDates) {
  const CrossCheckFormat& check = GetParam();
  std::mt19937_64 generator(42);
  // 0001-01-01 to 9999-12-31 UTC.
  std::uniform_int_distribution<std::int64_t> instant(-62135596800, 253402300799);
  for (int i = 0; i < 2000; ++i) {
    const std::time_t seconds = static_cast<std::time_t>(instant(generator));
    std::tm source{};
    // gmtime_r gives UTC fields, so no time zone or daylight saving enters the text.
    ASSERT_NE(gmtime_r(&seconds, &source), nullptr);
    char text[128];
    // strftime returns 0 when the text does not fit the buffer, which would leave nothing to
    // parse.
    ASSERT_GT(std::strftime(text, sizeof text, check.format, &source), 0u);

    std::tm ours{};
    const char* end = strptime_pythonic(text, check.format, &ours);
    ASSERT_NE(end, nullptr) << text;
    // The parser must consume the whole text, not stop early.
    EXPECT_EQ(*end, '\0') << text;

    std::tm reference{};
    ASSERT_NE(::strptime(text, check.format, &reference), nullptr) << text;
    std::tm normalised = reference;
    // The reference's own weekday and day of year are not used: timegm on a copy computes them
    // from the date fields, and those are what the parser must derive.
    timegm(&normalised);
    EXPECT_EQ(fields_of(ours), (Fields{reference.tm_year + 1900, reference.tm_mon + 1,
                                       reference.tm_mday, reference.tm_hour, reference.tm_min,
                                       reference.tm_sec, normalised.tm_wday,
                                       normalised.tm_yday}))
        << text;
    if (check.keeps_year) {
      // Only four-digit-year formats can recover the source year; two-digit ones fold it into 1969
      // to 2068.
      EXPECT_EQ(ours.tm_year, source.tm_year) << text;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, GlibcCrossCheck, testing::ValuesIn(kCrossCheckFormats));

}  // namespace
}  // namespace ruvo::util
