// Lower-casing and accent stripping against ICU's transliterators over every code
// point, and the UTF-8 conversions against ICU's own.
#include <gtest/gtest.h>

#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <memory>
#include <string>
#include <vector>

#include "text/utf16_text.hpp"

namespace ruvo {
namespace {

// Every code point but the surrogates, in blocks of 4096: each alone between
// blanks, then all in a row; then final-sigma and dotted-I contexts.
std::vector<icu::UnicodeString> every_code_point() {
  std::vector<icu::UnicodeString> texts;
  // Block starts run 0, 0x1000, … up to 0x10f000, which is 272 blocks; each gives a spaced and a
  // packed text, so 544 texts come before the context string.
  for (UChar32 block = 0; block <= 0x10ffff; block += 0x1000) {
    icu::UnicodeString spaced, packed;
    for (UChar32 c = block; c < block + 0x1000; ++c) {
      // Skipping the surrogate range leaves the 0xd000 block with only its first 2048 code points.
      if (c >= 0xd800 && c <= 0xdfff) continue;
      // The spaced copy isolates each code point between blanks, while the packed copy puts every
      // one beside its neighbours, so context-sensitive mappings are exercised both ways.
      spaced.append(c).append(u' ');
      packed.append(c);
    }
    texts.push_back(spaced);
    texts.push_back(packed);
  }
  texts.emplace_back(u"ΣΑΣ ΑΣ. Α.Σ ΑΣ\u0301 ΑΣΑ İ Iİ ẞ ǅ ﬃ Ⅻ ＡＢ");
  return texts;
}

std::unique_ptr<icu::Transliterator> transliterator(const char* id) {
  UErrorCode status = U_ZERO_ERROR;
  // The unique_ptr takes ownership of the transliterator that createInstance returns.
  std::unique_ptr<icu::Transliterator> result(icu::Transliterator::createInstance(id, UTRANS_FORWARD, status));
  // EXPECT rather than ASSERT, since gtest's ASSERT macros cannot be used in a function that
  // returns a value.
  EXPECT_TRUE(U_SUCCESS(status)) << id;
  return result;
}

TEST(Utf16Text, LowerCaseIsTheLowerTransliterator) {
  const auto lower = transliterator("Lower");
  for (const icu::UnicodeString& text : every_code_point()) {
    icu::UnicodeString expected = text, ours = text;
    lower->transliterate(expected);
    // The second argument is false for every generated text and true only for the ASCII-only text
    // below.
    lower_case(ours, false);
    // ASSERT stops at the first text that differs, and the message names the code point the text
    // starts with.
    ASSERT_TRUE(ours == expected) << "from U+" << std::hex << text.char32At(0);
  }
  icu::UnicodeString ascii, expected;
  // All 128 code units below 0x80, controls included, are checked through the true path.
  for (UChar c = 0; c < 0x80; ++c) ascii.append(c);
  expected = ascii;
  lower->transliterate(expected);
  lower_case(ascii, true);
  EXPECT_TRUE(ascii == expected);
}

TEST(Utf16Text, StripAccentsIsTheDecomposeAndRemoveMarksTransliterator) {
  const auto stripper = transliterator("NFKD; [:Nonspacing Mark:] Remove");
  icu::UnicodeString scratch;
  for (const icu::UnicodeString& text : every_code_point()) {
    icu::UnicodeString expected = text, ours = text;
    stripper->transliterate(expected);
    // One scratch string is reused for every text.
    strip_accents(ours, scratch);
    ASSERT_TRUE(ours == expected) << "from U+" << std::hex << text.char32At(0);
  }
}

TEST(Utf16Text, ConversionsMatchIcu) {
  for (const std::string& bytes : {std::string("plain"), std::string("é日本😀"), std::string("\xff\xfe" "a\xc3"),
                                   std::string("\xed\xa0\x80" "b\xf4\x90\x80\x80"), std::string()}) {
    icu::UnicodeString ours("left over");
    assign_utf8(ours, bytes);
    EXPECT_TRUE(ours == icu::UnicodeString::fromUTF8(bytes));
  }
  const std::u16string units = u"a\xd800" u"b\xdc00\U0001F600\xd83d";
  std::string ours = "x";
  append_utf8(ours, units);
  std::string expected = "x";
  icu::UnicodeString(units.data(), static_cast<int32_t>(units.size())).toUTF8String(expected);
  EXPECT_EQ(ours, expected);
}

}  // namespace
}  // namespace ruvo
