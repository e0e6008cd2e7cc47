#include <gtest/gtest.h>

#include "scp/unicode_text.hpp"

namespace qs::delivery {
namespace {

TEST(UnicodeText, TrimsEveryWhiteSpaceKindButNothingElse) {
  EXPECT_EQ(trim_white_space("\t\n\v\f\r x \xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80"),
            "x");
  // U+200B (zero width space) and U+FEFF are not white space.
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx\xEF\xBB\xBF"), "\xE2\x80\x8Bx\xEF\xBB\xBF");
  // A lone continuation byte at the end is not taken for part of a blank.
  EXPECT_EQ(trim_white_space("x\xA0"), "x\xA0");
  EXPECT_EQ(trim_white_space("\xC2\xA0\xC2\xA0"), "");
}

TEST(UnicodeText, SplitsAtRunsOfWhiteSpace) {
  EXPECT_EQ(split_white_space(" a\t\tb\xE3\x80\x80" "c "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(split_white_space(" \xC2\xA0 ").empty());
}

}  // namespace
}  // namespace qs::delivery
