// UTF-8 and UTF-16 conversions into reused buffers, and lower-casing with a fast path for ASCII.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <unicode/translit.h>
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

// The "Lower" transliterator applied to the whole text; an ASCII text
// (`ascii` true) only has A to Z mapped, which is all "Lower" does to it.
void lower_case(icu::UnicodeString& text, bool ascii, const icu::Transliterator& lower);

inline std::u16string_view view_of(const icu::UnicodeString& text) {
  return {text.getBuffer(), static_cast<std::size_t>(text.length())};
}

}  // namespace ruvo
