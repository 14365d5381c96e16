// UTF-8 and UTF-16 conversions into reused buffers, and lower-casing with a fast path for ASCII.
#include "text/utf16_text.hpp"

#include <limits>
#include <stdexcept>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

namespace ruvo {

void assign_utf8(icu::UnicodeString& target, std::string_view text) {
  // The capacity below is size + 1, so the size must leave room for that in an int32_t.
  if (text.size() >= static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    throw std::length_error("text of " + std::to_string(text.size()) + " bytes is too long");
  }
  // A UTF-8 text never has more UTF-16 units than bytes.
  const int32_t capacity = static_cast<int32_t>(text.size()) + 1;
  UChar* buffer = target.getBuffer(capacity);
  if (buffer == nullptr) throw std::bad_alloc();
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  // Ill-formed UTF-8 becomes U+FFFD. If the conversion fails, the buffer is released with length
  // 0, so target ends up empty rather than partly filled.
  u_strFromUTF8WithSub(buffer, capacity, &length, text.data(), static_cast<int32_t>(text.size()), 0xfffd, nullptr,
                       &status);
  target.releaseBuffer(U_SUCCESS(status) ? length : 0);
}

// Appends the UTF-8 encoding of units to out without clearing it first. A lead surrogate followed
// by a trail surrogate combines into one code point. Any other surrogate becomes U+FFFD. For
// example, U+00E9 takes the two-byte branch, giving 0xc0|(0xe9>>6)=0xc3, then
// 0x80|(0xe9&0x3f)=0xa9.
void append_utf8(std::string& out, std::u16string_view units) {
  const std::size_t size = units.size();
  for (std::size_t i = 0; i < size; ++i) {
    uint32_t c = units[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (U16_IS_SURROGATE(c)) {
      if (U16_IS_SURROGATE_LEAD(c) && i + 1 < size && U16_IS_TRAIL(units[i + 1])) {
        c = U16_GET_SUPPLEMENTARY(c, units[i + 1]);
        ++i;
      } else {
        c = 0xfffd;
      }
    }
    // Each branch writes only the leading bytes. The final continuation byte, which holds the low
    // six bits, is written after the branches for every length.
    if (c < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    }
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

bool is_ascii(const icu::UnicodeString& text) {
  for (const char16_t unit : view_of(text)) {
    if (unit >= 0x80) return false;
  }
  return true;
}

// The ascii flag comes from the caller. When it is true, only A–Z are shifted in place and the
// length is unchanged. Otherwise ICU's root-locale full lower-casing runs, and that can change the
// length.
void lower_case(icu::UnicodeString& text, bool ascii) {
  if (!ascii) {
    text.toLower(icu::Locale::getRoot());
    return;
  }
  const int32_t length = text.length();
  UChar* units = text.getBuffer(length);
  for (int32_t i = 0; i < length; ++i) {
    if (units[i] >= u'A' && units[i] <= u'Z') units[i] = static_cast<UChar>(units[i] + (u'a' - u'A'));
  }
  text.releaseBuffer(length);
}

// Decomposes text with NFKD into scratch, overwriting scratch. It then copies back into text only
// the code points that are not nonspacing marks. For example, "é" decomposes to "e" plus U+0301
// and only "e" is kept. NFKD also unfolds compatibility forms, so a ligature becomes its separate
// letters.
void strip_accents(icu::UnicodeString& text, icu::UnicodeString& scratch) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("NFKD normalizer unavailable: ") + u_errorName(status));
  nfkd->normalize(text, scratch, status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("NFKD normalization failed: ") + u_errorName(status));
  const std::u16string_view decomposed = view_of(scratch);
  const int32_t length = static_cast<int32_t>(decomposed.size());
  // text can be overwritten here because the decomposed copy lives in scratch. The output never
  // grows, since whole code points are only dropped.
  UChar* out = text.getBuffer(length);
  if (out == nullptr) throw std::bad_alloc();
  int32_t kept = 0;
  for (int32_t i = 0; i < length;) {
    int32_t start = i;
    UChar32 c;
    U16_NEXT(decomposed.data(), i, length, c);
    if (u_charType(c) == U_NON_SPACING_MARK) continue;
    while (start < i) out[kept++] = decomposed[static_cast<std::size_t>(start++)];
  }
  text.releaseBuffer(kept);
}

}  // namespace ruvo
