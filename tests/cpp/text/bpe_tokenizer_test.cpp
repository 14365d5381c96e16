// The byte-level BPE tokeniser: the pre-tokeniser against ICU's own pattern, merge
// order, bad resource files and the bounded cache.
#include <gtest/gtest.h>

#include <unicode/regex.h>

#include <climits>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "text/bpe_tokenizer.hpp"
#include "text/unicode_text.hpp"
#include "tokenizer_files.hpp"

namespace ruvo {
namespace {

using testing::TokenizerFiles;

// Runs the reference pre-tokenisation pattern with ICU's regex engine and collects each match as
// UTF-8; our_pretokens must produce the same list.
std::vector<std::string> icu_pretokens(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  icu::RegexMatcher matcher(
      icu::UnicodeString::fromUTF8("'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+"),
      0, status);
  EXPECT_TRUE(U_SUCCESS(status));
  const icu::UnicodeString input = from_utf8(text);  // the matcher keeps a reference
  matcher.reset(input);
  std::vector<std::string> out;
  while (matcher.find()) out.push_back(to_utf8(matcher.group(status)));
  return out;
}

// The spans from bpe_pretokenize index the cleaned string, so pieces are cut from it rather than
// from the raw input.
std::vector<std::string> our_pretokens(const std::string& text) {
  const std::string clean = well_formed_utf8(text);
  std::vector<std::string> out;
  for (const auto& [start, size] : bpe_pretokenize(clean)) out.push_back(clean.substr(start, size));
  return out;
}

TEST(BpePretokenize, AgreesWithTheIcuPattern) {
  std::string every_space;
  // Collects every code point up to U+3000 that either ICU test calls white space, each written
  // twice between a letter and a digit, so runs of each kind meet both the \s+(?!\S) and \s+
  // alternatives.
  for (UChar32 c = 0; c <= 0x3000; ++c) {
    if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) || u_isWhitespace(c)) {
      every_space += "a" + to_utf8(icu::UnicodeString(c)) + to_utf8(icu::UnicodeString(c)) + "1";
    }
  }
  // The texts cover contractions (including an upper-case 'S and an unknown 'x), non-Latin letters
  // and numbers, malformed bytes, trailing blanks and mixed punctuation.
  const std::vector<std::string> texts = {
      "", " ", "   ", "Hello world", "a   b", "end   ", "1,234,567 and 89", "it's we're they've I'm you'll he'd 'S 'x",
      "''s", "caf\xC3\xA9 na\xC3\xAFve \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80\xF0\x9F\x98\x81!", " \t\n x",
      "\xE2\x85\xA0\xE2\x85\xA1 \xC2\xB2\xC2\xB3 \xD9\xA3", "a\xFF\xFE b\xC3", "?! ...", every_space};
  for (const auto& text : texts) EXPECT_EQ(our_pretokens(text), icu_pretokens(text)) << text;
}

// A tokeniser over the letters a, b, c, d with the given merges.
struct BpeRig {
  // Ids follow list order: a 5, b 6, c 7, d 8, ab 9, bc 10, cd 11, abc 12, abcd 13.
  explicit BpeRig(const std::vector<std::tuple<std::string, std::string, int>>& merges) {
    files.vocabulary("m-vocab.pb", {"<unk>", "<pad>", "<s>", "</s>", "<mask>", "a", "b", "c", "d", "ab", "bc", "cd",
                                    "abc", "abcd"});
    files.merges("m", merges);
  }
  TokenizerFiles files;
};

TEST(RobertaTokenizer, MergesByRankWithTiesToTheFirstPairInOrder) {
  struct Case {
    std::vector<std::tuple<std::string, std::string, int>> merges;
    std::vector<std::string> pieces;
  };
  // Lower rank merges first: in the first case bc (rank 0) beats ab (rank 1), giving a, bc, d,
  // since no merge joins a with bc; in the third the later entries set ab to 5 and bc to 3, so bc
  // still wins.
  const Case cases[] = {
      {{{"a", "b", 1}, {"b", "c", 0}}, {"a", "bc", "d"}},
      {{{"b", "c", 0}, {"a", "b", 0}}, {"ab", "c", "d"}},                    // equal ranks: ("a","b") sorts first
      {{{"b", "c", 7}, {"a", "b", 0}, {"b", "c", 3}, {"a", "b", 5}}, {"a", "bc", "d"}},  // the later rank counts
      {{{"a", "b", INT_MAX}}, {"a", "b", "c", "d"}},                          // never applied
      {{{"a", "b", 0}, {"ab", "c", 1}, {"c", "d", 2}}, {"abc", "d"}},
  };
  for (const auto& c : cases) {
    BpeRig rig(c.merges);
    RobertaTokenizer tokenizer("m", rig.files.lib_dir);
    EXPECT_EQ(tokenizer.bpe_("abcd"), c.pieces);
  }
}

TEST(RobertaTokenizer, SpecialIdsFallBackToUnknown) {
  TokenizerFiles files;
  files.vocabulary("m-vocab.pb", {"a", "<unk>", "</s>"});
  files.merges("m", {});
  RobertaTokenizer tokenizer("m", files.lib_dir);
  EXPECT_EQ(tokenizer.unk_token_id, 1);
  EXPECT_EQ(tokenizer.sep_token_id, 2);
  EXPECT_EQ(tokenizer.cls_token_id, 1);
  EXPECT_EQ(tokenizer.pad_token_id, 1);
  EXPECT_EQ(tokenizer.mask_token_id, 1);
  // " é" is three bytes, three characters, no merge: all unknown; "a" is a piece.
  EXPECT_EQ(tokenizer.convert_text_to_ids("a \xC3\xA9"), (std::vector<int>{0, 1, 1, 1}));
}

TEST(RobertaTokenizer, BadResourceFilesFailTheLoadNamingTheFile) {
  TokenizerFiles files;
  const std::string vocab = files.path("m-vocab.pb");
  struct Case {
    std::string label;
    std::function<void()> prepare;
    std::string message;
  };
  // The cases run in order on one directory and each prepare builds on what the previous left, so
  // every case reaches the next missing or bad file.
  const Case cases[] = {
      {"no vocabulary", [] {}, vocab},
      {"vocabulary not a message", [&] { files.write("m-vocab.pb", "\xFF\xFF\xFF"); }, vocab},
      {"no first merges", [&] { files.vocabulary("m-vocab.pb", {"<unk>"}); }, "Parse from " + files.path("m-merges-1.pb")},
      {"third merges not a message",
       [&] {
         files.merges("m", {});
         files.write("m-merges-3.pb", "\x0A\x05" "ab");
       },
       "Parse from " + files.path("m-merges-3.pb")},
      {"unequal lengths",
       [&] {
         std::vector<std::tuple<std::string, std::string, int>> ten(10, {"a", "b", 1});
         files.merges("m", ten);
         spec::Int32Array nine;
         for (int i = 0; i < 9; ++i) nine.add_values(i);
         files.write("m-merges-3.pb", nine.SerializeAsString());
       },
       "rank.values_size() 9 pair1.values_size() 10 rank.values_size() 9 pair2.values_size() 10"},
  };
  for (const auto& c : cases) {
    c.prepare();
    ::testing::internal::CaptureStderr();
    try {
      RobertaTokenizer("m", files.lib_dir);
      ADD_FAILURE() << c.label << ": loaded";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error.what(), c.message) << c.label;
    }
    // The same message must also appear on stderr, so the load logs it before throwing.
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(c.message), std::string::npos) << c.label;
  }
}

TEST(RobertaTokenizer, CacheStaysBoundedAndResultsUnchanged) {
  // ab has rank 0 and cd rank 1, so "abcd" becomes ab, cd.
  BpeRig rig({{"a", "b", 0}, {"c", "d", 1}});
  RobertaTokenizer cached("m", rig.files.lib_dir);
  const std::vector<int> first = cached.convert_text_to_ids("abcd cdab");
  // More distinct inputs than the capacity force evictions; afterwards the size must stay within
  // capacity and the first text must still give the same ids, whether or not its entry was
  // evicted.
  for (std::size_t i = 0; i < RobertaTokenizer::cache_capacity + 10; ++i) cached.convert_text_to_ids(std::to_string(i));
  EXPECT_LE(cached.cache_size(), RobertaTokenizer::cache_capacity);
  EXPECT_EQ(cached.convert_text_to_ids("abcd cdab"), first);
  EXPECT_EQ(cached.convert_text_to_ids("abcd cdab"), first);
  // "abcd" -> ab, cd; " cdab" -> Ġ unknown (0), cd, ab.
  EXPECT_EQ(first, (std::vector<int>{9, 11, 0, 11, 9}));
}

}  // namespace
}  // namespace ruvo
