#include <gtest/gtest.h>

#include "scp/unicode_text.hpp"
#include "scp/token_path.hpp"
#include "scp/fake_channel.hpp"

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

TEST(TokenPath, ShapeAndPathRules) {
  const std::string T = qs::testing::kToken;
  struct Case {
    std::string path;
    std::optional<TokenPath> expected;
  };
  const std::vector<Case> cases = {
      {T, TokenPath{T, {}}},
      {" \t" + T + "\n", TokenPath{T, {}}},
      {"\"'./" + T + "/cert.pub'\"", TokenPath{T, "cert.pub"}},
      {"'\"" + T + "\"'", std::nullopt},
      {"/" + T + "/", TokenPath{T, {}}},
      {"././" + T, TokenPath{T, {}}},
      {".//" + T, TokenPath{T, {}}},
      {"/./" + T, std::nullopt},
      {T + "/a/b", std::nullopt},
      {T + "//config", std::nullopt},
      {T + "/config", TokenPath{T, "config"}},
      {T.substr(0, 40), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_token_path(c.path);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.path;
    if (got) {
      EXPECT_EQ(got->token, c.expected->token) << c.path;
      EXPECT_EQ(got->file, c.expected->file) << c.path;
    }
  }
}

}  // namespace
}  // namespace qs::delivery
