// Counting the vocabulary n-grams of texts: tokens matched by a pattern over the
// lower-cased and accent-stripped text, stop words dropped, n-grams joined by blanks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "Text.pb.h"
#include "text/token_table.hpp"


namespace ruvo {

class VocabularyCounter {
 public:
  // Longest n-gram a step may ask for.
  static constexpr int max_ngram = 64;
  // Work the token pattern may spend on one match, in ICU's ticks of 10000 match
  // steps (well under a second in all), and the memory of its backtracking stack.
  static constexpr int pattern_time_limit = 1000;
  static constexpr int pattern_stack_limit = 8 << 20;

  // Fails the load (std::invalid_argument) for n-gram bounds outside
  // 0 <= ngram_min, ngram_min - 1 <= ngram_max <= max_ngram, or a token pattern
  // that does not compile.
  VocabularyCounter(const spec::CountVectorizerOp& params, const spec::Vocabulary& vocabulary);
  ~VocabularyCounter();
  VocabularyCounter(const VocabularyCounter&) = delete;
  VocabularyCounter& operator=(const VocabularyCounter&) = delete;

  // The vocabulary index of every n-gram occurrence of `text`, in the order the
  // n-grams are formed; valid until the next call. A pattern that exceeds its
  // time or stack limit throws std::runtime_error.
  const std::vector<int>& count(const std::string& text);

 private:
  void prepare_text(const std::string& text);
  void match_tokens();
  void look_up_ngrams();

  bool lowercase_;
  int ngram_min_;
  int ngram_max_;
  bool strip_accents_;
  TokenTable<char> stop_words_;
  TokenTable<char> vocabulary_;
  std::unique_ptr<icu::RegexMatcher> token_matcher_;
  // Scratch kept across rows and calls for its capacity.
  icu::UnicodeString text_;
  icu::UnicodeString decomposed_;
  std::vector<std::string> tokens_;
  std::size_t token_count_ = 0;
  struct Ngram {
    std::size_t offset;
    std::size_t length;
    std::uint64_t hash;
  };
  std::string ngram_;
  std::string ngram_text_;
  std::vector<Ngram> ngrams_;
  std::vector<int> hits_;
};

}  // namespace ruvo
