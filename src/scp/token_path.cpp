/*
 * Checks the shape of tokens and splits paths into a token and an optional file name.
 */
#include "scp/token_path.hpp"

#include "scp/unicode_text.hpp"

namespace qs::delivery {
namespace {

void strip_both_ends(std::string_view& s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
}

}  // namespace

bool is_token_command(std::string_view text) {
  // The kind takes 11 of the 41 bytes, so at least 30 letters or digits must follow.
  if (text.size() < 41 || text.substr(0, kTicketKind.size()) != kTicketKind) return false;
  for (char c : text.substr(kTicketKind.size()))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

std::optional<TokenPath> parse_token_path(std::string_view path) {
  std::string_view s = trim_white_space(path);
  strip_both_ends(s, '"');
  strip_both_ends(s, '\'');
  while (s.substr(0, 2) == "./") s.remove_prefix(2);
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  TokenPath out;
  const auto slash = s.find('/');
  // Without a slash, find returns npos and substr takes the whole text as the token.
  std::string_view token = s.substr(0, slash);
  if (slash != std::string_view::npos) {
    std::string_view file = s.substr(slash + 1);
    // Outer slashes are gone by now, so "TOKEN/" names the token itself, while "TOKEN/a/b" is
    // refused here.
    if (file.find('/') != std::string_view::npos) return std::nullopt;
    out.file = std::string(file);
  }
  if (!is_token_command(token)) return std::nullopt;
  out.token = std::string(token);
  return out;
}

}  // namespace qs::delivery
