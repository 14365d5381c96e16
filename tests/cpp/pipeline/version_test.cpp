// The runtime version and the interpreter-version check.
#include "pipeline/version.hpp"

#include <gtest/gtest.h>

namespace ruvo {
namespace {

TEST(PythonVersion, MatchesMajorMinorNotFollowedByADigit) {
  // A match needs the interpreter string to start with the version and not continue with a digit:
  // "3.11+" passes because '+' is not a digit, "3.110" fails on the trailing 0, and the empty
  // string fails.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"3.11", true},  {"3.11.7", true}, {"3.11.7 (main, May  9 2026) [GCC 12.2.0]", true},
      {"3.11+", true}, {"3.110", false}, {"3.1", false}, {"2.7", false}, {"3.12.0", false}, {"", false}};
  for (const auto& [interpreter, expected] : cases) {
    EXPECT_EQ(python_version_matches("3.11", interpreter), expected) << interpreter;
  }
  // The same rule with a shorter version: "3.1" accepts "3.1.4", where a dot follows, but rejects
  // "3.11", where a digit follows.
  EXPECT_TRUE(python_version_matches("3.1", "3.1.4"));
  EXPECT_FALSE(python_version_matches("3.1", "3.11"));
}

TEST(PythonVersion, MismatchMessageNamesBothVersions) {
  EXPECT_EQ(python_version_mismatch_message("3.11", "3.12.1 (main)"),
            "Python version mismatch: module was compiled for Python 3.11, but the interpreter version is "
            "incompatible: 3.12.1 (main).");
}

TEST(RuvoVersion, IsTheRuntimeRelease) { EXPECT_EQ(ruvo_version, "2.7.11"); }

}  // namespace
}  // namespace ruvo
