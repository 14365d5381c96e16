// The torch tokenizer step: truncation, special tokens, mask, type ids and padding
// laid into the output columns, and the steps it refuses.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "../text/tokenizer_files.hpp"
#include "step_rig.hpp"
#include "transform/transform_kinds.hpp"

namespace ruvo {
namespace {

using namespace testing;

// [UNK] 0, [PAD] 1, [CLS] 2, [SEP] 3, [MASK] 4, then a 5, b 6, c 7, d 8.
const std::vector<std::string> bert_vocabulary = {"[UNK]", "[PAD]", "[CLS]", "[SEP]", "[MASK]", "a", "b", "c", "d"};

// Checks the torch tokenizer step, which reads one text column and writes token ids, attention
// mask and token type ids into consecutive int64 output columns, max_seq_length of each. Each test
// lays down a vocabulary with TokenizerFiles under a library directory, builds the step against
// it, and reads back the first cell of every output. Other tests check case handling for an
// unlisted model name. They also check the refusals, which either throw at load or load with a
// logged error and fail the run. LayoutCase holds one text, the two flags and the twelve expected
// cells for n = 4.
struct LayoutCase {
  const char* label;
  std::string text;
  bool special;
  bool pad;
  std::vector<long> cells;  // ids, then mask, then type ids; n = 4
};

// Prints only the label when gtest reports a failing case.
void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.label; }

// Frame layout: the text column, then count int64 columns named from o100 upward, the same names
// token_step gives its outputs.
std::vector<std::pair<std::string, flex_type_enum>> columns(int count) {
  std::vector<std::pair<std::string, flex_type_enum>> all{{"text", flex_type_enum::STRING}};
  for (int i = 0; i < count; ++i) all.emplace_back("o" + std::to_string(100 + i), flex_type_enum::INT64);
  return all;
}

// n becomes max_seq_length, and outputs is how many o1xx columns the step names.
spec::Transformation token_step(spec::PytorchNLPModelType type, const std::string& name, int n, int outputs,
                                bool special, bool pad) {
  spec::Transformation step;
  step.add_inputs("text");
  for (int i = 0; i < outputs; ++i) step.add_outputs("o" + std::to_string(100 + i));
  auto& op = *step.mutable_pytorch_token_op();
  op.set_model_type(type);
  op.set_model_name(name);
  op.set_max_seq_length(n);
  op.set_add_special_tokens(special);
  op.set_pad_to_max_length(pad);
  return step;
}

// lib_dir is where the tokenizer files are read. stderr is stored in rig.log both on success and
// before any exception is rethrown.
std::unique_ptr<Transformbase> build(StepRig& rig, const spec::Transformation& step, const std::string& lib_dir) {
  ::testing::internal::CaptureStderr();
  try {
    auto transform = trans_gene(step, {}, rig.column_map, lib_dir, {}, {}, {}, nullptr);
    rig.log = ::testing::internal::GetCapturedStderr();
    return transform;
  } catch (...) {
    rig.log = ::testing::internal::GetCapturedStderr();
    throw;
  }
}

class TokenLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(TokenLayoutTest, WritesIdsMaskAndTypeIds) {
  const LayoutCase& c = GetParam();
  TokenizerFiles files;
  // The vocabulary file is named after the model, as <model name>-vocab.pb.
  files.vocabulary("bert-base-uncased-vocab.pb", bert_vocabulary);
  StepRig rig(columns(12), 1);
  rig.set("text", std::vector<std::string>{c.text});
  const auto transform = build(rig, token_step(spec::BERT, "bert-base-uncased", 4, 12, c.special, c.pad), files.lib_dir);
  EXPECT_EQ(rig.log, "");
  EXPECT_EQ(rig.run(*transform), "");
  std::vector<long> cells;
  // Only row 0 exists. Cells are gathered in output order: ids in o100..o103, mask in o104..o107
  // and type ids in o108..o111.
  for (int i = 0; i < 12; ++i) cells.push_back(std::get<std::vector<long>>(rig.get("o" + std::to_string(100 + i)))[0]);
  // With special tokens, "a b c d" keeps n - 2 = 2 words, giving [CLS] a b [SEP] = 2 5 6 3 with
  // mask 1 1 1 1. Without special tokens it is still cut to two ids, 5 6, and padding fills the
  // rest with [PAD] 1 while the mask stays 0 there. "a b" with special tokens fills all four
  // slots, so padding adds nothing.
  EXPECT_EQ(cells, c.cells);
}

// Cells not written keep the frame's zero; the texts are lower-cased ("A" is "a").
INSTANTIATE_TEST_SUITE_P(
    Layouts, TokenLayoutTest,
    ::testing::Values(
        LayoutCase{"EmptyWithSpecial", "", true, false, {2, 3, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0}},
        LayoutCase{"EmptyWithSpecialPadded", "", true, true, {2, 3, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0}},
        LayoutCase{"EmptyPlainNotPadded", "", false, false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        LayoutCase{"EmptyPlainPadded", "", false, true, {1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
        LayoutCase{"OneIdPadded", "a", true, true, {2, 5, 3, 1, 1, 1, 1, 0, 0, 0, 0, 0}},
        LayoutCase{"TruncatedToNMinus2WithSpecial", "a b c d", true, false, {2, 5, 6, 3, 1, 1, 1, 1, 0, 0, 0, 0}},
        LayoutCase{"TruncatedToNMinus2Plain", "A b c d", false, false, {5, 6, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0}},
        LayoutCase{"TruncatedToNMinus2PlainPadded", "a b c d", false, true, {5, 6, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0}},
        LayoutCase{"FullLengthTakesTheUnpaddedPath", "a b", true, true, {2, 5, 6, 3, 1, 1, 1, 1, 0, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(TokenStep, UnlistedModelNameDoesNotLowerCase) {
  TokenizerFiles files;
  // In this vocabulary [PAD] is 0 and [UNK] is 1, and A and a have separate ids, 6 and 5.
  files.vocabulary("mine-vocab.pb", {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "a", "A"});
  StepRig rig(columns(9), 2);
  rig.set("text", std::vector<std::string>{"A", "a"});
  const auto transform = build(rig, token_step(spec::DISTILBERT, "mine", 3, 9, false, false), files.lib_dir);
  EXPECT_EQ(rig.run(*transform), "");
  // A keeps its case and maps to 6, and a maps to 5.
  EXPECT_CELLS(rig.get("o100"), (std::vector<long>{6, 5}));
}

TEST(TokenStep, RefusalsFailTheLoadOrTheCall) {
  TokenizerFiles files;
  files.vocabulary("bert-base-cased-vocab.pb", bert_vocabulary);
  struct Case {
    const char* label;
    spec::Transformation step;
    std::string load_error;  // empty: loads, and the call fails with `run_error`
    std::string run_error;
  };
  // A NUL in the name is shown as \x00 in the message. The vocabulary and SentencePiece paths are
  // built from the model name. Six outputs are too few for n = 3, which needs 3 * 3 = 9.
  const std::vector<Case> cases = {
      {"NameWithSlash", token_step(spec::BERT, "../x", 2, 6, true, true),
       "tokenizer model name is not a file name: \"../x\"", ""},
      {"NameDotDot", token_step(spec::ROBERTA, "..", 2, 6, true, true),
       "tokenizer model name is not a file name: \"..\"", ""},
      {"NameEmpty", token_step(spec::ALBERT, "", 2, 6, true, true), "tokenizer model name is not a file name: \"\"",
       ""},
      {"NameWithNul", token_step(spec::XLM_ROBERTA, std::string("a\0b", 3), 2, 6, true, true),
       "tokenizer model name is not a file name: \"a\\x00b\"", ""},
      {"MissingVocabulary", token_step(spec::BERT, "absent", 2, 6, true, true),
       "cannot read the vocabulary " + files.path("absent-vocab.pb"), ""},
      {"MissingSentencePieceModel", token_step(spec::XLNET, "absent", 2, 6, true, true),
       "cannot load the SentencePiece model " + files.path("absent-spiece.model"), ""},
      {"SequenceBelow2", token_step(spec::BERT, "bert-base-cased", 1, 6, true, true),
       "pytorch tokenizer: max_seq_length 1 is below 2", ""},
      {"TooFewOutputs", token_step(spec::BERT, "bert-base-cased", 3, 6, true, true),
       "pytorch tokenizer: 6 outputs for 9 columns", ""},
      {"Xlm", token_step(spec::XLM, "bert-base-cased", 2, 6, true, true), "",
       "pytorch tokenizer: no tokenizer for model type 3"},
      {"Unknown", token_step(static_cast<spec::PytorchNLPModelType>(9), "bert-base-cased", 2, 6, true, true), "",
       "pytorch tokenizer: no tokenizer for model type 9"},
  };
  StepRig rig(columns(9), 1);
  rig.set("text", std::vector<std::string>{"a"});
  for (const auto& c : cases) {
    if (!c.load_error.empty()) {
      try {
        build(rig, c.step, files.lib_dir);
        ADD_FAILURE() << c.label << " loaded";
      } catch (const std::invalid_argument& error) {
        // Only the prefix is compared, so any text the loader appends after it does not matter.
        EXPECT_EQ(std::string(error.what()).substr(0, c.load_error.size()), c.load_error) << c.label;
      }
    } else {
      const auto transform = build(rig, c.step, files.lib_dir);
      const auto logged = error_messages(rig.log);
      // XLM loads with nothing logged, while an unknown type logs at load; both fail the run.
      EXPECT_EQ(logged, c.step.pytorch_token_op().model_type() == spec::XLM
                            ? std::vector<std::string>{}
                            : std::vector<std::string>{"unknown tokenizer type"})
          << c.label;
      EXPECT_EQ(rig.run(*transform), c.run_error) << c.label;
    }
    // The next good step loads and scores.
    const auto good = build(rig, token_step(spec::BERT, "bert-base-cased", 2, 6, true, true), files.lib_dir);
    // With n = 2 and special tokens the only ids are [CLS] and [SEP], so o100 holds 2 whatever the
    // text, which shows that no earlier case spoiled later loads.
    EXPECT_EQ(rig.run(*good), "") << c.label;
    EXPECT_CELLS(rig.get("o100"), (std::vector<long>{2}));
  }
}

TEST(TokenStep, WrongColumnTypesFailTheCall) {
  TokenizerFiles files;
  files.vocabulary("bert-base-cased-vocab.pb", bert_vocabulary);
  // The text column is int64 and o101 is float64; both are the wrong types for this step.
  StepRig rig({{"text", flex_type_enum::INT64}, {"o100", flex_type_enum::INT64}, {"o101", flex_type_enum::FLOAT64},
               {"o102", flex_type_enum::INT64}, {"o103", flex_type_enum::INT64}, {"o104", flex_type_enum::INT64},
               {"o105", flex_type_enum::INT64}},
              1);
  const auto transform = build(rig, token_step(spec::BERT, "bert-base-cased", 2, 6, true, true), files.lib_dir);
  // The build logs one line and still returns a transform, and the run then reports the
  // column-type rule.
  EXPECT_EQ(error_messages(rig.log).size(), 1u);
  EXPECT_EQ(rig.run(*transform),
            "pytorch tokenizer: the input must be a string column and the outputs int64 columns");
}

}  // namespace
}  // namespace ruvo
