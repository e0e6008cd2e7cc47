// The shell script that an exec enrollment prints: piped into sh, it writes
// the enrollment files under ~/.ssh/quillstream/<alias> and makes sure
// ~/.ssh/config includes them.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qs::enroll {

// Closes every here-document of the script.
inline constexpr std::string_view kScriptMarker = "QUILLSTREAM_EOF";

struct ExecScriptFile {
  std::string_view name;
  std::string_view content;  // bytes; shown decoded as UTF-8
};

// The whole script. Fails when a file holds the marker as a line of its own:
// the here-document would end there and the rest of that file would run as
// shell commands.
Result<std::string> build_exec_script(std::string_view alias, std::span<const ExecScriptFile> files);

}  // namespace qs::enroll
