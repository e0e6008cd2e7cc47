// The jump host end to end in one process: real OpenSSH clients against the
// relay's SSH service, machines reached over loopback TCP.
#include <gtest/gtest.h>

#include <fstream>

#include "harness.hpp"
#include "relay/server.hpp"

namespace qs::test {
namespace {

TEST(JumpHost, ShellGetsTheBannerAndExitStatusOne) {
  Harness h;
  h.start();
  auto key = h.make_key("user");
  auto r = run_command(h.ssh_command("-T -i " + key.string() + " enroll@127.0.0.1"));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, relay::jump_host_banner_text("relay.test:" + std::to_string(h.port)));
}

TEST(JumpHost, CertificateForwardCopiesBytesBothWays) {
  Harness h;
  h.start();
  auto ca = h.make_key("machine");
  auto user = h.make_key("user");
  h.sign(ca, user);
  std::string id = h.daemon_id(ca);
  h.dialer->add(id, h.start_echo());
  std::string input(200000, 'x');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
  // Standard input stays open a while after the data: the forward ends at
  // the client's EOF, and the echo must have come back before it.
  auto in = h.dir / "input";
  std::ofstream(in, std::ios::binary) << input;
  auto r = run_command("(cat " + in.string() + "; sleep 2) | " +
                       h.ssh_command("-i " + user.string() + " -W " + id + ":22 qs@127.0.0.1"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.size(), input.size());
  EXPECT_TRUE(r.out == input);
  EXPECT_TRUE(h.wait_for_log("certificate test id for daemon " + id));
  EXPECT_TRUE(h.wait_for_log("forwarding to " + id));
  EXPECT_TRUE(h.wait_for_log("forward to " + id + " closed"));
}

}  // namespace
}  // namespace qs::test
