// UTF-8 and UTF-16 text helpers over ICU shared by the tokenisers.
#pragma once

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstddef>
#include <string>
#include <vector>

namespace ruvo {

// ICU's regular-expression "\s": the White_Space property.
inline bool is_regex_space(UChar32 c) {
  return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c > 0x7F && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE));
}

// The fields of ICU's RegexMatcher("\s+").split(text, fields, capacity): the text cut
// at every run of white space (an empty first field when it starts with one, an empty
// last field when it ends with one, none for an empty text); the field at
// capacity - 1 holds the rest of the text unsplit.
std::vector<icu::UnicodeString> split_on_space_runs(const icu::UnicodeString& text, std::size_t capacity);

// The text as UTF-8.
inline std::string to_utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// UTF-8 bytes to UTF-16, ill-formed sequences becoming U+FFFD (as fromUTF8 does).
inline icu::UnicodeString from_utf8(const std::string& text) { return icu::UnicodeString::fromUTF8(text); }

// Hash for UnicodeString keys.
struct UnicodeStringHash {
  std::size_t operator()(const icu::UnicodeString& text) const noexcept {
    return static_cast<std::size_t>(text.hashCode());
  }
};

}  // namespace ruvo
