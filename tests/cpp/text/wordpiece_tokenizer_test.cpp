// The WordPiece tokeniser on the cases its rules single out.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "text/wordpiece_tokenizer.hpp"
#include "tokenizer_files.hpp"

namespace ruvo {
namespace {

using testing::TokenizerFiles;

// A token's id is its position in this list, so [PAD] is 0 and [UNK] is 1. Case and accent
// variants are separate entries, so the lower flag changes which id comes out.
const std::vector<std::string> vocabulary = {
    "[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "hello", "world", ",", "!", "cafe", "café", "Café", "中", "文",
    "un", "##aff", "##able", "una", "[", "]", "sep", "a", "b", "ab", "##c", "x", "y", "\xF0\x9F\x98\x80", "Hello"};

// A token missing from the list gives vocabulary.size(), which is 29.
int id(const std::string& token) {
  return static_cast<int>(std::find(vocabulary.begin(), vocabulary.end(), token) - vocabulary.begin());
}

struct Case {
  const char* label;
  bool lower;
  std::string text;
  std::vector<std::string> tokens;
};

// gtest prints a failing parameter as its label instead of as raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.label; }

class WordPieceTest : public ::testing::TestWithParam<Case> {};

TEST_P(WordPieceTest, GivesTheIdsOfTheRules) {
  const Case& c = GetParam();
  TokenizerFiles files;
  // The file name is the model name passed to the tokenizer below, followed by -vocab.pb.
  files.vocabulary("m-vocab.pb", vocabulary);
  BertTokenizer tokenizer("m", c.lower, files.lib_dir);
  std::vector<int> expected;
  for (const auto& token : c.tokens) expected.push_back(id(token));
  EXPECT_EQ(tokenizer.convert_text_to_ids(c.text), expected);
}

// 101 characters, one more than the LongerThan100 case names.
const std::string long_word(101, 'a');

// With lowering on, [SEP] is plain text and splits into "[", "sep" and "]". "unaffable" takes the
// longest first piece, "una", and the rest has no "##" piece, so the whole word becomes [UNK],
// even though un + ##aff + ##able would cover it.
INSTANTIATE_TEST_SUITE_P(
    Rules, WordPieceTest,
    ::testing::Values(
        Case{"Empty", true, "", {}}, Case{"AllWhiteSpace", true, " \t\n ", {}},
        Case{"LowerCasedWithPunctuation", true, "Hello, World!", {"hello", ",", "world", "!"}},
        Case{"AccentDroppedWhenLowerCasing", true, "Caf\xC3\xA9", {"cafe"}},
        Case{"AccentAndCaseKeptOtherwise", false, "Caf\xC3\xA9", {"Café"}},
        Case{"IdeographsApart", false, "中文中", {"中", "文", "中"}},
        Case{"OutsideTheBasicPlaneOnce", false, "\xF0\x9F\x98\x80", {"\xF0\x9F\x98\x80"}},
        Case{"SpecialTokenBetweenLetters", false, "ab[SEP]x", {"ab", "[SEP]", "x"}},
        Case{"SpecialTokenLowerCasedIsText", true, "ab[SEP]x", {"ab", "[", "sep", "]", "x"}},
        Case{"NoPieceAtTheStart", true, "zzz", {"[UNK]"}}, Case{"TailWithoutPiece", true, "abz", {"[UNK]"}},
        Case{"LongerThan100", true, long_word, {"[UNK]"}},
        Case{"LongestFirstPieceWins", true, "abc", {"ab", "##c"}},
        Case{"LongestFirstPieceWinsEvenWhenTheRestFails", true, "unaffable", {"[UNK]"}},
        Case{"ControlAndFormatRemoved", true, "a\xE2\x80\x8B" "b\x01 x\ty\rab", {"ab", "x", "y", "ab"}}),
    [](const auto& info) { return std::string(info.param.label); });

// 1100 copies of "w " are capped at 1024 tokens. The last token holds words 1024 through 1100,
// which is 77 words joined by 76 blanks, so its length is 153.
TEST(WordPiece, MoreThan1024WordsKeepsTheRestInOneToken) {
  icu::UnicodeString text;
  for (int i = 0; i < 1100; ++i) text.append(icu::UnicodeString(u"w "));
  const auto tokens = whitespace_tokenize(text);
  ASSERT_EQ(tokens.size(), 1024u);
  EXPECT_EQ(tokens[1022], icu::UnicodeString(u"w"));
  EXPECT_EQ(tokens[1023].length(), 2 * (1100 - 1023) - 1);
}

// Three loads are tried: no file at all, a file the loader rejects, and a vocabulary without
// [MASK]. The last must throw out_of_range with a message that names the file's path.
TEST(WordPiece, MissingSpecialTokenOrFileFailsTheLoad) {
  TokenizerFiles files;
  EXPECT_THROW(BertTokenizer("m", true, files.lib_dir), std::invalid_argument);
  files.write("m-vocab.pb", "\xFF");
  EXPECT_THROW(BertTokenizer("m", true, files.lib_dir), std::invalid_argument);
  files.vocabulary("m-vocab.pb", {"[PAD]", "[UNK]", "[CLS]", "[SEP]"});
  try {
    BertTokenizer("m", true, files.lib_dir);
    // Reached only if the constructor returned without throwing.
    ADD_FAILURE() << "a vocabulary without [MASK] loaded";
  } catch (const std::out_of_range& error) {
    EXPECT_EQ(std::string(error.what()), "map::at: the vocabulary " + files.path("m-vocab.pb") + " has no \"[MASK]\"");
  }
}

}  // namespace
}  // namespace ruvo
