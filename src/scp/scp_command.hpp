// Reading a session's exec command: an scp source request, an enrollment
// token, or anything else (answered with the jump-host banner).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace qs::delivery {

struct ScpRequest {
  std::string path;
  bool recursive = false;
  bool operator==(const ScpRequest&) const = default;
};

// The words after "scp": the source form ("-f") with a path, or nothing.
std::optional<ScpRequest> parse_scp_command(std::span<const std::string> words);

// The whole (trimmed) command is the token.
struct ExecEnrollment {
  std::string token;
  bool operator==(const ExecEnrollment&) const = default;
};
struct JumpHostBanner {
  bool operator==(const JumpHostBanner&) const = default;
};
using ExecAction = std::variant<ScpRequest, ExecEnrollment, JumpHostBanner>;

// Decides what an exec request's command bytes ask for.
ExecAction classify_exec_command(std::string_view command_bytes);

}  // namespace qs::delivery
