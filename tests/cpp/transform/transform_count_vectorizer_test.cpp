// The count-vectoriser step: n-gram formation, text preparation, typed counts, and
// the configurations that fail the load or the run.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "Text.pb.h"
#include "step_rig.hpp"

namespace ruvo {
namespace {

using namespace testing;

// Archive key that vocabulary_files writes and count_step names as the vocabulary file; with the
// files cleared the load throws out_of_range.
const std::string vocabulary_entry = "voc.pb";

struct Vectorizer {
  std::vector<std::string> ngrams;  // vocabulary: ngrams[v] has index v, output column "c<v>"
  std::function<void(spec::CountVectorizerOp&)> params;
};

// Defaults are one input "text", outputs c0 to c<outputs-1>, a token pattern taking runs of two or
// more word characters, and unigrams only. The vectorizer's params run last and may replace any of
// them. outputs is separate from the vocabulary size so a test can give the step other columns.
spec::Transformation count_step(const Vectorizer& v, std::size_t outputs) {
  spec::Transformation step;
  step.add_inputs("text");
  for (std::size_t index = 0; index < outputs; ++index) step.add_outputs("c" + std::to_string(index));
  spec::CountVectorizerOp& params = *step.mutable_count_vectorizer_op();
  params.set_vocabulary_file_name(vocabulary_entry);
  params.set_token_pattern("(?u)\\b\\w\\w+\\b");
  params.set_ngram_min(1);
  params.set_ngram_max(1);
  if (v.params) v.params(params);
  return step;
}

// Each n-gram maps to its list position; a repeated n-gram keeps the index of its last occurrence,
// since later assignments overwrite earlier ones.
ArchiveFiles vocabulary_files(const std::vector<std::string>& ngrams) {
  spec::Vocabulary vocabulary;
  for (std::size_t index = 0; index < ngrams.size(); ++index) {
    (*vocabulary.mutable_voc())[ngrams[index]] = static_cast<int>(index);
  }
  return {{vocabulary_entry, vocabulary.SerializeAsString()}};
}

// A rig with a string column "text" and one output column per vocabulary index.
struct CountRig {
  // The rig gets one row per text and one output column per vocabulary entry, all of the given
  // type; counts() can read them back only when that type is INT64.
  CountRig(const Vectorizer& v, const std::vector<std::string>& texts, flex_type_enum type = flex_type_enum::INT64)
      : rig(columns(v.ngrams.size(), type), texts.size()),
        files(vocabulary_files(v.ngrams)),
        step(count_step(v, v.ngrams.size())) {
    rig.set("text", texts);
  }

  static std::vector<std::pair<std::string, flex_type_enum>> columns(std::size_t outputs, flex_type_enum type) {
    std::vector<std::pair<std::string, flex_type_enum>> result{{"text", flex_type_enum::STRING}};
    for (std::size_t index = 0; index < outputs; ++index) result.emplace_back("c" + std::to_string(index), type);
    return result;
  }

  // Loads from the rig, files and step fields as they stand, so tests may replace any of them
  // before calling it; what the load writes to stderr becomes rig.log.
  std::unique_ptr<Transformbase> build() {
    ::testing::internal::CaptureStderr();
    try {
      auto transform = trans_gene(step, files, rig.column_map, "", {}, {}, {}, nullptr);
      rig.log = ::testing::internal::GetCapturedStderr();
      return transform;
    } catch (...) {
      // Stderr is read back before rethrowing, so a failing load still ends the capture and leaves
      // its message in rig.log.
      rig.log = ::testing::internal::GetCapturedStderr();
      throw;
    }
  }

  // counts[v][row]
  std::vector<std::vector<long>> counts(std::size_t outputs) {
    // std::get throws bad_variant_access unless the column holds long cells.
    std::vector<std::vector<long>> result;
    for (std::size_t index = 0; index < outputs; ++index) {
      result.push_back(std::get<std::vector<long>>(rig.get("c" + std::to_string(index))));
    }
    return result;
  }

  StepRig rig;
  ArchiveFiles files;
  spec::Transformation step;
};

struct CountCase {
  std::string label;
  Vectorizer vectorizer;
  std::vector<std::string> texts;
  std::vector<std::vector<long>> expected;  // per vocabulary index, per row
};

void PrintTo(const CountCase& c, std::ostream* out) { *out << c.label; }

class CountVectorizerTest : public ::testing::TestWithParam<CountCase> {};

TEST_P(CountVectorizerTest, CountsVocabularyNgrams) {
  const CountCase& c = GetParam();
  CountRig count(c.vectorizer, c.texts);
  const auto transform = count.build();
  EXPECT_EQ(count.rig.log, "");
  EXPECT_EQ(transform->type_case, 26u);
  EXPECT_FALSE(transform->contrib_op);
  EXPECT_EQ(count.rig.run(*transform, true, true), "");
  EXPECT_EQ(count.counts(c.vectorizer.ngrams.size()), c.expected);
}

// The load accepts 0 <= ngram_min and ngram_min - 1 <= ngram_max <= 64, so (3, 2) and (0, 0) load
// while (3, 1) fails.
auto ngram_range(int min, int max) {
  return [min, max](spec::CountVectorizerOp& p) {
    p.set_ngram_min(min);
    p.set_ngram_max(max);
  };
}

// The three tokens, their two adjacent bigrams, the trigram and each token paired with itself, so
// one count vector shows which n-gram lengths a range produced.
const std::vector<std::string> three_token_ngrams = {"t0", "t1", "t2", "t0 t1", "t1 t2", "t0 t1 t2", "t0 t0", "t1 t1",
                                                     "t2 t2"};

// On "t0 t1 t2", range (2, 2) counts indices 3 and 4, (3, 2) only the trigram at index 5, (0, 1)
// each token plus each token paired with itself at 6 to 8, and (0, 0) single tokens only. The
// binary flag still gives aa 2 in "aa bb aa", and the one-character "x" and "a" never match the
// default pattern.
INSTANTIATE_TEST_SUITE_P(
    Cases, CountVectorizerTest,
    ::testing::Values(
        CountCase{"Bigrams", {three_token_ngrams, ngram_range(2, 2)}, {"t0 t1 t2"},
                  {{0}, {0}, {0}, {1}, {1}, {0}, {0}, {0}, {0}}},
        CountCase{"UnigramsAndBigrams", {three_token_ngrams, ngram_range(1, 2)}, {"t0 t1 t2"},
                  {{1}, {1}, {1}, {1}, {1}, {0}, {0}, {0}, {0}}},
        CountCase{"BigramsAndTrigrams", {three_token_ngrams, ngram_range(2, 3)}, {"t0 t1 t2"},
                  {{0}, {0}, {0}, {1}, {1}, {1}, {0}, {0}, {0}}},
        CountCase{"ASingleTokenMakesNoBigram", {three_token_ngrams, ngram_range(2, 2)}, {"t0"},
                  {{0}, {0}, {0}, {0}, {0}, {0}, {0}, {0}, {0}}},
        CountCase{"MaxBelowMinGivesTheFirstNgramOnly", {three_token_ngrams, ngram_range(3, 2)}, {"t0 t1 t2"},
                  {{0}, {0}, {0}, {0}, {0}, {1}, {0}, {0}, {0}}},
        CountCase{"MinZeroDoublesEachToken", {three_token_ngrams, ngram_range(0, 1)}, {"t0 t1 t2"},
                  {{1}, {1}, {1}, {0}, {0}, {0}, {1}, {1}, {1}}},
        CountCase{"NoRangeGivesSingleTokens", {three_token_ngrams, ngram_range(0, 0)}, {"t0 t1 t2"},
                  {{1}, {1}, {1}, {0}, {0}, {0}, {0}, {0}, {0}}},
        CountCase{"RepeatsCountEachTimeAlsoWhenBinary",
                  {{"aa", "bb"}, [](spec::CountVectorizerOp& p) { p.set_binary(true); }}, {"aa bb aa", "x aa"},
                  {{2, 1}, {1, 0}}},
        CountCase{"SeveralEntriesMayShareAnIndex", {{"aa", "bb"}, nullptr}, {"aa bb aa"}, {{2}, {1}}},
        CountCase{"EmptyTextsAndTextsWithoutMatchesCountNothing", {{"aa"}, nullptr}, {"", "a ! ?", "aa"},
                  {{0, 0, 1}}},
        CountCase{"LowerCasedTokensMeetLowerCaseStopWordsOnly",
                  {{"the", "cat", "dog"},
                   [](spec::CountVectorizerOp& p) {
                     // Lowercasing gives "the cat dog"; "the" is dropped by the stop word "the",
                     // but "dog" survives because "Dog" is compared as written, so the counts are
                     // 0, 1, 1 and no bigram of the rest is in the vocabulary.
                     p.set_lowercase(true);
                     p.add_stop_words("the");
                     p.add_stop_words("Dog");
                     p.set_ngram_max(2);
                   }},
                  {"The Cat DOG"}, {{0}, {1}, {1}}},
        CountCase{"UpperCaseKeptWithoutLowercase", {{"cat", "Cat"}, nullptr}, {"Cat cat Cat"}, {{1}, {2}}},
        CountCase{"NonAsciiLowerCaseAndAccentsStripped",
                  {{"cafe", "ÉCOLE", "école", "ecole", "straße", "ﬁne", "fine"},
                   [](spec::CountVectorizerOp& p) {
                     // With both set, "Café" counts as "cafe", "ÉCOLE" as "ecole", "STRAẞE" as
                     // "straße" and the ligature word as "fine", leaving the accented, upper-case
                     // and ligature entries at zero.
                     p.set_lowercase(true);
                     p.set_strip(spec::UNICODE);
                   }},
                  {"Café ÉCOLE STRAẞE ﬁne"}, {{1}, {0}, {0}, {1}, {1}, {0}, {1}}},
        CountCase{"AccentsKeptWithoutStrip", {{"café", "cafe"}, nullptr}, {"café cafe\xcc\x81"}, {{1}, {0}}},
        CountCase{"C1ControlsAct82And83AsBlanks",
                  {{"a", "b", "a\xc2\x84" "b"}, [](spec::CountVectorizerOp& p) { p.set_token_pattern("\\S+"); }},
                  {"a\xc2\x82" "b", "a\xc2\x83" "b", "a\xc2\x84" "b"}, {{1, 1, 0}, {1, 1, 0}, {0, 0, 1}}},
        CountCase{"UnicodeFlagDropped",
                  {{"a1", "b"}, [](spec::CountVectorizerOp& p) { p.set_token_pattern("(?u)\\w+"); }}, {"a1 b"},
                  {{1}, {1}}},
        CountCase{"OnlyTheUnicodeFlagIsCompiledUnchanged",
                  {{"", "ab"}, [](spec::CountVectorizerOp& p) { p.set_token_pattern("(?u)"); }}, {"ab"}, {{3}, {0}}},
        CountCase{"MultiByteTokensAndBrokenUtf8", {{"日本語", "\xef\xbf\xbd" "x"}, [](spec::CountVectorizerOp& p) {
                                                      // Splitting on non-blanks, "日本語" counts once and the
                                                      // invalid byte before x comes out as the bytes of
                                                      // the second entry.
                                                      p.set_token_pattern("\\S+");
                                                    }},
                  {"日本語 \xff" "x"}, {{1}, {1}}}),
    [](const auto& info) { return info.param.label; });

class CountTypes : public ::testing::TestWithParam<flex_type_enum> {};

// The same two texts give c0 = 2, 0 and c1 = 1, 1 in each numeric type, compared as cells of that
// type.
TEST_P(CountTypes, AddsOneToCellsOfTheOutputType) {
  const flex_type_enum type = GetParam();
  CountRig count({{"aa", "bb"}, nullptr}, {"aa aa bb", "bb"}, type);
  const auto transform = count.build();
  EXPECT_EQ(count.rig.run(*transform), "");
  const std::map<flex_type_enum, std::pair<Cells, Cells>> expected = {
      {flex_type_enum::INT32, {std::vector<int>{2, 0}, std::vector<int>{1, 1}}},
      {flex_type_enum::INT64, {std::vector<long>{2, 0}, std::vector<long>{1, 1}}},
      {flex_type_enum::FLOAT32, {std::vector<float>{2, 0}, std::vector<float>{1, 1}}},
      {flex_type_enum::FLOAT64, {std::vector<double>{2, 0}, std::vector<double>{1, 1}}}};
  EXPECT_CELLS(count.rig.get("c0"), expected.at(type).first);
  EXPECT_CELLS(count.rig.get("c1"), expected.at(type).second);
}

INSTANTIATE_TEST_SUITE_P(Numeric, CountTypes,
                         ::testing::Values(flex_type_enum::INT32, flex_type_enum::INT64, flex_type_enum::FLOAT32,
                                           flex_type_enum::FLOAT64));

TEST(CountVectorizerStep, AFrameWithoutRowsIsLeftUntouched) {
  CountRig count({{"aa"}, nullptr}, {"aa"});
  count.rig.set("c0", std::vector<long>{7});
  const auto transform = count.build();
  // Rows are removed after the load, so a step built for one row runs on a frame with none, and c0
  // must keep the 7 set before.
  count.rig.frame.nrow = 0;
  EXPECT_EQ(count.rig.run(*transform), "");
  EXPECT_EQ(count.counts(1), (std::vector<std::vector<long>>{{7}}));
}

TEST(CountVectorizerStep, ColumnTypesItCannotServeFailWhenRun) {
  struct Case {
    std::vector<std::pair<std::string, flex_type_enum>> columns;
    std::string message;
  };
  // Each case logs one error at load and the run returns the same message: a string output, a
  // non-string input, and an output whose type differs from the first output's.
  const std::vector<Case> cases = {
      {{{"text", flex_type_enum::STRING}, {"c0", flex_type_enum::STRING}},
       "output of count vectorizer can only be numerical. not string"},
      {{{"text", flex_type_enum::FLOAT64}, {"c0", flex_type_enum::INT32}},
       "input of count vectorizer can only be string. not float64"},
      {{{"text", flex_type_enum::STRING}, {"c0", flex_type_enum::INT32}, {"c1", flex_type_enum::FLOAT32}},
       "outputs of count vectorizer must all be int32. not float32 (c1)"}};
  for (const Case& c : cases) {
    CountRig count({{"aa"}, nullptr}, {});
    // Replaces the constructor's rig; the step is rebuilt with one output per column after "text",
    // while files keeps "aa" at index 0, which fits either size.
    count.rig = StepRig(c.columns, 1);
    count.step = count_step({{"aa"}, nullptr}, c.columns.size() - 1);
    const auto transform = count.build();
    EXPECT_EQ(error_messages(count.rig.log), std::vector<std::string>{c.message});
    EXPECT_EQ(count.rig.run(*transform), c.message);
  }
}

TEST(CountVectorizerStep, BrokenArchiveDataFailsTheLoad) {
  struct Case {
    std::string label;
    std::function<void(CountRig&)> damage;
    std::string message;
  };
  // The rig has two outputs, so "cc" at 2 and "aa" at -1 fall outside 0 to 1; (-1, 1) breaks 0 <=
  // ngram_min, (3, 1) breaks 1 >= 3 - 1, and 2000000000 exceeds 64.
  const std::vector<Case> cases = {
      {"IndexPastTheOutputs", [](CountRig& c) { c.files = vocabulary_files({"aa", "bb", "cc"}); },
       "count vectorizer: vocabulary entry \"cc\" has index 2, the step has 2 outputs"},
      {"NegativeIndex",
       [](CountRig& c) {
         spec::Vocabulary vocabulary;
         (*vocabulary.mutable_voc())["aa"] = -1;
         c.files[vocabulary_entry] = vocabulary.SerializeAsString();
       },
       "count vectorizer: vocabulary entry \"aa\" has index -1, the step has 2 outputs"},
      {"UnparsableVocabulary", [](CountRig& c) { c.files[vocabulary_entry] = "\x0a\xff"; },
       "Archive entry \"voc.pb\" does not parse as ruvo.spec.Vocabulary"},
      {"NegativeNgramMin", [](CountRig& c) { ngram_range(-1, 1)(*c.step.mutable_count_vectorizer_op()); },
       "count vectorizer: n-gram range -1 to 1 is outside 0 <= ngram_min, ngram_min - 1 <= ngram_max <= 64"},
      {"NgramMaxBelowMinMinusOne", [](CountRig& c) { ngram_range(3, 1)(*c.step.mutable_count_vectorizer_op()); },
       "count vectorizer: n-gram range 3 to 1 is outside 0 <= ngram_min, ngram_min - 1 <= ngram_max <= 64"},
      {"NgramMaxTooLarge",
       [](CountRig& c) { ngram_range(1, 2000000000)(*c.step.mutable_count_vectorizer_op()); },
       "count vectorizer: n-gram range 1 to 2000000000 is outside 0 <= ngram_min, ngram_min - 1 <= ngram_max <= 64"},
      {"PatternThatDoesNotCompile",
       [](CountRig& c) { c.step.mutable_count_vectorizer_op()->set_token_pattern("(\\w+"); },
       "count vectorizer: token pattern \"(\\w+\" does not compile: U_REGEX_MISMATCHED_PAREN"}};
  for (const Case& c : cases) {
    CountRig count({{"aa", "bb"}, nullptr}, {"aa"});
    // Damage edits the constructed rig's fields, which build reads only when called; any exception
    // other than invalid_argument escapes and fails the test.
    c.damage(count);
    try {
      count.build();
      ADD_FAILURE() << c.label << " loaded";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.label;
    }
  }
}

TEST(CountVectorizerStep, AbsentNamesFailTheLoadWithMapAt) {
  // An input or output missing from the rig's column map, or no vocabulary entry in the files,
  // each make the load throw out_of_range.
  for (const auto& damage : std::vector<std::function<void(CountRig&)>>{
           [](CountRig& c) { c.step.set_inputs(0, "nowhere"); },
           [](CountRig& c) { c.step.add_outputs("nowhere"); },
           [](CountRig& c) { c.files.clear(); }}) {
    CountRig count({{"aa"}, nullptr}, {"aa"});
    damage(count);
    EXPECT_THROW(count.build(), std::out_of_range);
  }
}

TEST(CountVectorizerStep, APatternThatBacktracksForeverFailsTheCallAndTheStepStaysUsable) {
  // The first alternative backtracks exponentially on forty a's with no b, so only the matcher's
  // time limit ends it; in ordinary text the second alternative "aa" does the counting.
  CountRig count({{"aa"}, [](spec::CountVectorizerOp& p) { p.set_token_pattern("(a+)+b|aa"); }},
                 {std::string(40, 'a') + "c"});
  const auto transform = count.build();
  const auto start = std::chrono::steady_clock::now();
  // 41 is the forty a's plus the c; the run's returned text must contain this message, and it must
  // arrive within five seconds.
  EXPECT_NE(count.rig.run(*transform).find("count vectorizer: the token pattern gave up on a text of 41 UTF-16 units: "
                                           "U_REGEX_TIME_OUT"),
            std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The same transform runs again; c0 is set to 0 so the expected 2, one per "aa", does not depend
  // on what the failed run left there.
  count.rig.set("text", std::vector<std::string>{"aa aa"});
  count.rig.set("c0", std::vector<long>{0});
  EXPECT_EQ(count.rig.run(*transform), "");
  EXPECT_EQ(count.counts(1), (std::vector<std::vector<long>>{{2}}));
}

}  // namespace
}  // namespace ruvo
