/*
 * Checks that a host key is created once, loaded again unchanged and written in the forms OpenSSH
 * uses. Most tests prepare a state directory inside a TempDir, call `load_or_create_host_key` on
 * it, and then compare the result, the file mode, the bytes and the directory entries. `fixed_key`
 * supplies a repeatable key for the text checks and for the files that are spoilt on purpose.
 * Failures that need fewer rights or a process limit run in a forked child, so that the test
 * process keeps its own. Several tests call ssh-keygen and need it installed.
 */
#include "core/hostkey.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>

#include "ssh_tools.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using qs::testing::read_file;
using qs::testing::run;
using qs::testing::TempDir;
using qs::testing::trim_line;
using qs::testing::write_file;

// The seed is the bytes 0 to 31, the 32 bytes an Ed25519 seed has, so the key is the same on each
// run. The literals in PublicTextAndFingerprint hold for this seed and this comment only.
HostKey fixed_key() {
  sshkey::Bytes seed(32);
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  return ed25519_host_key(*sshkey::Ed25519KeyPair::from_seed(seed), "quillstream-relay");
}

// Follows symbolic links, so a link reports the mode of its target. The mask drops the file type
// and keeps the permission, set-id and sticky bits; 0 stands for a failed stat.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Names directly inside `dir`, not below it, with dangling links included. Comparing the whole set
// also reveals temporary files that were left behind.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Text for assertion messages; `error()` is asked for only when the result is a failure.
template <class T>
std::string error_of(const Result<T>& r) {
  return r.ok() ? std::string("<ok>") : r.error().one_line();
}

// Runs `body` in a child process, as an unprivileged user when we are root
// (root ignores permission bits); returns the child's exit status.
int in_child(bool unprivileged, const std::function<int()>& body) {
  // The child works on a copy of memory, so a failed EXPECT in it would not reach the parent;
  // `body` has to report through its return value. `_exit` skips exit handlers and the flushing of
  // buffers copied from the parent.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first, because after giving up root by `setuid` the process may no longer
    // change its group. Status 90 tells a failed switch from the 0 and 1 that `expect_failure`
    // returns.
    if (unprivileged && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(90);
    ::_exit(body());
  }
  // A child killed by a signal has no exit status and gives -1, which cannot pass for the expected
  // 0.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// 0 when load_or_create_host_key fails with exactly `expected` as its context.
int expect_failure(const std::string& state, const std::string& expected) {
  auto r = load_or_create_host_key(state);
  // Only the outermost text is compared; the full chain goes to stderr, which is how the child
  // explains itself.
  if (r.ok() || r.error().text() != expected) {
    std::fprintf(stderr, "unexpected result: %s\n", error_of(r).c_str());
    return 1;
  }
  return 0;
}

// ---- known_hosts line ---------------------------------------------------------------

struct LineCase {
  std::string public_text;
  std::string prefix;  // the line is prefix + KEY
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the namespace of LineCase.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.public_text; }

class KnownHostsLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(KnownHostsLine, FromPublicText) {
  const HostKey key = fixed_key();
  const auto line = build_known_hosts_line(GetParam().public_text, key);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, GetParam().prefix + public_key_text(key));
}

// The last colon splits host from port. Port 22 gives the bare host and other ports give
// [host]:port without leading zeros, so 02222 prints as 2222. A number above 65535 is dropped
// together with its colon, while an empty or non-numeric ending leaves the whole text as the host.
// An IPv6 address without brackets is split as well: 2001:db8::1 becomes host "2001:db8:" and port
// 1.
INSTANTIATE_TEST_SUITE_P(Table, KnownHostsLine,
                         ::testing::Values(LineCase{"relay.example:2222", "[relay.example]:2222 "},
                                           LineCase{"relay.example", "relay.example "},
                                           LineCase{"relay.example:22", "relay.example "},
                                           LineCase{"relay.example:022", "relay.example "},
                                           LineCase{"relay.example:02222", "[relay.example]:2222 "},
                                           LineCase{"relay.example:0", "[relay.example]:0 "},
                                           LineCase{"relay.example:65535", "[relay.example]:65535 "},
                                           LineCase{"relay.example:65536", "relay.example "},
                                           LineCase{"relay.example:", "relay.example: "},
                                           LineCase{"relay.example:22x", "relay.example:22x "},
                                           LineCase{":2222", "[]:2222 "},
                                           LineCase{"[::1]:2222", "[[::1]]:2222 "},
                                           LineCase{"2001:db8::1", "[2001:db8:]:1 "},
                                           LineCase{"", " "},
                                           LineCase{"relay.example:99999999999999999999", "relay.example "}),
                         [](const auto& info) {
                           // The public text, with every character a test name cannot hold as "_".
                           std::string name = info.param.public_text;
                           // The cast matters because `isalnum` is undefined for negative values,
                           // which a plain char can hold. GoogleTest wants unique names, so new
                           // rows must still differ after the replacement.
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           // GoogleTest does not accept an empty parameter name.
                           return name.empty() ? std::string("empty") : name;
                         });

TEST(HostKeyTexts, PublicTextAndFingerprint) {
  // Values for this seed as printed by ssh-keygen -y and ssh-keygen -l.
  HostKey key = fixed_key();
  const std::string base = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAOhB7/zzhC+HXDdGOdLwJln5NYwm6UNXx3chmQSVTG4";
  EXPECT_EQ(public_key_text(key), base + " quillstream-relay");
  EXPECT_EQ(fingerprint(key), "SHA256:lbmsoA0yIEcEiVDRnMWuzm+nV+3ZEEpVIURqFoeSspg");
  // Without a comment the separating space must go too, not only the word.
  key.comment.clear();
  EXPECT_EQ(public_key_text(key), base);
}

// ---- load or create ---------------------------------------------------------------------

TEST(HostKeyFile, CreatesThenReloadsTheSameKey) {
  TempDir dir;
  // None of the three directories exists yet, so the parents have to be created as well.
  const std::string state = dir / "a/b/state";
  const std::string path = state + "/host_ed25519";
  const auto created = load_or_create_host_key(state);
  ASSERT_TRUE(created.ok()) << error_of(created);
  EXPECT_EQ(created->comment, "quillstream-relay");
  EXPECT_EQ(mode_of(path), 0600u);
  // The exact set shows that neither a temporary file nor a .pub file stays beside the key.
  EXPECT_EQ(entries(state), std::set<std::string>{"host_ed25519"});

  const std::string content = read_file(path);
  const auto decoded = sshkey::decode_private_key(content);
  ASSERT_TRUE(decoded.ok()) << error_of(decoded);
  EXPECT_EQ(decoded->comment, "quillstream-relay");
  EXPECT_EQ(sshkey::ed25519_public_blob(decoded->key.public_key()), created->public_blob);
  // Encoding and decoding again must keep the key; public blobs are compared here, not the private
  // texts.
  const auto reencoded = sshkey::decode_private_key(private_key_text(*created));
  ASSERT_TRUE(reencoded.ok());
  EXPECT_EQ(sshkey::ed25519_public_blob(reencoded->key.public_key()), created->public_blob);

  // OpenSSH reads it and agrees on the public key and the fingerprint.
  const auto pub = run("ssh-keygen -y -f " + path);
  ASSERT_EQ(pub.status, 0);
  EXPECT_EQ(trim_line(pub.out), public_key_text(*created));
  const auto listed = run("ssh-keygen -lf " + path);
  ASSERT_EQ(listed.status, 0);
  // ssh-keygen prints size, fingerprint, comment and type; 256 is the size it gives for Ed25519.
  EXPECT_EQ(listed.out, "256 " + fingerprint(*created) + " quillstream-relay (ED25519)\n");

  // The second call must find the same file despite the trailing slash, and the last check shows
  // that loading did not rewrite it.
  const auto again = load_or_create_host_key(state + "/");
  ASSERT_TRUE(again.ok()) << error_of(again);
  EXPECT_EQ(fingerprint(*again), fingerprint(*created));
  EXPECT_EQ(public_key_text(*again), public_key_text(*created));
  EXPECT_EQ(read_file(path), content);
}

// A key made by ssh-keygen, with its own comment and a mode wider than the 0600 of created keys,
// is taken as it is: neither the bytes nor the mode change.
TEST(HostKeyFile, KeepsAnOperatorsKeyAndItsMode) {
  TempDir dir;
  const std::string path = dir / "host_ed25519";
  ASSERT_EQ(run("ssh-keygen -q -t ed25519 -N '' -C 'operator key' -f " + path).status, 0);
  ::chmod(path.c_str(), 0644);
  const std::string before = read_file(path);
  const auto key = load_or_create_host_key(dir.path().string());
  ASSERT_TRUE(key.ok()) << error_of(key);
  EXPECT_EQ(key->comment, "operator key");
  EXPECT_EQ(public_key_text(*key), trim_line(read_file(path + ".pub")));
  EXPECT_EQ(mode_of(path), 0644u);
  EXPECT_EQ(read_file(path), before);
}

struct LoadCase {
  const char* name;
  // Receives the full path of the host key and must leave exactly one entry in the directory,
  // since the test counts them afterwards.
  std::function<void(const std::string& path)> make;
  // Part of the single cause under "loading <path>", matched as a substring.
  std::string cause;
};
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class HostKeyLoadFailure : public ::testing::TestWithParam<LoadCase> {};

TEST_P(HostKeyLoadFailure, NamesTheFileAndLeavesItAlone) {
  TempDir dir;
  const std::string path = dir / "host_ed25519";
  GetParam().make(path);
  // The directory case has no bytes to compare, so contents are read only for a regular file.
  const bool is_file = fs::is_regular_file(path);
  const std::string before = is_file ? read_file(path) : "";
  const auto r = load_or_create_host_key(dir.path().string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "loading " + path);
  ASSERT_EQ(r.error().causes().size(), 1u);
  EXPECT_NE(r.error().causes()[0].find(GetParam().cause), std::string::npos) << r.error().one_line();
  if (is_file) {
    EXPECT_EQ(read_file(path), before);
  }
  // Nothing was added next to the unusable key, and it was not removed either.
  EXPECT_EQ(entries(dir.path()).size(), 1u);
}

// The encrypted case deletes the .pub file that ssh-keygen writes as well, because the test
// expects a single entry.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostKeyLoadFailure,
    ::testing::Values(
        LoadCase{"encrypted",
                 [](const std::string& p) { run("ssh-keygen -q -t ed25519 -N pass -f " + p + " && rm " + p + ".pub"); },
                 "encrypted"},
        LoadCase{"not_utf8",
                 [](const std::string& p) {
                   // The byte 0xff occurs nowhere in valid UTF-8, so one inserted byte is enough.
                   write_file(p, std::string(private_key_text(fixed_key())).insert(40, "\xff"));
                 },
                 "valid UTF-8"},
        LoadCase{"empty", [](const std::string& p) { write_file(p, ""); }, "missing the BEGIN"},
        LoadCase{"damaged",
                 [](const std::string& p) {
                   std::string text(private_key_text(fixed_key()));
                   // Picks a letter that differs from the one in place, so the text changes
                   // whatever stands there, and its length stays the same.
                   text[100] = text[100] == 'A' ? 'B' : 'A';
                   write_file(p, text);
                 },
                 "damaged"},
        LoadCase{"directory", [](const std::string& p) { fs::create_directory(p); }, "Is a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostKeyFile, DanglingLinkIsCreatedThroughTheLink) {
  TempDir dir;
  fs::create_directory(dir / "keys");
  fs::create_directory(dir / "state");
  // A relative target is resolved from the directory of the link, so this points to keys/relay_key
  // beside "state".
  fs::create_symlink("../keys/relay_key", dir / "state/host_ed25519");
  const auto key = load_or_create_host_key(dir / "state");
  ASSERT_TRUE(key.ok()) << error_of(key);
  EXPECT_TRUE(fs::is_symlink(dir / "state/host_ed25519"));
  EXPECT_EQ(mode_of(dir / "keys/relay_key"), 0600u);
  // The key lands at the target, with nothing else left in that directory, and the link itself is
  // not replaced.
  EXPECT_EQ(entries(dir / "keys"), std::set<std::string>{"relay_key"});
  const auto again = load_or_create_host_key(dir / "state");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(fingerprint(*again), fingerprint(*key));
}

// A regular file stands where a directory is needed, so "sub" cannot be created beneath it. The
// name holds the byte 0xff: the message shows it as U+FFFD, while the file on disk keeps the raw
// byte.
TEST(HostKeyFile, StatePathThatIsAFile) {
  TempDir dir;
  const std::string state = dir / "in\xffway";
  write_file(state, "x");
  const auto r = load_or_create_host_key(state + "/sub");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "creating " + (dir / "in\uFFFDway") + "/sub");
  EXPECT_EQ(read_file(state), "x");
}

// Mode 0755 on the outer directory lets the unprivileged child pass through to "state", and 0555
// lets it look inside but create nothing. The child must therefore fail at writing, not at
// reaching the path.
TEST(HostKeyFile, UnwritableDirectoryLeavesNothing) {
  TempDir dir;
  const std::string state = dir / "state";
  fs::create_directory(state);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(state.c_str(), 0555);
  EXPECT_EQ(in_child(true, [&] { return expect_failure(state, "writing " + state + "/host_ed25519"); }), 0);
  EXPECT_TRUE(entries(state).empty());
}

TEST(HostKeyFile, FailedWriteLeavesNoPartialKey) {
  TempDir dir;
  const std::string state = dir / "state";
  // The file-size limit makes the write fail part-way, even for root.
  EXPECT_EQ(in_child(false,
                     [&] {
                       ::signal(SIGXFSZ, SIG_IGN);
                       // The limit is 100 bytes, less than a private key file takes. SIGXFSZ has
                       // to be ignored first, since its default action would kill the child; when
                       // ignored, the write returns an error instead. The limit ends with the
                       // child.
                       const rlimit limit{100, 100};
                       ::setrlimit(RLIMIT_FSIZE, &limit);
                       return expect_failure(state, "writing " + state + "/host_ed25519");
                     }),
            0);
  EXPECT_TRUE(entries(state).empty());
}

TEST(HostKeyFile, DanglingLinkIntoNothingIsAWriteFailure) {
  TempDir dir;
  write_file(dir / "plain", "x");
  // The target lies "inside" a regular file and so can neither exist nor be created. This counts
  // as a failed write, not a failed load, and the error names the link instead of its target.
  fs::create_symlink(dir / "plain/host_ed25519", dir / "host_ed25519");
  const auto r = load_or_create_host_key(dir.path().string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "writing " + (dir / "host_ed25519"));
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"host_ed25519", "plain"}));
  EXPECT_EQ(read_file(dir / "plain"), "x");
}

}  // namespace
}  // namespace qs
