// Splitting on runs of blanks, against ICU's own regex split into a fixed array.
#include <gtest/gtest.h>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <vector>

#include "text/keras_tokenizer.hpp"

namespace ruvo {
namespace {

// Splits with ICU's " +" regex into at most capacity fields; when the fields run out, ICU leaves
// the unsplit rest of the input in the last one.
std::vector<std::u16string> icu_split(const std::u16string& text, int capacity) {
  UErrorCode status = U_ZERO_ERROR;
  icu::RegexMatcher splitter(icu::UnicodeString(u" +"), 0, status);
  std::vector<icu::UnicodeString> fields(static_cast<std::size_t>(capacity));
  const int count = splitter.split(icu::UnicodeString(text.data(), static_cast<int32_t>(text.size())), fields.data(),
                                   capacity, status);
  EXPECT_TRUE(U_SUCCESS(status));
  std::vector<std::u16string> result;
  for (int i = 0; i < count; ++i) result.emplace_back(fields[i].getBuffer(), fields[i].length());
  return result;
}

// The views that split_on_blanks fills point into text, so they are copied into owned strings
// before the function returns.
std::vector<std::u16string> our_split(const std::u16string& text, std::size_t capacity) {
  std::vector<std::u16string_view> fields;
  split_on_blanks(text, capacity, fields);
  return {fields.begin(), fields.end()};
}

TEST(SplitOnBlanks, MatchesIcuRegexSplit) {
  // Only the space character separates: "a\tb c" keeps the tab inside its first field.
  const std::vector<std::u16string> texts = {u"",      u" ",       u"   ",        u"a",         u"a b",
                                             u" a",    u"a ",      u"  a  b  ",   u"a\tb c",    u"a b c",
                                             u"a b ",  u"a b c ",  u"a  b  c  d", u"é 日本 \U0001F600", u" a b c d e"};
  // Capacities 1 to 4 are below the field count of several texts, which exercises the case where
  // the remainder fills the last field.
  for (const std::size_t capacity : {1, 2, 3, 4, 100}) {
    for (const std::u16string& text : texts) {
      EXPECT_EQ(our_split(text, capacity), icu_split(text, static_cast<int>(capacity)))
          << "capacity " << capacity << ", text of " << text.size() << " units";
    }
  }
}

TEST(SplitOnBlanks, AFullSplitKeepsTheRestInItsLastField) {
  std::u16string text;
  // With 10002 words, the expected last field of three words and a trailing blank holds when the
  // first capacity-1 fields take one w each, which makes the constant 10000.
  for (int word = 0; word < 10002; ++word) text += u"w ";
  const auto fields = our_split(text, keras_split_capacity);
  ASSERT_EQ(fields.size(), keras_split_capacity);
  EXPECT_EQ(fields.back(), u"w w w ");
  EXPECT_EQ(fields, icu_split(text, static_cast<int>(keras_split_capacity)));
}

}  // namespace
}  // namespace ruvo
