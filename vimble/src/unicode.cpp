/*
 * Decodes UTF-8 one character at a time and answers Unicode property questions through ICU. The
 * trimming and counting helpers are built on decode. Trimming stops at the first invalid byte, so
 * such bytes are always kept.
 */
#include "unicode.hpp"

#include <unicode/uchar.h>

namespace vimble::unicode {

// Overlong forms are rejected in two ways. Lead bytes outside the ranges below never start a
// sequence. The decoded value must also reach the minimum for its length, so a three-byte sequence
// carrying a value under 0x800 fails. Surrogates and values above U+10FFFF also fail. Every
// failure consumes just the lead byte.
Decoded decode(std::string_view text, std::size_t offset) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(offset);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return {U'\uFFFD', 1, false};
  }
  // A sequence cut off by the end of the text fails before any continuation byte is read, so no
  // read goes past text.size().
  if (offset + length > text.size()) return {U'\uFFFD', 1, false};
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(offset + i);
    if ((next & 0xC0) != 0x80) return {U'\uFFFD', 1, false};
    value = (value << 6) | (next & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return {U'\uFFFD', 1, false};
  }
  return {value, length, true};
}

bool is_decimal_digit(char32_t c) {
  // ASCII is checked directly, so only 0 to 9 count there; above ASCII, ICU's general category Nd
  // decides.
  if (c < 0x80) return c >= '0' && c <= '9';
  return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

bool is_alphabetic(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_grapheme_extend(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
}

bool is_printable(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    case U_SPACE_SEPARATOR:
      // Of the space separators only U+0020 counts as printable; U+00A0 or U+3000 fail here and
      // are escaped by quoted_text.
      return c == U' ';
    default:
      return true;
  }
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const Decoded d = decode(text, i);
    if (!d.valid || !is_white_space(d.code_point)) break;
    i += d.length;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // At most three continuation bytes are stepped over. If the bytes found do not decode to one
    // whole character ending exactly at end, trimming stops, so invalid or stray bytes are kept.
    const Decoded d = decode(text, start);
    if (!d.valid || start + d.length != end || !is_white_space(d.code_point)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::size_t count_characters(std::string_view text) {
  std::size_t count = 0;
  // An invalid byte decodes with length 1, so it counts as one character and the loop always
  // advances.
  for (std::size_t i = 0; i < text.size(); i += decode(text, i).length) ++count;
  return count;
}

}  // namespace vimble::unicode
