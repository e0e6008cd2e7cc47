// Recognising enrollment tokens in commands and paths (shape only; nothing
// is decoded here).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qs::delivery {

inline constexpr std::string_view kTicketKind = "quillstream";

struct TokenPath {
  std::string token;
  std::optional<std::string> file;
};

// At least 41 bytes: the kind, then lowercase ASCII letters and digits only.
bool is_token_command(std::string_view text);

// A token, optionally followed by one file name, as written in an scp or
// SFTP path; nothing when the path is not of that form.
std::optional<TokenPath> parse_token_path(std::string_view path);

}  // namespace qs::delivery
