#include "ostrel_core/excerpt.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ostrel_core {
namespace {

TEST(Excerpt, QuotesShortTextWholeAndCutsLongTextAtACharacter) {
  EXPECT_EQ(excerpt("registration.max_itre"), "registration.max_itre");
  EXPECT_EQ(excerpt(std::string(kMaxQuotedBytes, 'a')), std::string(kMaxQuotedBytes, 'a'));
  EXPECT_EQ(excerpt(std::string(kMaxQuotedBytes + 1, 'a')), std::string(kMaxQuotedBytes, 'a') + "…");
  // "é" is two bytes: a cut through it steps back before it.
  EXPECT_EQ(excerpt("aé", 2), "a…");
  EXPECT_EQ(excerpt("aéb", 3), "aé…");
}

TEST(Excerpt, ShowsControlCharactersInsteadOfSendingThem) {
  EXPECT_EQ(excerpt(std::string("a\0b\x1b[31m", 8)), "a\\x00b\\x1b[31m");
  EXPECT_EQ(excerpt("tab\there"), "tab\\x09here");
}

}  // namespace
}  // namespace ostrel_core
