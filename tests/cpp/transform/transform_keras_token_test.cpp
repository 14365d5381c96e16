// The Keras tokenizer step: word and character indices, the out-of-vocabulary
// index, the word limit, right-aligned output, and what it refuses.
#include <gtest/gtest.h>

#include <functional>

#include "Text.pb.h"
#include "step_rig.hpp"

namespace ruvo {
namespace {

using namespace testing;

// Archive entry name under which the rig stores the serialized vocabulary. The step finds the
// vocabulary only through set_vocabulary_file_name(vocabulary_entry), so both places must use this
// same string.
const std::string vocabulary_entry = "keras_voc.pb";

// One parameterized case. params adjusts the tokenizer op on top of the rig defaults (num_words
// 100, no oov token). It may be null. text is the single input row.
struct KerasCase {
  std::string label;
  std::function<void(spec::KerasTokenizerOp&)> params;
  std::string text;
  std::vector<float> expected;  // the three output cells; -1 marks a cell not written
};

// Makes gtest print only the label for a case instead of dumping the std::function and vectors.
void PrintTo(const KerasCase& c, std::ostream* out) { *out << c.label; }

// Pairs a StepRig with an archive that holds a fixed vocabulary and a keras tokenizer step. The
// step reads "text" and writes every other column, in the order the columns are listed.
struct KerasRig {
  explicit KerasRig(std::vector<std::pair<std::string, flex_type_enum>> columns, std::size_t nrow)
      : rig(columns, nrow) {
    spec::Vocabulary vocabulary;
    // Index 1 is the oov token, and real tokens take 2 to 10. They include a non-ASCII letter, a
    // character outside the 16-bit range and the two-character key "qz". Every expected index in
    // the cases below is read from this table.
    for (const auto& [token, index] : std::vector<std::pair<std::string, int>>{
             {"<oov>", 1}, {"a", 2}, {"b", 3}, {"c", 4}, {"d", 5}, {"e", 6}, {"😀", 7}, {"x", 8}, {"qz", 9}, {"ä", 10}}) {
      (*vocabulary.mutable_voc())[token] = index;
    }
    // AbsentOrBrokenEntriesFailTheLoad later replaces or clears this entry to make the load fail.
    files[vocabulary_entry] = vocabulary.SerializeAsString();
    step.add_inputs("text");
    for (const auto& column : columns) {
      // Every non-"text" column becomes an output, in order. With three_outputs this gives o0, o1,
      // o2, which are the three cells that KerasCase::expected lists left to right.
      if (column.first != "text") step.add_outputs(column.first);
    }
    step.mutable_keras_token_op()->set_vocabulary_file_name(vocabulary_entry);
    // The limit of 100 is above every vocabulary index, so it cuts no token unless a case lowers
    // num_words.
    step.mutable_keras_token_op()->set_num_words(100);
  }

  // Load-time error lines go to stderr, so they are captured into rig.log. If trans_gene throws,
  // the capture is still ended and the log kept before rethrowing, so EXPECT_THROW sees the
  // original exception.
  std::unique_ptr<Transformbase> build() {
    ::testing::internal::CaptureStderr();
    try {
      auto transform = trans_gene(step, files, rig.column_map, "", {}, {}, {}, nullptr);
      rig.log = ::testing::internal::GetCapturedStderr();
      return transform;
    } catch (...) {
      rig.log = ::testing::internal::GetCapturedStderr();
      throw;
    }
  }

  StepRig rig;
  ArchiveFiles files;
  spec::Transformation step;
};

const std::vector<std::pair<std::string, flex_type_enum>> three_outputs = {
    {"text", flex_type_enum::STRING}, {"o0", flex_type_enum::FLOAT32}, {"o1", flex_type_enum::FLOAT32},
    {"o2", flex_type_enum::FLOAT32}};

class KerasTokenTest : public ::testing::TestWithParam<KerasCase> {};

// Each output cell is preset to -1, so any cell still at -1 after the run was not written. Indices
// fill from the right. For example, "a b" gives indices 2 and 3, which land in o1 and o2 and leave
// o0 at {-1, 2, 3}.
TEST_P(KerasTokenTest, WritesIndicesRightAligned) {
  const KerasCase& c = GetParam();
  KerasRig keras(three_outputs, 1);
  if (c.params) c.params(*keras.step.mutable_keras_token_op());
  keras.rig.set("text", std::vector<std::string>{c.text});
  for (const char* name : {"o0", "o1", "o2"}) keras.rig.set(name, std::vector<float>{-1});
  const auto transform = keras.build();
  EXPECT_EQ(keras.rig.log, "");
  // Besides the run result, this checks the recorded type case and that no contribution op is
  // attached.
  EXPECT_EQ(transform->type_case, 35u);
  EXPECT_FALSE(transform->contrib_op);
  EXPECT_EQ(keras.rig.run(*transform), "");
  const std::vector<float> cells = {std::get<std::vector<float>>(keras.rig.get("o0"))[0],
                                    std::get<std::vector<float>>(keras.rig.get("o1"))[0],
                                    std::get<std::vector<float>>(keras.rig.get("o2"))[0]};
  EXPECT_EQ(cells, c.expected);
}

// Composes two setters. b is optional and runs after a, so b wins if both touch the same field.
auto with(std::function<void(spec::KerasTokenizerOp&)> a, std::function<void(spec::KerasTokenizerOp&)> b = nullptr) {
  return [a, b](spec::KerasTokenizerOp& p) {
    a(p);
    if (b) b(p);
  };
}
const auto oov = [](spec::KerasTokenizerOp& p) { p.set_oov_token("<oov>"); };
const auto char_level = [](spec::KerasTokenizerOp& p) { p.set_char_level(true); };
auto num_words(int limit) {
  return [limit](spec::KerasTokenizerOp& p) { p.set_num_words(limit); };
}

// Traced cases: "a b c d e" yields 2..6 and only the last three, 4, 5, 6, fit. " a b " splits into
// "", a, b, "", the empty fields take oov 1, and the leading one is cut, giving {2, 3, 1}.
// num_words 3 makes index 3 ("b") out of range, so it becomes 1 with oov and is dropped without
// it. At char level the emoji pair is key 7, while an unknown pair gives oov once per unit, so
// "x😁x" gives {1, 1, 8}.
INSTANTIATE_TEST_SUITE_P(
    Cases, KerasTokenTest,
    ::testing::Values(
        KerasCase{"EmptyTextWritesNothing", oov, "", {-1, -1, -1}},
        KerasCase{"TwoIndicesLeaveTheFirstColumn", nullptr, "a b", {-1, 2, 3}},
        KerasCase{"FiveIndicesKeepTheLastThree", nullptr, "a b c d e", {4, 5, 6}},
        KerasCase{"LeadingAndTrailingBlanksGiveEmptyFields", oov, " a b ", {2, 3, 1}},
        KerasCase{"UnknownWordsWithoutOovAreDropped", nullptr, "a zz  b", {-1, 2, 3}},
        KerasCase{"FilteredFullStopLeavesAnEmptyLastField",
                  with(oov, [](spec::KerasTokenizerOp& p) { p.set_filter(".,"); }), "a,b.", {2, 3, 1}},
        KerasCase{"ATabIsNoSeparator", oov, "a\tb c", {-1, 1, 4}},
        KerasCase{"RunsOfBlanksSeparateOnce", nullptr, "a   b", {-1, 2, 3}},
        KerasCase{"NumWordsEqualToAnIndexTakesOov", with(oov, num_words(3)), "a b", {-1, 2, 1}},
        KerasCase{"NumWordsEqualToAnIndexWithoutOovDrops", num_words(3), "a b", {-1, -1, 2}},
        KerasCase{"NumWordsZeroLetsNoIndexThrough", with(oov, num_words(0)), "a b", {-1, 1, 1}},
        KerasCase{"FilterMeetsTheLowerCasedText",
                  with([](spec::KerasTokenizerOp& p) { p.set_lower(true); },
                       [](spec::KerasTokenizerOp& p) { p.set_filter("b"); }),
                  "aBc", {-1, 2, 4}},
        KerasCase{"WithoutLowerUpperCaseIsUnknown", with(oov, [](spec::KerasTokenizerOp& p) { p.set_filter("b"); }),
                  "aBc", {-1, -1, 1}},
        KerasCase{"NonAsciiLowerCase", with([](spec::KerasTokenizerOp& p) { p.set_lower(true); }),
                  "Ä", {-1, -1, 10}},
        KerasCase{"CharLevelSurrogatePairIsOneKey", char_level, "x😀x", {8, 7, 8}},
        KerasCase{"CharLevelUnknownPairGivesOovPerUnit", with(char_level, oov), "x😁x", {1, 1, 8}},
        KerasCase{"CharLevelUnknownWithoutOovIsSkipped", char_level, "xyx", {-1, 8, 8}},
        KerasCase{"CharLevelTwoUnitsFormingAKey", char_level, "qzx", {-1, 9, 8}},
        KerasCase{"CharLevelIgnoresFilterAndBlanks",
                  with(char_level, [](spec::KerasTokenizerOp& p) { p.set_filter("x"); }), "x x", {-1, 8, 8}}),
    [](const auto& info) { return info.param.label; });

// With lower on, "A" becomes "a" = 2 in o2, and "b C" gives 3 and 4. The empty row writes nothing,
// so its cells keep the 0 they held.
TEST(KerasTokenStep, EveryRowIsWritten) {
  KerasRig keras(three_outputs, 3);
  keras.step.mutable_keras_token_op()->set_lower(true);
  keras.rig.set("text", std::vector<std::string>{"A", "", "b C"});
  const auto transform = keras.build();
  EXPECT_EQ(keras.rig.run(*transform), "");
  EXPECT_CELLS(keras.rig.get("o1"), Cells(std::vector<float>{0, 0, 3}));
  EXPECT_CELLS(keras.rig.get("o2"), Cells(std::vector<float>{2, 0, 4}));
  // With nrow 0 the run processes no rows, so the new "c" text is never read and o2 keeps {2, 0,
  // 4}.
  keras.rig.frame.nrow = 0;
  keras.rig.set("text", std::vector<std::string>{"c", "c", "c"});
  EXPECT_EQ(keras.rig.run(*transform), "");
  EXPECT_CELLS(keras.rig.get("o2"), Cells(std::vector<float>{2, 0, 4}));
}

// An oov token missing from the vocabulary still loads. It is looked up only when a word is
// unknown, so "a b" runs, "a zz" throws out_of_range, and the following "c" run succeeds on the
// same transform.
TEST(KerasTokenStep, AnOovTokenOutsideTheVocabularyFailsOnlyCallsThatNeedIt) {
  KerasRig keras(three_outputs, 1);
  keras.step.mutable_keras_token_op()->set_oov_token("<none>");
  const auto transform = keras.build();
  keras.rig.set("text", std::vector<std::string>{"a b"});
  EXPECT_EQ(keras.rig.run(*transform), "");
  keras.rig.set("text", std::vector<std::string>{"a zz"});
  EXPECT_THROW(keras.rig.run(*transform), std::out_of_range);
  keras.rig.set("text", std::vector<std::string>{"c"});
  EXPECT_EQ(keras.rig.run(*transform), "");
}

// A wrong column type does not stop the build. It logs one error line at load and then returns
// that same message from each run.
TEST(KerasTokenStep, ColumnTypesItCannotServeFailWhenRun) {
  const std::vector<std::pair<std::vector<std::pair<std::string, flex_type_enum>>, std::string>> cases = {
      {{{"text", flex_type_enum::STRING}, {"o0", flex_type_enum::FLOAT32}, {"o1", flex_type_enum::INT32}},
       "output of keras tokenizer can only be float32. not int32 (o1)"},
      {{{"text", flex_type_enum::INT64}, {"o0", flex_type_enum::FLOAT32}},
       "input of keras tokenizer can only be string. not int64"}};
  for (const auto& [columns, message] : cases) {
    KerasRig keras(columns, 1);
    const auto transform = keras.build();
    EXPECT_EQ(error_messages(keras.rig.log), std::vector<std::string>{message});
    EXPECT_EQ(keras.rig.run(*transform), message);
  }
}

// Bytes that do not parse as a Vocabulary throw invalid_argument. With the entry absent, the
// archive lookup throws out_of_range.
TEST(KerasTokenStep, AbsentOrBrokenEntriesFailTheLoad) {
  KerasRig keras(three_outputs, 1);
  keras.files[vocabulary_entry] = "\x0a\x05\x0a\x01";
  EXPECT_THROW(keras.build(), std::invalid_argument);
  keras.files.clear();
  EXPECT_THROW(keras.build(), std::out_of_range);
}

}  // namespace
}  // namespace ruvo
