/*
 * Checks how the command text of an exec request is sorted into an scp download, a script
 * enrollment or the jump host banner. classify_exec_command takes the raw text, including odd
 * quoting, white space and bytes that are not UTF-8. parse_scp_command takes the words after the
 * command name and returns nothing when they do not form a download request.
 */
#include <gtest/gtest.h>

#include "scp/fake_channel.hpp"
#include "scp/scp_command.hpp"

namespace qs::delivery {
namespace {

using qs::testing::kToken;

struct ClassifyCase {
  std::string command;
  ExecAction expected;
};

const std::string T = kToken;

TEST(ClassifyExecCommand, ScpSourceFormsTokensAndEverythingElse) {
  // Flag letters may be combined, as in -vqpf, and a t among them rules the download out. The last
  // path wins, so "a b" gives b. Double quotes are stripped from the ends before single ones:
  // "'T'" loses both layers, while '"T"' keeps its inner double quotes. The substr(0, 40) case is
  // the token without its last character.
  const std::vector<ClassifyCase> cases = {
      {"scp -f " + T, ScpRequest{T, false}},
      {"scp -r -f " + T, ScpRequest{T, true}},
      {"scp -rf " + T, ScpRequest{T, true}},
      {"scp -f -r " + T, ScpRequest{T, true}},
      // A word after the path is a path, flags included.
      {"scp -f " + T + " -r", ScpRequest{"-r", false}},
      {"scp -f -- " + T, ScpRequest{T, false}},
      {"scp -f " + T + " --", ScpRequest{T, false}},
      {"scp -f -- -x", JumpHostBanner{}},
      {"scp -t DIR", JumpHostBanner{}},
      {"scp -ft X", JumpHostBanner{}},
      {"scp -tf X", JumpHostBanner{}},
      {"scp -r " + T, JumpHostBanner{}},
      {"scp -f", JumpHostBanner{}},
      {"SCP -f " + T, JumpHostBanner{}},
      {"/usr/bin/scp -f " + T, JumpHostBanner{}},
      {"scp -f a b", ScpRequest{"b", false}},
      {"scp - -f a", ScpRequest{"a", false}},
      {"scp -vqpf a", ScpRequest{"a", false}},
      // Quotes: double ones come off first, then single ones.
      {"scp -f \"'" + T + "'\"", ScpRequest{T, false}},
      {"scp -f '\"" + T + "\"'", ScpRequest{"\"" + T + "\"", false}},
      {"scp -f \"\"''", ScpRequest{"", false}},
      {"scp -f ''\"\"", ScpRequest{"", false}},
      {"scp -f '\"'", ScpRequest{"\"", false}},
      // Any Unicode white space separates and trims.
      {"\t scp\xC2\xA0-f\xE3\x80\x80" + T + "\xE2\x80\xA8", ScpRequest{T, false}},
      {"  " + T + " \n", ExecEnrollment{T}},
      {T, ExecEnrollment{T}},
      {T + " extra", JumpHostBanner{}},
      {"", JumpHostBanner{}},
      {"   ", JumpHostBanner{}},
      {"ls -la", JumpHostBanner{}},
      // "scp" first never becomes an enrollment, even without a source form.
      {"scp " + T, JumpHostBanner{}},
      // Upper-case base32 is not the token shape.
      {"quillstreamABCDEFGHIJKLMNOPQRSTUVWXYZ2345", JumpHostBanner{}},
      {T.substr(0, 40), JumpHostBanner{}},
      {T + "\xFF", JumpHostBanner{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_exec_command(c.command), c.expected) << "command: " << c.command;
  }
}

TEST(ClassifyExecCommand, InvalidUtf8InAnScpPathBecomesReplacementCharacters) {
  // The literal is split before b because b is a hex digit and would otherwise be read as part of
  // the \xFF escape. EF BF BD is U+FFFD in UTF-8.
  EXPECT_EQ(classify_exec_command("scp -f a\xFF" "b"), ExecAction(ScpRequest{"a\xEF\xBF\xBD" "b", false}));
}

TEST(ParseScpCommand, WordsAfterTheCommandName) {
  // -r sets recursive, -- is skipped without ending the flags, so -f still counts, x becomes the
  // path, the second -- is skipped too, and y replaces x.
  const std::vector<std::string> words = {"-r", "--", "-f", "x", "--", "y"};
  EXPECT_EQ(parse_scp_command(words), (ScpRequest{"y", true}));
  EXPECT_EQ(parse_scp_command(std::vector<std::string>{}), std::nullopt);
  EXPECT_EQ(parse_scp_command(std::vector<std::string>{"x", "-f"}), std::nullopt)
      << "a flag after the path is the path, so the source flag is never seen";
}

}  // namespace
}  // namespace qs::delivery
