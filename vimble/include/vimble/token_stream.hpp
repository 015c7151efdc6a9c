#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "vimble/token.hpp"

namespace vimble {

// The tokens of one text, lexed on demand in batches and kept until the parse ends, so that
// a parser may return to any earlier position. The text must outlive the stream.
class TokenStream {
 public:
  struct Entry {
    Token token;
    Span span;
  };

  static constexpr std::size_t kBatch = 512;

  explicit TokenStream(std::string_view text) : text_(text) {}

  // The entry at `index`, or nullptr when the text holds fewer tokens (end of input).
  // Lexer errors are entries of kind Token::Kind::Error. Pointers stay valid only until the
  // next call that lexes further; copy what must be kept.
  const Entry* at(std::size_t index);

  // The empty span at the end of the text.
  Span end_of_input() const { return Span{text_.size(), text_.size()}; }
  std::string_view text() const { return text_; }

 private:
  void refill();

  std::string_view text_;
  std::size_t resume_ = 0;
  bool exhausted_ = false;
  std::vector<Entry> entries_;
};

}  // namespace vimble
