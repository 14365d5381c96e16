// The white-space split agrees with ICU's own "\s+" split field for field.
#include <gtest/gtest.h>

#include <unicode/regex.h>

#include <string>
#include <vector>

#include "text/unicode_text.hpp"

namespace ruvo {
namespace {

// Splits with ICU's "\s+" regex into at most capacity fields, ICU leaving the rest in the last
// field, and converts each field back to UTF-8.
std::vector<std::string> icu_split(const std::string& text, int capacity) {
  UErrorCode status = U_ZERO_ERROR;
  icu::RegexMatcher matcher(icu::UnicodeString(u"\\s+"), 0, status);
  EXPECT_TRUE(U_SUCCESS(status));
  std::vector<icu::UnicodeString> fields(capacity);
  const int count = matcher.split(from_utf8(text), fields.data(), capacity, status);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(to_utf8(fields[i]));
  return out;
}

// split_on_space_runs works on UTF-16 text, so input and fields pass through the same conversions
// as the ICU side.
std::vector<std::string> our_split(const std::string& text, int capacity) {
  std::vector<std::string> out;
  for (const auto& field : split_on_space_runs(from_utf8(text), capacity)) out.push_back(to_utf8(field));
  return out;
}

TEST(SplitOnSpaceRuns, AgreesWithIcu) {
  std::string every_space;
  for (UChar32 c = 0; c <= 0x3000; ++c) {
    // Joins three ICU white-space tests so a code point counted as space by any of them is
    // checked, each placed after an x to give one field per space.
    if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) || u_isWhitespace(c) || u_isspace(c)) {
      every_space += "x" + to_utf8(icu::UnicodeString(c));
    }
  }
  std::string many_words;
  // 1100 words, with every third (i % 3 == 0) followed by " \t " instead of one space; at capacity
  // 1024 the words outnumber the fields, so the remainder lands in the last one.
  for (int i = 0; i < 1100; ++i) many_words += "w" + std::to_string(i) + (i % 3 ? " " : " \t ");
  // Besides plain tabs and newlines, the texts mix ASCII control separators and multi-byte spaces,
  // at the start, the end and between words.
  const std::vector<std::string> texts = {"", " ", "a", "  a  b  ", "a\tb\nc\rd\fe\vf", "\xC2\xA0" "a\xE3\x80\x80", "a\x1c b\x1f",
                                          "a\xC2\x85" "b\xE2\x80\xA8", every_space, many_words, "  " + many_words + " "};
  for (const auto& text : texts) {
    // Capacity 1 must return the whole input as one field; 1024 is below the word count of the
    // long texts.
    for (const int capacity : {1, 2, 3, 1024}) {
      EXPECT_EQ(our_split(text, capacity), icu_split(text, capacity)) << "capacity " << capacity << " text " << text;
    }
  }
}

}  // namespace
}  // namespace ruvo
