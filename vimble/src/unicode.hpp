#pragma once

#include <cstddef>
#include <string_view>

// UTF-8 decoding and the Unicode properties the language needs, backed by ICU.
namespace vimble::unicode {

struct Decoded {
  char32_t code_point;  // U+FFFD when the bytes are not valid UTF-8
  std::size_t length;   // bytes taken: the whole sequence, or 1 for an invalid byte
  bool valid;
};

// Decodes the character at `offset` (which must be inside `text`).
Decoded decode(std::string_view text, std::size_t offset);

bool is_decimal_digit(char32_t c);  // general category Nd
bool is_alphabetic(char32_t c);     // property Alphabetic
bool is_white_space(char32_t c);    // property White_Space
bool is_grapheme_extend(char32_t c);
// Everything but the categories Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs; U+0020 is printable.
bool is_printable(char32_t c);

// `text` without leading and trailing White_Space characters.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Number of characters (code points; an invalid byte counts as one) in `text`.
std::size_t count_characters(std::string_view text);

}  // namespace vimble::unicode
