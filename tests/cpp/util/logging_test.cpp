// Log lines: header shape and the stream of each level.
#include "util/logging.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "flexible_type/flexible_type.hpp"

namespace ruvo {
namespace {

// tag, "[", 24-character ctime text, "]", path, ":", decimal line, ": ", message.
const std::regex header(R"(^\[(INFO|WARN|ERROR)\]\[[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4}\]tests/cpp/util/logging_test\.cpp:[1-9]\d*: (.*)\n$)");

// Standard output must hold exactly one header-shaped line ending in a newline, and standard error
// nothing; the last regex group is the streamed message.
TEST(LogMessage, InfoGoesToStandardOutput) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  { RUVO_LOG_INFO << "count " << 3; }
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(out, match, header)) << out;
  EXPECT_EQ(match[1], "INFO");
  EXPECT_EQ(match[2], "count 3");
}

// Each stream capture is read straight after its line, so the two texts are checked separately; an
// ERROR with nothing streamed still prints a full header followed by an empty message.
TEST(LogMessage, WarnAndErrorGoToStandardError) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The flexible value made from byte 1 must print as "True" when streamed.
  RUVO_LOG_WARN << "value " << flexible_type::from_bool_byte(1);
  const std::string warn = ::testing::internal::GetCapturedStderr();
  ::testing::internal::CaptureStderr();
  RUVO_LOG_ERROR;
  const std::string error = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(warn, match, header)) << warn;
  EXPECT_EQ(match[1], "WARN");
  EXPECT_EQ(match[2], "value True");
  ASSERT_TRUE(std::regex_match(error, match, header)) << error;
  EXPECT_EQ(match[1], "ERROR");
  EXPECT_EQ(match[2], "");
}

}  // namespace
}  // namespace ruvo
