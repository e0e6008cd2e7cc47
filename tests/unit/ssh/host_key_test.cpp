#include "ssh/host_key.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ssh_tools.hpp"

namespace qs::ssh {
namespace {

using qs::testing::read_file;
using qs::testing::run;
using qs::testing::TempDir;
using qs::testing::trim_line;
using qs::testing::write_file;

template <class T>
std::string error_of(const Result<T>& r) {
  return r.ok() ? std::string("<ok>") : r.error().one_line();
}

// Keys of every type an operator may place, made by ssh-keygen: the decoded
// key's public key text and fingerprint are OpenSSH's own.
TEST(HostKeyDecode, KeysOfEveryTypeAsOpenSshSeesThem) {
  struct Case {
    const char* keygen;   // ssh-keygen arguments
    const char* type;
    bool comment_kept;    // the OpenSSH form has a comment, PEM has none
  };
  const Case cases[] = {
      {"-t rsa -b 3072", "ssh-rsa", true},
      {"-t ecdsa -b 256", "ecdsa-sha2-nistp256", true},
      {"-t ecdsa -b 384", "ecdsa-sha2-nistp384", true},
      {"-t ecdsa -b 521", "ecdsa-sha2-nistp521", true},
      {"-t ed25519", "ssh-ed25519", true},
      {"-t rsa -b 2048 -m PEM", "ssh-rsa", false},
      {"-t ecdsa -b 256 -m PEM", "ecdsa-sha2-nistp256", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keygen);
    TempDir dir;
    const std::string path = dir / "key";
    ASSERT_EQ(run(std::string("ssh-keygen -q -N '' -C 'operator key' ") + c.keygen + " -f " + path).status, 0);
    const auto key = decode_host_key(read_file(path));
    ASSERT_TRUE(key.ok()) << error_of(key);
    EXPECT_EQ(key->type, c.type);
    EXPECT_EQ(key->comment, c.comment_kept ? "operator key" : "");
    const std::string pub = trim_line(read_file(path + ".pub"));  // "<type> <base64> operator key"
    EXPECT_EQ(public_key_text(*key), c.comment_kept ? pub : pub.substr(0, pub.rfind(" operator key")));
    const auto listed = run("ssh-keygen -lf " + path);
    ASSERT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out.substr(listed.out.find(' ') + 1, fingerprint(*key).size()), fingerprint(*key));
    // The SSH server gets a text it reads to the same key.
    const auto again = decode_host_key(std::string(private_key_text(*key)));
    ASSERT_TRUE(again.ok()) << error_of(again);
    EXPECT_EQ(again->public_blob, key->public_blob);
  }
}

// Keys that cannot serve: each fails with a cause that says why.
TEST(HostKeyDecode, RefusesWhatCannotServe) {
  struct Case {
    const char* name;
    std::string (*make)(const std::string& path);  // returns the file's text
    const char* cause;
  };
  const Case cases[] = {
      {"encrypted RSA",
       [](const std::string& p) {
         run("ssh-keygen -q -t rsa -b 2048 -N secret -f " + p);
         return read_file(p);
       },
       "encrypted"},
      {"encrypted ECDSA in PEM",
       [](const std::string& p) {
         run("ssh-keygen -q -t ecdsa -m PEM -N secret -f " + p);
         return read_file(p);
       },
       "unsupported private key format"},
      {"RSA with a line of its private part missing",
       [](const std::string& p) {
         run("ssh-keygen -q -t rsa -b 2048 -N '' -f " + p);
         const std::string text = read_file(p);
         const auto at = text.find('\n', text.size() / 2) + 1;
         return text.substr(0, at) + text.substr(text.find('\n', at) + 1);
       },
       "damaged OpenSSH private key"},
      {"ECDSA listing another key's public key",
       [](const std::string& p) {
         run("ssh-keygen -q -t ecdsa -N '' -C c -f " + p + "a");
         run("ssh-keygen -q -t ecdsa -N '' -C c -f " + p + "b");
         // The first two base64 lines (105 bytes) hold the header and most
         // of the listed public key; the private part stays a's.
         const std::string a = read_file(p + "a"), b = read_file(p + "b");
         const auto body = a.find('\n') + 1;
         return a.substr(0, body) + b.substr(body, 142) + a.substr(body + 142);
       },
       "damaged private key"},
      {"not a key", [](const std::string&) { return std::string("hello\n"); }, "not an OpenSSH private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string text = c.make(dir / "key");
    const auto key = decode_host_key(text);
    ASSERT_FALSE(key.ok());
    EXPECT_NE(key.error().one_line().find(c.cause), std::string::npos) << key.error().one_line();
  }
}

}  // namespace
}  // namespace qs::ssh
