// Counting the vocabulary n-grams of texts: tokens matched by a pattern over the
// lower-cased and accent-stripped text, stop words dropped, n-grams joined by blanks.
#include "text/count_vectorizer.hpp"

#include <stdexcept>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "text/utf16_text.hpp"
#include "transform/transform_base.hpp"

namespace ruvo {

namespace {

// Exported patterns begin with the Unicode flag of their origin's regex syntax;
// ICU matches Unicode without it.
std::string icu_pattern(const std::string& pattern) {
  // Only a pattern longer than the four-character prefix loses it, so "(?u)\b\w\w+\b" becomes
  // "\b\w\w+\b" while "(?u)" alone is passed on unchanged.
  if (pattern.size() > 4 && (pattern.compare(0, 4, "(?U)") == 0 || pattern.compare(0, 4, "(?u)") == 0)) {
    return pattern.substr(4);
  }
  return pattern;
}

}  // namespace

VocabularyCounter::VocabularyCounter(const spec::CountVectorizerOp& params, const spec::Vocabulary& vocabulary)
    : lowercase_(params.lowercase()),
      ngram_min_(params.ngram_min()),
      ngram_max_(params.ngram_max()),
      strip_accents_(params.strip() == spec::UNICODE) {
  // The accepted range lets ngram_max sit one below ngram_min: min 2 with max 1 passes, but min 3
  // with max 1 is rejected.
  if (ngram_min_ < 0 || ngram_max_ < ngram_min_ - 1 || ngram_max_ > max_ngram) {
    load_error("count vectorizer: n-gram range " + std::to_string(ngram_min_) + " to " +
               std::to_string(ngram_max_) + " is outside 0 <= ngram_min, ngram_min - 1 <= ngram_max <= " +
               std::to_string(max_ngram));
  }
  // Stop words are stored with a dummy value of 0, because match_tokens only tests whether a token
  // is present.
  for (const std::string& word : params.stop_words()) stop_words_.insert(word, 0);
  vocabulary_.reserve(vocabulary.voc().size());
  // Each vocabulary n-gram maps to the index reported in hits_ when that n-gram occurs.
  for (const auto& [ngram, index] : vocabulary.voc()) vocabulary_.insert(ngram, index);

  const std::string pattern = icu_pattern(params.token_pattern());
  UErrorCode status = U_ZERO_ERROR;
  // The flags argument of 0 keeps ICU's default matching options, and a compile error comes back
  // in status.
  token_matcher_ = std::make_unique<icu::RegexMatcher>(icu::UnicodeString::fromUTF8(pattern), 0, status);
  if (U_FAILURE(status)) {
    load_error("count vectorizer: token pattern \"" + params.token_pattern() + "\" does not compile: " +
               u_errorName(status));
  }
  // The same status goes to both calls, and ICU calls do nothing once status holds a failure, so
  // the single check after them catches a refusal from either one.
  token_matcher_->setTimeLimit(pattern_time_limit, status);
  token_matcher_->setStackLimit(pattern_stack_limit, status);
  if (U_FAILURE(status)) load_error(std::string("count vectorizer: pattern limits refused: ") + u_errorName(status));
}

VocabularyCounter::~VocabularyCounter() = default;

// Returns a reference to the member hits_, which the next call overwrites. Each occurrence of a
// vocabulary n-gram adds its index, so a repeated n-gram repeats its index. An empty text returns
// empty hits without running the matcher.
const std::vector<int>& VocabularyCounter::count(const std::string& text) {
  hits_.clear();
  token_count_ = 0;
  if (text.empty()) return hits_;
  prepare_text(text);
  match_tokens();
  look_up_ngrams();
  return hits_;
}

void VocabularyCounter::prepare_text(const std::string& text) {
  icu::UnicodeString& unicode = text_;
  assign_utf8(unicode, text);
  const int32_t length = unicode.length();
  // The writable buffer must be released before text_ is used again; the replacements below edit
  // the converted text in place.
  UChar* units = unicode.getBuffer(length);
  bool ascii = true;
  for (int32_t i = 0; i < length; ++i) {
    // The ASCII test runs after the replacement, so these two units, now 0x20, do not clear the
    // flag.
    if (units[i] == 0x82 || units[i] == 0x83) units[i] = 0x20;
    ascii = ascii && units[i] < 0x80;
  }
  unicode.releaseBuffer(length);
  if (lowercase_) lower_case(unicode, ascii);
  // Decomposing ASCII changes nothing, and it has no nonspacing marks.
  if (strip_accents_ && !ascii) strip_accents(unicode, decomposed_);
}

// A token whose text is a stop word is written into slot token_count_ but not counted, so the next
// token overwrites it. For example, with "the" as a stop word, "the cat" leaves tokens_[0] = "cat"
// and token_count_ = 1.
void VocabularyCounter::match_tokens() {
  UErrorCode status = U_ZERO_ERROR;
  icu::RegexMatcher& matcher = *token_matcher_;
  matcher.reset(text_);
  const std::u16string_view units = view_of(text_);
  while (matcher.find(status)) {
    const int32_t start = matcher.start(status);
    const int32_t end = matcher.end(status);
    if (U_FAILURE(status)) break;
    // Slots are only added when every slot is in use, so strings from earlier texts are reused
    // along with their capacity.
    if (token_count_ == tokens_.size()) tokens_.emplace_back();
    std::string& token = tokens_[token_count_];
    token.clear();
    append_utf8(token, units.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    if (stop_words_.find(token) == nullptr) ++token_count_;
  }
  // This includes a match that exceeds the time or stack limit set in the constructor, which makes
  // find fail.
  if (U_FAILURE(status)) {
    throw std::runtime_error(std::string("count vectorizer: the token pattern gave up on a text of ") +
                             std::to_string(units.size()) + " UTF-16 units: " + u_errorName(status));
  }
}

// The first pass appends every n-gram to one buffer and records its offset, length and hash. The
// second pass looks each one up, reusing the stored hash.
void VocabularyCounter::look_up_ngrams() {
  const std::size_t n = token_count_;
  ngram_text_.clear();
  ngrams_.clear();
  // All n-grams are formed and their slots fetched before the first lookup.
  const auto keep = [this]() {
    const std::uint64_t hash = TokenTable<char>::hash_of(ngram_);
    vocabulary_.prefetch(hash);
    ngrams_.push_back(Ngram{ngram_text_.size(), ngram_.size(), hash});
    ngram_text_ += ngram_;
  };
  // ngram_min 0 or 1: the first n-gram of a position is its token alone; the
  // extension still starts at offset ngram_min.
  const std::size_t first = static_cast<std::size_t>(ngram_min_);
  // Tokens a b c with ngram_min 1 and ngram_max 2 give a, a b, b, b c, c in that order: each start
  // position yields its shortest n-gram first.
  for (std::size_t i = 0; i < n && i + first <= n; ++i) {
    ngram_ = tokens_[i];
    for (std::size_t j = 1; j < first; ++j) {
      ngram_ += ' ';
      ngram_ += tokens_[i + j];
    }
    keep();
    // When ngram_max is not above ngram_min, each position yields only its ngram_min-token n-gram.
    if (ngram_max_ <= ngram_min_) continue;
    for (std::size_t k = first; i + k < n; ++k) {
      ngram_ += ' ';
      ngram_ += tokens_[i + k];
      keep();
      // After adding token i + k the n-gram holds k + 1 tokens, so the loop stops at ngram_max
      // tokens or at the last token.
      if (k + 1 == static_cast<std::size_t>(ngram_max_)) break;
    }
  }
  // The view is taken only after all appends, because an append can reallocate ngram_text_.
  const std::string_view text = ngram_text_;
  for (const Ngram& ngram : ngrams_) {
    if (const int* index = vocabulary_.find(text.substr(ngram.offset, ngram.length), ngram.hash)) {
      hits_.push_back(*index);
    }
  }
}

}  // namespace ruvo
