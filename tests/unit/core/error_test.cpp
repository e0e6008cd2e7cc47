/*
 * Checks how errors gather context on their way up and how they are shown to a user. Errors are
 * built directly, by `context` or from a ready chain, and compared through `text`, `causes`,
 * `one_line` and `fatal_report`. The report layouts are a table run through one parameterised
 * test, while the backtrace choice and the path display are plain functions fed with literals.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

namespace qs {
namespace {

TEST(Error, ContextChainsOutermostFirst) {
  Error e = Error("Address already in use").context("binding 0.0.0.0:2222");
  EXPECT_EQ(e.text(), "binding 0.0.0.0:2222");
  ASSERT_EQ(e.causes().size(), 1u);
  EXPECT_EQ(e.causes()[0], "Address already in use");
  EXPECT_EQ(e.one_line(), "binding 0.0.0.0:2222: Address already in use");
}

TEST(Error, ResultContextOnlyWrapsFailures) {
  Result<int> good = 5;
  Result<int> bad = Error("inner");
  EXPECT_EQ(*std::move(good).context("outer"), 5);
  auto wrapped = std::move(bad).context("outer");
  ASSERT_FALSE(wrapped.ok());
  EXPECT_EQ(wrapped.error().one_line(), "outer: inner");
}

Result<void> fails() { return Error("boom"); }
Result<int> propagates() {
  // The failed Result<void> ends this function here, and its error is carried over into a
  // Result<int>, so `return 1` is not reached.
  QS_TRY(fails());
  return 1;
}

TEST(Error, TryPropagates) {
  auto r = propagates();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "boom");
}

struct ReportCase {
  const char* name;
  // Outermost text first: element 0 becomes the "Error:" line and the rest become the causes.
  std::vector<std::string> chain;
  std::optional<std::string> trace;
  std::string expected;
};

class FatalReport : public ::testing::TestWithParam<ReportCase> {};

TEST_P(FatalReport, Layout) {
  const auto& c = GetParam();
  EXPECT_EQ(Error::from_chain(c.chain, c.trace).fatal_report(), c.expected);
}

// A single cause is indented by four spaces without a number; two or more are numbered from 0, and
// further lines of a cause align under its text, so "more" gets seven spaces. A trace ends in one
// newline however many it came with, and gets one heading even if it brings its own.
INSTANTIATE_TEST_SUITE_P(
    Layouts, FatalReport,
    ::testing::Values(
        ReportCase{"one_text", {"Address already in use"}, {}, "Error: Address already in use\n"},
        ReportCase{"one_cause", {"binding 0.0.0.0:2222", "Address already in use"},
                   {},
                   "Error: binding 0.0.0.0:2222\n\nCaused by:\n    Address already in use\n"},
        ReportCase{"cause_of_two_lines", {"outer", "line one\nline two"}, {}, "Error: outer\n\nCaused by:\n    line one\n    line two\n"},
        ReportCase{"two_causes_numbered", {"outer", "first", "second\nmore"},
                   {},
                   "Error: outer\n\nCaused by:\n    0: first\n    1: second\n       more\n"},
        ReportCase{"outer_of_two_lines", {"multi\nline outer"}, {}, "Error: multi\nline outer\n"},
        ReportCase{"backtrace", {"top"}, std::string("   0: frame\n\n"), "Error: top\n\nStack backtrace:\n   0: frame\n"},
        ReportCase{"backtrace_with_its_own_heading", {"top"}, std::string("stack backtrace:\n   0: f"), "Error: top\n\nStack backtrace:\n   0: f\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FatalReport, ElevenCausesAlignNumbers) {
  std::vector<std::string> chain{"outer"};
  for (int i = 0; i < 11; ++i) chain.push_back("c" + std::to_string(i));
  auto report = Error::from_chain(chain).fatal_report();
  // The number is right-aligned in five columns, so 10 takes one space less than 9 and the texts
  // stay in line.
  EXPECT_NE(report.find("\n    9: c9\n   10: c10\n"), std::string::npos) << report;
}

// A non-null first argument decides alone, even when empty; the second counts only when the first
// is null.
TEST(Backtrace, Decision) {
  EXPECT_FALSE(backtrace_decision(nullptr, nullptr));
  EXPECT_TRUE(backtrace_decision(nullptr, "1"));
  EXPECT_TRUE(backtrace_decision(nullptr, "full"));
  EXPECT_FALSE(backtrace_decision(nullptr, "0"));
  EXPECT_FALSE(backtrace_decision("0", "1"));
  EXPECT_TRUE(backtrace_decision("1", "0"));
  EXPECT_TRUE(backtrace_decision("", nullptr));
}

TEST(DisplayPath, ReplacesInvalidUtf8) {
  EXPECT_EQ(display_path("/var/lib/x"), "/var/lib/x");
  EXPECT_EQ(display_path("/tmp/\xff/k"), "/tmp/\xEF\xBF\xBD/k");
  EXPECT_EQ(display_path("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(display_path("a\xE2\x82"), "a\xEF\xBF\xBD");  // truncated sequence: one replacement
  // ED cannot be followed by A0 in UTF-8, so no byte joins another and three replacements result.
  // E2 82 above is a valid beginning and gives one.
  EXPECT_EQ(display_path("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

}  // namespace
}  // namespace qs
