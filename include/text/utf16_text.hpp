// UTF-8 and UTF-16 conversions into reused buffers, and lower-casing with a fast path for ASCII.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <unicode/unistr.h>

namespace ruvo {

// `target` := `text` as UTF-16, every malformed sequence as U+FFFD (as
// UnicodeString::fromUTF8), reusing the target's buffer. A text too long for
// ICU's 32-bit lengths throws std::length_error.
void assign_utf8(icu::UnicodeString& target, std::string_view text);

// Appends the UTF-8 form of `units` to `out`; an unpaired surrogate becomes U+FFFD
// (as UnicodeString::toUTF8String).
void append_utf8(std::string& out, std::u16string_view units);

// True when every code unit is below U+0080.
bool is_ascii(const icu::UnicodeString& text);

// What ICU's transliterator "Lower" makes of the whole text: full lower-casing in
// the root locale; an ASCII text (`ascii` true) only has A to Z mapped.
void lower_case(icu::UnicodeString& text, bool ascii);

// What ICU's transliterator "NFKD; [:Nonspacing Mark:] Remove" makes of the whole
// text: its compatibility decomposition without the nonspacing marks (general
// category Mn). `scratch` is working space kept by the caller for its capacity.
void strip_accents(icu::UnicodeString& text, icu::UnicodeString& scratch);

inline std::u16string_view view_of(const icu::UnicodeString& text) {
  return {text.getBuffer(), static_cast<std::size_t>(text.length())};
}

}  // namespace ruvo
