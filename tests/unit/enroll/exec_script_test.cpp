/*
 * Checks the shell script that build_exec_script makes from a host name and a list of files, first
 * as text and then by running it. The text tests compare it byte for byte, follow invalid UTF-8
 * into it, and try contents that would or would not end a here-document. The last test runs the
 * script twice with sh in a scratch home and looks at the files, ~/.ssh/config, its backup and the
 * directory mode.
 */
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "enroll/exec_script.hpp"

namespace qs::enroll {
namespace {

const std::string kIncludeLine = "[ -s ~/.ssh/config ] || echo 'Include ~/.ssh/quillstream/*/config' > ~/.ssh/config\n";
// `grep -F` takes the dots and the star literally. A hit skips sed, which is why a second run adds
// nothing and leaves the .bak file alone.
const std::string kInsertLines =
    "grep -qF 'Include ~/.ssh/quillstream/*/config' ~/.ssh/config || sed -i.bak '1i\\\n"
    "Include ~/.ssh/quillstream/*/config' ~/.ssh/config\n";

const std::vector<ExecScriptFile> kFiles = {
    {"cert.pub", "ssh-ed25519-cert-v01@openssh.com AAAA cert\n"},
    {"known_hosts", "[web.quillstream]:22 ssh-ed25519 AAAA\n@cert-authority * ssh-ed25519 BBBB\n"},
    {"config", "Host web.quillstream\n  ProxyJump qs@relay.example:2222\n"},
};

TEST(ExecScript, ByteForByte) {
  ASSERT_EQ(kIncludeLine.size(), 83u);
  ASSERT_EQ(kInsertLines.size(), 131u);
  auto script = build_exec_script("web", kFiles);
  ASSERT_TRUE(script.ok()) << script.error().one_line();
  const std::string expected =
      "# quillstream: files for `ssh web.quillstream`. Pipe this into sh, or copy the commands.\n"
      "mkdir -p ~/.ssh/quillstream/web && chmod 700 ~/.ssh/quillstream ~/.ssh/quillstream/web\n"
      "cat > ~/.ssh/quillstream/web/cert.pub <<'QUILLSTREAM_EOF'\n"
      "ssh-ed25519-cert-v01@openssh.com AAAA cert\n"
      "QUILLSTREAM_EOF\n"
      "cat > ~/.ssh/quillstream/web/known_hosts <<'QUILLSTREAM_EOF'\n"
      "[web.quillstream]:22 ssh-ed25519 AAAA\n@cert-authority * ssh-ed25519 BBBB\n"
      "QUILLSTREAM_EOF\n"
      "cat > ~/.ssh/quillstream/web/config <<'QUILLSTREAM_EOF'\n"
      "Host web.quillstream\n  ProxyJump qs@relay.example:2222\n"
      "QUILLSTREAM_EOF\n" +
      kIncludeLine + kInsertLines + "echo 'ready: ssh web.quillstream'\n";
  EXPECT_EQ(*script, expected);
}

TEST(ExecScript, InvalidUtf8BecomesReplacementCharacters) {
  // The literal is split because a hex escape takes in the hex digits that follow, so the `b`
  // would join \xC3. 0xFF cannot occur in UTF-8 and 0xC3 needs a continuation byte, so each
  // becomes one EF BF BD and the `b` stays.
  const std::vector<ExecScriptFile> files = {{"config", "a\xFF\xC3" "b\n"}};
  auto script = build_exec_script("h", files);
  ASSERT_TRUE(script.ok());
  EXPECT_NE(script->find("<<'QUILLSTREAM_EOF'\na\xEF\xBF\xBD\xEF\xBF\xBD" "b\nQUILLSTREAM_EOF\n"), std::string::npos);
}

TEST(ExecScript, RefusesContentThatWouldEndItsHereDocument) {
  const std::vector<std::string> bad = {
      "QUILLSTREAM_EOF\n",
      "x\nQUILLSTREAM_EOF\nrm -rf ~\n",
      "x\nQUILLSTREAM_EOF",
      // Invalid bytes elsewhere do not hide the marker line.
      "\xFF\nQUILLSTREAM_EOF\n",
  };
  for (const auto& content : bad) {
    const std::vector<ExecScriptFile> files = {kFiles[0], {"known_hosts", content}};
    auto script = build_exec_script("web", files);
    ASSERT_FALSE(script.ok()) << content;
    EXPECT_EQ(script.error().one_line(),
              "the enrollment file known_hosts holds a line reading QUILLSTREAM_EOF and cannot be sent as a script; "
              "fetch the files with `scp -r` instead");
  }
  // The marker inside a longer line, or with other bytes around it, cannot end the document.
  for (const std::string content : {"QUILLSTREAM_EOF \n", " QUILLSTREAM_EOF\n", "QUILLSTREAM_EOF\r\n",
                                    "xQUILLSTREAM_EOF\n", "QUILLSTREAM_EOFQUILLSTREAM_EOF\n"}) {
    const std::vector<ExecScriptFile> files = {{"config", content}};
    EXPECT_TRUE(build_exec_script("web", files).ok()) << content;
  }
}

std::string read_file(const std::filesystem::path& p) {
  // A file that cannot be opened gives an empty string, which fails a comparison with non-empty
  // text.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The script really does what it says when run by sh in a fresh home: files
// written, ~/.ssh/config made to include the tree exactly once, an existing
// config kept after the include line (with a .bak copy), run twice.
TEST(ExecScript, RunBySh) {
  const std::string include = "Include ~/.ssh/quillstream/*/config\n";
  const std::string user_config = "Host *\n  ServerAliveInterval 30\n";
  struct Case {
    const char* name;
    std::optional<std::string> config;  // ~/.ssh/config before the first run
    std::string expected;               // after each run
    std::optional<std::string> backup;  // ~/.ssh/config.bak afterwards
  };
  const Case cases[] = {
      {"missing", std::nullopt, include, std::nullopt},
      {"empty", "", include, std::nullopt},
      {"user's own", user_config, include + user_config, user_config},
      {"already including", include, include, std::nullopt},
  };
  auto script = build_exec_script("web", kFiles);
  ASSERT_TRUE(script.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The process id keeps parallel test processes apart. The cases of one process share the
    // directory, so it is emptied before each.
    const auto home = std::filesystem::temp_directory_path() / ("qs-exec-script-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home / ".ssh");
    // The temporary stream closes at the end of the statement, so the file is complete before sh
    // runs. An empty string still creates a file; an absent value does not.
    if (c.config) std::ofstream(home / ".ssh/config", std::ios::binary) << *c.config;
    const auto script_path = home / "script.sh";
    std::ofstream(script_path, std::ios::binary) << *script;
    // HOME is set for this one command, so `~` in the script expands to the scratch directory.
    // Stderr joins the output, so a warning breaks the comparison with the ready line.
    const std::string cmd = "HOME='" + home.string() + "' sh '" + script_path.string() + "' > '" +
                            (home / "out.txt").string() + "' 2>&1";
    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(std::system(cmd.c_str()), 0) << read_file(home / "out.txt");
      EXPECT_EQ(read_file(home / "out.txt"), "ready: ssh web.quillstream\n");
      for (const auto& f : kFiles) EXPECT_EQ(read_file(home / ".ssh/quillstream/web" / f.name), f.content);
      EXPECT_EQ(read_file(home / ".ssh/config"), c.expected);
    }
    // Checked after both rounds: a second pass of sed would have replaced the user's original in
    // .bak with a copy that already has the include line.
    EXPECT_EQ(std::filesystem::exists(home / ".ssh/config.bak"), c.backup.has_value());
    if (c.backup) {
      EXPECT_EQ(read_file(home / ".ssh/config.bak"), *c.backup);
    }
    // The mask leaves the nine rwx bits, so the mode must be exactly 0700.
    const auto perms = std::filesystem::status(home / ".ssh/quillstream/web").permissions();
    EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
    std::filesystem::remove_all(home);
  }
}

}  // namespace
}  // namespace qs::enroll
