/*
 * Lexes the text lazily. at calls refill until the requested index is cached or the input ends.
 * refill lexes up to kBatch tokens, each starting where the last one ended. Past the last token,
 * at returns null.
 */
#include "vimble/token_stream.hpp"

namespace vimble {

const TokenStream::Entry* TokenStream::at(std::size_t index) {
  while (index >= entries_.size() && !exhausted_) refill();
  return index < entries_.size() ? &entries_[index] : nullptr;
}

void TokenStream::refill() {
  for (std::size_t n = 0; n < kBatch; ++n) {
    const LexResult result = Token::lex(text_, resume_);
    if (result.outcome == LexResult::Outcome::EndOfInput) {
      exhausted_ = true;
      return;
    }
    resume_ = result.span.end;
    entries_.push_back(Entry{result.token, result.span});
  }
}

}  // namespace vimble
