// UTF-8 and UTF-16 text helpers over ICU shared by the tokenisers.
#include "text/unicode_text.hpp"

#include <unicode/utf16.h>

namespace ruvo {

// Splits text at runs of regex whitespace into at most capacity fields. Once capacity-1 fields
// exist, the rest of the text, spaces included, becomes the last field. A leading run gives an
// empty first field. A run at the very end gives a trailing empty field if room remains. For
// example, "a b " gives "a", "b" and "".
std::vector<icu::UnicodeString> split_on_space_runs(const icu::UnicodeString& text, std::size_t capacity) {
  std::vector<icu::UnicodeString> fields;
  const int32_t length = text.length();
  if (length == 0 || capacity == 0) return fields;
  const char16_t* units = text.getBuffer();
  int32_t field_start = 0;
  int32_t i = 0;
  while (i < length) {
    // With capacity 1 this breaks at once, so the whole text is returned as a single field.
    if (fields.size() + 1 == capacity) break;
    const int32_t run_start = i;
    UChar32 c;
    U16_NEXT(units, i, length, c);
    if (!is_regex_space(c)) continue;
    int32_t run_end = i;
    while (run_end < length) {
      int32_t next = run_end;
      U16_NEXT(units, next, length, c);
      if (!is_regex_space(c)) break;
      run_end = next;
    }
    fields.emplace_back(text, field_start, run_start - field_start);
    field_start = run_end;
    i = run_end;
    if (field_start == length) {
      if (fields.size() < capacity) fields.emplace_back();
      return fields;
    }
  }
  fields.emplace_back(text, field_start, length - field_start);
  return fields;
}

}  // namespace ruvo
