/*
 * Sorts an exec command into one of three actions. The command is trimmed and split into words,
 * then tried as an scp source request and after that as a token; what fits neither gets the
 * banner.
 */
#include "scp/scp_command.hpp"

#include <vector>

#include "core/error.hpp"
#include "enroll/token.hpp"
#include "scp/unicode_text.hpp"

namespace qs::delivery {
namespace {

// Double quotes go first, then single ones: "'x'" becomes x, while '"x"' keeps its double quotes.
std::string strip_quotes(std::string_view word) {
  for (char q : {'"', '\''}) {
    while (!word.empty() && word.front() == q) word.remove_prefix(1);
    while (!word.empty() && word.back() == q) word.remove_suffix(1);
  }
  return std::string(word);
}

}  // namespace

std::optional<ScpRequest> parse_scp_command(std::span<const std::string> words) {
  bool source = false;
  bool recursive = false;
  std::optional<std::string> path;
  for (const std::string& word : words) {
    if (word == "--") continue;
    // Options are read only until a path is found and may be combined, as in "-rf"; other letters
    // are ignored.
    if (!path && !word.empty() && word.front() == '-') {
      for (char c : std::string_view(word).substr(1)) {
        if (c == 'f') source = true;
        else if (c == 'r') recursive = true;
        else if (c == 't') return std::nullopt;  // the sink form is never served
      }
      continue;
    }
    // With several operands the last one is kept.
    path = strip_quotes(word);
  }
  if (!source || !path) return std::nullopt;
  return ScpRequest{std::move(*path), recursive};
}

ExecAction classify_exec_command(std::string_view command_bytes) {
  const std::string decoded = display_path(command_bytes);
  const std::string text(trim_white_space(decoded));
  const std::vector<std::string> words = split_white_space(text);
  if (!words.empty() && words.front() == "scp") {
    if (auto request = parse_scp_command(std::span(words).subspan(1))) return std::move(*request);
  }
  if (enroll::is_token_command(text)) return ExecEnrollment{text};
  return JumpHostBanner{};
}

}  // namespace qs::delivery
