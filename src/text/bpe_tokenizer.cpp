// The byte-level BPE tokeniser of the RoBERTa family.
#include "text/bpe_tokenizer.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <climits>
#include <tuple>

#include "Map.pb.h"
#include "transform/transform_base.hpp"

namespace ruvo {

namespace {

enum class CharClass : unsigned char { other, letter, number, space };

CharClass char_class(UChar32 c) {
  // ASCII is classified directly; other code points use ICU's White_Space property before the
  // letter and number categories. A negative c from an ill-formed sequence also takes this branch
  // and counts as other.
  if (c < 0x80) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return CharClass::letter;
    if (c >= '0' && c <= '9') return CharClass::number;
    if (c == 0x20 || (c >= 0x09 && c <= 0x0D)) return CharClass::space;
    return CharClass::other;
  }
  if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return CharClass::space;
  const auto mask = U_GET_GC_MASK(c);
  if (mask & U_GC_L_MASK) return CharClass::letter;
  if (mask & U_GC_N_MASK) return CharClass::number;
  return CharClass::other;
}

std::string utf8_of(UChar32 c) {
  std::string out;
  icu::UnicodeString(c).toUTF8String(out);
  return out;
}

const std::array<std::string, 256>& byte_characters() {
  // The table is built once, on first use. Bytes in the listed printable ranges map to their own
  // code point; every other byte takes the next code point from 256 upward, in byte order.
  // Example: byte 0 maps to 256, and byte 32 (space) to 288.
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> characters;
    UChar32 next = 256;
    for (int b = 0; b < 256; ++b) {
      const bool itself = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      characters[b] = utf8_of(itself ? b : next++);
    }
    return characters;
  }();
  return table;
}

}  // namespace

const std::string& byte_character(unsigned char byte) { return byte_characters()[byte]; }

std::string well_formed_utf8(const std::string& text) {
  // Well-formed text is returned unchanged. At the first ill-formed sequence (U8_NEXT gives c <
  // 0), the whole text is re-encoded through ICU, which replaces ill-formed sequences with U+FFFD.
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      std::string out;
      icu::UnicodeString::fromUTF8(text).toUTF8String(out);
      return out;
    }
  }
  return text;
}

// The result holds byte offset and byte length pairs into text, one per pretoken, in order and
// without gaps, so the pieces rebuild the whole text.
std::vector<std::pair<std::size_t, std::size_t>> bpe_pretokenize(const std::string& text) {
  struct Char {
    UChar32 c;
    std::size_t offset;
    CharClass kind;
  };
  std::vector<Char> chars;
  chars.reserve(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    chars.push_back({c, static_cast<std::size_t>(start), char_class(c)});
  }
  const std::size_t n = chars.size();
  auto run_end = [&](std::size_t from, CharClass kind) {
    while (from < n && chars[from].kind == kind) ++from;
    return from;
  };
  std::vector<std::pair<std::size_t, std::size_t>> tokens;
  std::size_t i = 0;
  while (i < n) {
    std::size_t end = i + 1;
    const UChar32 c = chars[i].c;
    // Past the end of the text, c1 and c2 are 0, which matches no contraction letter.
    const UChar32 c1 = i + 1 < n ? chars[i + 1].c : 0;
    const UChar32 c2 = i + 2 < n ? chars[i + 2].c : 0;
    // Contractions match only lowercase letters after an apostrophe: "'s" is one pretoken, while
    // "'S" is not treated as a contraction.
    if (c == '\'' && (c1 == 's' || c1 == 't' || c1 == 'm' || c1 == 'd')) {
      end = i + 2;
    } else if (c == '\'' && ((c1 == 'r' && c2 == 'e') || (c1 == 'v' && c2 == 'e') || (c1 == 'l' && c2 == 'l'))) {
      end = i + 3;
    } else if (c == ' ' && i + 1 < n && chars[i + 1].kind != CharClass::space) {
      end = run_end(i + 1, chars[i + 1].kind);
    } else if (chars[i].kind != CharClass::space) {
      end = run_end(i, chars[i].kind);
    } else {
      const std::size_t spaces_end = run_end(i, CharClass::space);
      // "\s+(?!\S)" leaves the last blank of a run before a word to that word.
      if (spaces_end == n) {
        end = n;
      } else if (spaces_end - i >= 2) {
        end = spaces_end - 1;
      }
    }
    const std::size_t from = chars[i].offset;
    // The end offset is the start of the next character, or the text size at the end.
    const std::size_t to = end < n ? chars[end].offset : text.size();
    tokens.emplace_back(from, to - from);
    i = end;
  }
  return tokens;
}

RobertaTokenizer::RobertaTokenizer(const std::string& model_name, const std::string& lib_dir) {
  model_type = spec::ROBERTA;
  load_vocab(model_name, lib_dir);
  load_merge(model_name, lib_dir);
  token_id();
}

void RobertaTokenizer::load_vocab(const std::string& model_name, const std::string& lib_dir) {
  const std::string path = tokenizer_resource_path(lib_dir, model_name, "-vocab.pb");
  spec::Vocabulary file;
  if (!parse_resource_file(path, file)) load_error(path);
  vocab.reserve(file.voc_size());
  // Keys go through the same UTF-8 cleanup as the text, so pieces built from the byte table can
  // find them. Keys that become equal after cleanup keep the later id.
  for (const auto& [piece, id] : file.voc()) vocab[well_formed_utf8(piece)] = id;
}

void RobertaTokenizer::load_merge(const std::string& model_name, const std::string& lib_dir) {
  spec::StrArray pair1;
  spec::StrArray pair2;
  spec::Int32Array rank;
  const std::pair<const char*, google::protobuf::Message*> files[] = {
      {"-merges-1.pb", &pair1}, {"-merges-2.pb", &pair2}, {"-merges-3.pb", &rank}};
  for (const auto& [suffix, message] : files) {
    const std::string path = tokenizer_resource_path(lib_dir, model_name, suffix);
    if (!parse_resource_file(path, *message)) load_error("Parse from " + path);
  }
  if (pair1.values_size() != rank.values_size() || pair2.values_size() != rank.values_size()) {
    load_error("rank.values_size() " + std::to_string(rank.values_size()) + " pair1.values_size() " +
               std::to_string(pair1.values_size()) + " rank.values_size() " + std::to_string(rank.values_size()) +
               " pair2.values_size() " + std::to_string(pair2.values_size()));
  }
  merge_ranks.reserve(rank.values_size());
  for (int i = 0; i < rank.values_size(); ++i) {
    const std::string first = well_formed_utf8(pair1.values(i));
    const std::string second = well_formed_utf8(pair2.values(i));
    // A part with a blank can never meet a byte-encoded word (and would blur the key).
    if (first.find(' ') != std::string::npos || second.find(' ') != std::string::npos) continue;
    // The key is the two parts joined by one space; a repeated pair keeps the later rank.
    merge_ranks[first + ' ' + second] = rank.values(i);
  }
}

void RobertaTokenizer::token_id() {
  const auto id_of = [&](const char* token, int fallback) {
    const auto found = vocab.find(token);
    return found == vocab.end() ? fallback : found->second;
  };
  // The unknown id is resolved first, because every other special token falls back to it when
  // absent from the vocabulary.
  unk_token_id = id_of("<unk>", unk_token_id);
  pad_token_id = id_of("<pad>", unk_token_id);
  cls_token_id = id_of("<s>", unk_token_id);
  sep_token_id = id_of("</s>", unk_token_id);
  mask_token_id = id_of("<mask>", unk_token_id);
}

std::vector<std::string> RobertaTokenizer::bpe_(const std::string& token) const {
  // Symbols are adjacent byte ranges of the token: a merge joins two neighbours.
  struct Symbol {
    std::size_t start;
    std::size_t size;
  };
  std::vector<Symbol> word;
  const auto* bytes = reinterpret_cast<const uint8_t*>(token.data());
  const int32_t length = static_cast<int32_t>(token.size());
  // The word starts as one symbol per UTF-8 character of the byte-encoded token.
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    word.push_back({static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)});
  }
  std::string pair_key;
  std::vector<Symbol> merged;
  // Each round merges the pair with the lowest rank and stops when no adjacent pair has a rank; a
  // one-symbol word is returned as is.
  while (word.size() > 1) {
    int best_rank = INT_MAX;
    std::size_t best = 0;
    for (std::size_t i = 0; i + 1 < word.size(); ++i) {
      pair_key.assign(token, word[i].start, word[i].size);
      pair_key.push_back(' ');
      pair_key.append(token, word[i + 1].start, word[i + 1].size);
      const auto found = merge_ranks.find(pair_key);
      if (found == merge_ranks.end()) continue;
      const int rank = found->second;
      if (rank > best_rank) continue;
      if (rank == best_rank) {
        // Equal ranks: the pair that sorts first (first part, then second part) wins.
        const auto part = [&](const Symbol& s) { return std::string_view(token).substr(s.start, s.size); };
        if (std::make_tuple(part(word[i]), part(word[i + 1])) >=
            std::make_tuple(part(word[best]), part(word[best + 1]))) {
          continue;
        }
      }
      best_rank = rank;
      best = i;
    }
    if (best_rank == INT_MAX) break;
    const std::string_view first = std::string_view(token).substr(word[best].start, word[best].size);
    const std::string_view second = std::string_view(token).substr(word[best + 1].start, word[best + 1].size);
    merged.clear();
    // One pass merges every non-overlapping occurrence of the chosen pair from left to right.
    // Example: symbols a, a, a with the pair (a, a) become aa, a.
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (i + 1 < word.size() && std::string_view(token).substr(word[i].start, word[i].size) == first &&
          std::string_view(token).substr(word[i + 1].start, word[i + 1].size) == second) {
        merged.push_back({word[i].start, word[i].size + word[i + 1].size});
        ++i;
      } else {
        merged.push_back(word[i]);
      }
    }
    word.swap(merged);
  }
  std::vector<std::string> pieces;
  pieces.reserve(word.size());
  for (const auto& symbol : word) pieces.emplace_back(token, symbol.start, symbol.size);
  return pieces;
}

void RobertaTokenizer::append_ids(const std::string& pretoken, std::vector<int>& ids) {
  // The cache is keyed by the raw pretoken, so a hit skips both byte encoding and merging.
  const auto cached = bpe_cache.find(pretoken);
  if (cached != bpe_cache.end()) {
    ids.insert(ids.end(), cached->second.begin(), cached->second.end());
    return;
  }
  // encoded is a member buffer, cleared and reused on each call.
  encoded.clear();
  for (const unsigned char byte : pretoken) encoded += byte_character(byte);
  std::vector<int> piece_ids;
  for (const auto& piece : bpe_(encoded)) {
    const auto found = vocab.find(piece);
    // A piece missing from the vocabulary becomes unk_token_id.
    piece_ids.push_back(found == vocab.end() ? unk_token_id : found->second);
  }
  ids.insert(ids.end(), piece_ids.begin(), piece_ids.end());
  // A full cache is emptied all at once before the new entry goes in, so it never holds more than
  // cache_capacity entries.
  if (bpe_cache.size() >= cache_capacity) bpe_cache.clear();
  bpe_cache.emplace(pretoken, std::move(piece_ids));
}

std::vector<int> RobertaTokenizer::convert_text_to_ids(const std::string& text) {
  const std::string clean = well_formed_utf8(text);
  std::vector<int> ids;
  for (const auto& [start, size] : bpe_pretokenize(clean)) {
    // key is a member buffer reused for each pretoken.
    key.assign(clean, start, size);
    append_ids(key, ids);
  }
  return ids;
}

std::vector<int> RobertaTokenizer::create_token_type_ids_from_sequences(const std::vector<int>& ids) const {
  // Every position gets type 0, with one entry per id.
  return std::vector<int>(ids.size(), 0);
}

}  // namespace ruvo
