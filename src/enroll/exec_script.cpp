/*
 * Writes a shell script that carries the files inline as here-documents and then hooks their
 * directory into the ssh configuration. Each file is checked before it is appended, and the first
 * one refused ends the build with an error instead of a partial script.
 */
#include "enroll/exec_script.hpp"

#include <fmt/format.h>

namespace qs::enroll {
namespace {

bool holds_marker_line(std::string_view text) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    // With no newline left, nl is npos and substr takes the whole rest, so a last line without a
    // newline is compared too.
    if (text.substr(0, nl) == kScriptMarker) return true;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return false;
}

}  // namespace

Result<std::string> build_exec_script(std::string_view alias, std::span<const ExecScriptFile> files) {
  const std::string dir = fmt::format("~/.ssh/quillstream/{}", alias);
  std::string script = fmt::format(
      "# quillstream: files for `ssh {}.quillstream`. Pipe this into sh, or copy the commands.\n"
      "mkdir -p {} && chmod 700 ~/.ssh/quillstream {}\n",
      alias, dir, dir);
  for (const auto& file : files) {
    const std::string content = display_path(file.content);
    if (holds_marker_line(content)) {
      return Error(fmt::format(
          "the enrollment file {} holds a line reading {} and cannot be sent as a script; fetch the files with "
          "`scp -r` instead",
          file.name, kScriptMarker));
    }
    script += fmt::format("cat > {}/{} <<'{}'\n{}{}\n", dir, file.name, kScriptMarker, content, kScriptMarker);
  }
  // A missing or empty config gets the line from echo, because sed's 1i needs an existing first
  // line to insert before; grep then finds it and sed is skipped.
  script +=
      "[ -s ~/.ssh/config ] || echo 'Include ~/.ssh/quillstream/*/config' > ~/.ssh/config\n"
      "grep -qF 'Include ~/.ssh/quillstream/*/config' ~/.ssh/config || sed -i.bak '1i\\\n"
      "Include ~/.ssh/quillstream/*/config' ~/.ssh/config\n";
  script += fmt::format("echo 'ready: ssh {}.quillstream'\n", alias);
  return script;
}

}  // namespace qs::enroll
