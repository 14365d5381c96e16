// The WordPiece tokeniser of the BERT family.
#include "text/wordpiece_tokenizer.hpp"

#include <unicode/normalizer2.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <stdexcept>

#include "transform/transform_base.hpp"
#include "util/logging.hpp"

namespace ruvo {

namespace {

void append_code_point(icu::UnicodeString& out, UChar32 c) { out.append(c); }

// U16_NEXT hands an unpaired surrogate to fn as its own value, so fn sees every unit of the text.
template <typename Fn>
void for_each_code_point(const icu::UnicodeString& text, Fn&& fn) {
  const char16_t* units = text.getBuffer();
  const int32_t length = text.length();
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U16_NEXT(units, i, length, c);
    fn(c);
  }
}

bool is_punctuation(UChar32 c) {
  // These ASCII ranges make every printable non-alphanumeric ASCII character punctuation,
  // including symbols such as $, +, ^ and ~. Beyond ASCII, only the Unicode P categories count.
  if ((c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E)) {
    return true;
  }
  return (U_GET_GC_MASK(c) & U_GC_P_MASK) != 0;
}

bool is_ascii(const icu::UnicodeString& text) {
  const char16_t* units = text.getBuffer();
  for (int32_t i = 0; i < text.length(); ++i) {
    if (units[i] >= 0x80) return false;
  }
  return true;
}

bool is_one_of(const icu::UnicodeString& text, const std::vector<icu::UnicodeString>& tokens) {
  return std::find(tokens.begin(), tokens.end(), text) != tokens.end();
}

}  // namespace

// Drops NUL, U+FFFD and unassigned, control, format, private-use and surrogate code points. Maps
// tab, LF, CR and every space separator to a plain space.
icu::UnicodeString clean_text(const icu::UnicodeString& text) {
  icu::UnicodeString out;
  for_each_code_point(text, [&](UChar32 c) {
    if (c == 0 || c == 0xFFFD) return;
    // Tab, LF and CR are control characters. They must be tested before the category filter below,
    // or they would be dropped instead of becoming spaces.
    if (c == 0x09 || c == 0x0A || c == 0x0D) {
      out.append(static_cast<char16_t>(0x20));
      return;
    }
    const auto type = u_charType(c);
    if (type == U_UNASSIGNED || type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_PRIVATE_USE_CHAR ||
        type == U_SURROGATE) {
      return;
    }
    if (c == 0x20 || type == U_SPACE_SEPARATOR) {
      out.append(static_cast<char16_t>(0x20));
      return;
    }
    append_code_point(out, c);
  });
  return out;
}

// Puts a space on each side of every ideograph in the listed blocks so that whitespace splitting
// makes each one its own word. For example, "ab中c" becomes "ab 中 c".
icu::UnicodeString tokenize_chinese(const icu::UnicodeString& text) {
  icu::UnicodeString out;
  for_each_code_point(text, [&](UChar32 c) {
    const bool ideograph = (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
                           (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2CEAF) ||
                           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
    if (ideograph) {
      out.append(static_cast<char16_t>(0x20));
      append_code_point(out, c);
      out.append(static_cast<char16_t>(0x20));
    } else {
      append_code_point(out, c);
    }
  });
  return out;
}

// Drops nonspacing marks. It is run on NFD output so that the base letters stay.
icu::UnicodeString run_strip_accents(const icu::UnicodeString& text) {
  icu::UnicodeString out;
  for_each_code_point(text, [&](UChar32 c) {
    if (u_charType(c) != U_NON_SPACING_MARK) append_code_point(out, c);
  });
  return out;
}

// Each punctuation code point becomes its own piece, and runs of other code points form one piece.
// For example, "don't!" gives "don", "'", "t" and "!".
std::vector<icu::UnicodeString> run_split_on_punc(const icu::UnicodeString& text) {
  std::vector<icu::UnicodeString> pieces;
  bool in_run = false;
  for_each_code_point(text, [&](UChar32 c) {
    if (is_punctuation(c)) {
      pieces.emplace_back(c);
      in_run = false;
    } else {
      if (!in_run) pieces.emplace_back();
      append_code_point(pieces.back(), c);
      in_run = true;
    }
  });
  return pieces;
}

// Trims text in place before splitting, so there is no empty leading or trailing field. With
// capacity 1024, a text with more than 1023 space runs keeps its tail as one final word.
std::vector<icu::UnicodeString> whitespace_tokenize(icu::UnicodeString& text) {
  text.trim();
  if (text.isEmpty()) return {};
  return split_on_space_runs(text, 1024);
}

// Cleans the text, optionally spaces out CJK, and splits on whitespace. Each word that is not one
// of specials is lower-cased and accent-stripped when lower is set. Every word is then split on
// punctuation, and the pieces are rejoined with spaces and split again. Accents are removed only
// when lower is true. text is overwritten with the cleaned form.
std::vector<icu::UnicodeString> basic_tokenize(bool lower, bool cjk, icu::UnicodeString& text,
                                               const std::vector<icu::UnicodeString>& specials,
                                               const icu::Transliterator& transliterator) {
  text = clean_text(text);
  if (cjk) text = tokenize_chinese(text);
  std::vector<icu::UnicodeString> words = whitespace_tokenize(text);
  icu::UnicodeString joined;
  for (auto& word : words) {
    if (lower && !is_one_of(word, specials)) {
      if (is_ascii(word)) {
        // ASCII has no accents and lower-cases letter by letter: the same result, faster.
        for (int32_t i = 0; i < word.length(); ++i) {
          const char16_t unit = word.charAt(i);
          if (unit >= u'A' && unit <= u'Z') word.setCharAt(i, static_cast<char16_t>(unit + 32));
        }
      } else {
        // If NFD is unavailable, the word stays lower-cased with its accents. If normalize reports
        // failure, the error is logged and the word is still replaced by the stripped result.
        transliterator.transliterate(word);
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
        if (U_FAILURE(status) || nfd == nullptr) {
          RUVO_LOG_ERROR << "getNFDInstance failed";
        } else {
          icu::UnicodeString normalized = nfd->normalize(word, status);
          if (U_FAILURE(status)) RUVO_LOG_ERROR << "normalize failed";
          word = run_strip_accents(normalized);
        }
      }
    }
    for (const auto& piece : run_split_on_punc(word)) {
      joined.append(piece);
      joined.append(static_cast<char16_t>(0x20));
    }
  }
  // The space appended after the last piece is removed by the trim inside whitespace_tokenize.
  return whitespace_tokenize(joined);
}

// Greedy longest-match-first. For each word, it takes the longest prefix found in vocab, then the
// longest "##"-prefixed match for the rest, and so on. For example, with un, ##aff and ##able in
// vocab, "unaffable" gives un, ##aff, ##able. A word longer than max_length UTF-16 units becomes
// unk.
std::vector<icu::UnicodeString> word_piece_tokenize(const UnicodeVocab& vocab, const icu::UnicodeString& unk,
                                                    const icu::UnicodeString& text, int max_length) {
  std::vector<icu::UnicodeString> pieces;
  icu::UnicodeString copy(text);
  icu::UnicodeString candidate;
  for (const auto& word : whitespace_tokenize(copy)) {
    const int32_t length = word.length();
    if (length > max_length) {
      pieces.push_back(unk);
      continue;
    }
    const std::size_t first_piece = pieces.size();
    int32_t start = 0;
    bool bad = false;
    while (start < length) {
      int32_t end = length;
      bool found = false;
      while (start < end) {
        candidate.remove();
        if (start > 0) candidate.append(u"##", 2);
        candidate.append(word, start, end - start);
        if (vocab.count(candidate) != 0) {
          found = true;
          break;
        }
        --end;
      }
      if (!found) {
        bad = true;
        break;
      }
      // candidate is a reused buffer, so a copy of it is stored and the next remove() does not
      // touch the stored piece.
      pieces.push_back(candidate);
      start = end;
    }
    // If any position had no match, the pieces already pushed for this word are removed and a
    // single unk stands for the whole word.
    if (bad) {
      pieces.resize(first_piece);
      pieces.push_back(unk);
    }
  }
  return pieces;
}

// Loads <lib_dir>/pytorch_vocab_pb/<model_name>-vocab.pb and requires all five special tokens in
// it. It then creates the Lower transliterator and resolves the special ids. token_id() reads
// special_tokens by index, so the order pushed here matters.
BertTokenizer::BertTokenizer(const std::string& model_name, bool lower_case_flag, const std::string& lib_dir)
    : lower_case(lower_case_flag) {
  model_type = spec::BERT;
  for (const char* token : {"[UNK]", "[PAD]", "[CLS]", "[SEP]", "[MASK]"}) {
    special_tokens.push_back(icu::UnicodeString::fromUTF8(token));
  }
  const std::string path = tokenizer_resource_path(lib_dir, model_name, "-vocab.pb");
  spec::Vocabulary file;
  if (!parse_resource_file(path, file)) load_error("cannot read the vocabulary " + path);
  vocab.reserve(file.voc_size());
  // If two entries convert to the same UTF-16 string, whichever the map yields last keeps its id.
  for (const auto& [token, id] : file.voc()) vocab[from_utf8(token)] = id;
  // token_id() would fail with a bare "map::at"; the load error names the file and the token.
  for (const auto& token : special_tokens) {
    if (vocab.count(token) == 0) {
      throw std::out_of_range("map::at: the vocabulary " + path + " has no \"" + to_utf8(token) + "\"");
    }
  }
  UErrorCode status = U_ZERO_ERROR;
  lower_transliterator.reset(icu::Transliterator::createInstance("Lower", UTRANS_FORWARD, status));
  if (U_FAILURE(status) || !lower_transliterator) {
    load_error(std::string("cannot create the Lower transliterator: ") + u_errorName(status));
  }
  token_id();
}

// The indexes follow the constructor's order: 0 is [UNK], 1 [PAD], 2 [CLS], 3 [SEP] and 4 [MASK].
void BertTokenizer::token_id() {
  unk_token_id = vocab.at(special_tokens[0]);
  pad_token_id = vocab.at(special_tokens[1]);
  cls_token_id = vocab.at(special_tokens[2]);
  sep_token_id = vocab.at(special_tokens[3]);
  mask_token_id = vocab.at(special_tokens[4]);
}

std::vector<int> BertTokenizer::convert_text_to_ids(const std::string& text) {
  icu::UnicodeString unicode = from_utf8(text);
  if (lower_case) lower_transliterator->transliterate(unicode);
  std::vector<int> ids;
  // Every token here is either a special token, [UNK] or a piece found in vocab by
  // word_piece_tokenize. The constructor checked all the special tokens, so each lookup hits.
  for (const auto& token : split_on_tokens(special_tokens, unicode)) ids.push_back(vocab.at(token));
  return ids;
}

// Gives a single segment: one zero for each id.
std::vector<int> BertTokenizer::create_token_type_ids_from_sequences(const std::vector<int>& ids) const {
  return std::vector<int>(ids.size(), 0);
}

// Splits text around each occurrence of token, trims each part, drops empty parts and puts token
// between neighbours. For example, "a[SEP]b" gives "a", "[SEP]", "b". "[SEP]b" gives "[SEP]", "b"
// through the empty first part. "[SEP][SEP]" gives two tokens.
std::vector<icu::UnicodeString> BertTokenizer::split_on_token(const icu::UnicodeString& token,
                                                              const icu::UnicodeString& text) const {
  std::vector<icu::UnicodeString> parts;
  if (token.isEmpty()) {
    parts.push_back(text);
  } else {
    int32_t from = 0;
    for (;;) {
      const int32_t at = text.indexOf(token, from);
      if (at < 0) break;
      parts.emplace_back(text, from, at - from);
      from = at + token.length();
    }
    parts.emplace_back(text, from, text.length() - from);
  }
  std::vector<icu::UnicodeString> result;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // trim() works in place on the stored part and returns it by reference.
    icu::UnicodeString& part = parts[i].trim();
    if (i == 0 && part.isEmpty()) {
      result.push_back(token);
    } else if (i + 1 == parts.size()) {
      if (!part.isEmpty()) result.push_back(part);
    } else {
      if (!part.isEmpty()) result.push_back(part);
      result.push_back(token);
    }
  }
  return result;
}

// Trims the caller's text in place. It splits the text by each special in turn; pieces already
// equal to a special are kept whole, and the rest are split further. Finally, every non-special
// piece goes through tokenize_. For example, "[CLS] hi" gives "[CLS]" followed by the pieces of
// "hi".
std::vector<icu::UnicodeString> BertTokenizer::split_on_tokens(const std::vector<icu::UnicodeString>& specials,
                                                               icu::UnicodeString& text) const {
  text.trim();
  if (text.isEmpty()) return {};
  if (specials.empty()) return tokenize_(text);
  std::vector<icu::UnicodeString> pieces{text};
  for (const auto& special : specials) {
    std::vector<icu::UnicodeString> next;
    for (const auto& piece : pieces) {
      if (is_one_of(piece, specials)) {
        next.push_back(piece);
      } else {
        for (auto& part : split_on_token(special, piece)) next.push_back(std::move(part));
      }
    }
    pieces = std::move(next);
  }
  std::vector<icu::UnicodeString> tokens;
  for (auto& piece : pieces) {
    if (is_one_of(piece, specials)) {
      tokens.push_back(piece);
    } else {
      for (auto& token : tokenize_(piece)) tokens.push_back(std::move(token));
    }
  }
  return tokens;
}

std::vector<icu::UnicodeString> BertTokenizer::tokenize_(icu::UnicodeString& text) const {
  std::vector<icu::UnicodeString> pieces;
  // CJK spacing is always on here. special_tokens[0] is [UNK], and words over 100 UTF-16 units
  // become [UNK].
  for (const auto& word : basic_tokenize(lower_case, true, text, special_tokens, *lower_transliterator)) {
    for (auto& piece : word_piece_tokenize(vocab, special_tokens[0], word, 100)) pieces.push_back(std::move(piece));
  }
  return pieces;
}

}  // namespace ruvo
