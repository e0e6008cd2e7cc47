/*
 * Checks delivery of an enrollment as a shell script over an exec channel. Each test stores a
 * result in FakeEnroller under the token, runs the coroutine to its end, then inspects what
 * FakeChannel recorded in order. Success puts the script on standard output and failure puts one
 * line on standard error; either way exit status, eof and close follow.
 */
#include <gtest/gtest.h>

#include "scp/exec_delivery.hpp"
#include "scp/fake_channel.hpp"

namespace qs::delivery {
namespace {

using namespace qs::testing;

// The channel lives on the test's stack, so the shared_ptr gets a deleter that does nothing. run()
// returns after the coroutine has finished, so ch.sent is complete by then.
void run_exec(FakeChannel& ch, FakeEnroller& enroller, std::string token) {
  run(run_exec_enrollment(std::shared_ptr<DeliveryChannel>(&ch, [](DeliveryChannel*) {}), std::move(token),
                          enroller.fetch()));
}

TEST(ExecEnrollment, ScriptOnStandardOutputThenStatusEofClose) {
  FakeChannel ch;
  FakeEnroller enroller;
  enroller.results.emplace(kToken, sample_enrollment());
  run_exec(ch, enroller, kToken);
  ASSERT_EQ(ch.sent.size(), 4u);
  EXPECT_TRUE(ch.sent[0].starts_with("out:# quillstream: files for `ssh web.quillstream`."));
  EXPECT_TRUE(ch.sent[0].ends_with("echo 'ready: ssh web.quillstream'\n"));
  EXPECT_EQ(ch.tail(3), (std::vector<std::string>{"exit:0", "eof", "close"}));
  EXPECT_EQ(ch.err(), "");
  EXPECT_EQ(enroller.calls, std::vector<std::string>{kToken});
}

TEST(ExecEnrollment, FailuresGoToStandardErrorWithExitStatusOne) {
  auto injected = sample_enrollment();
  // files[2] is config. Its second line is exactly QUILLSTREAM_EOF, so here the fetch succeeds and
  // the refusal comes from turning the files into a script.
  injected.files[2].content = "Host x\nQUILLSTREAM_EOF\ntouch ~/pwned\n";
  struct Case {
    Result<Enrollment> result;
    std::string line;
  };
  std::vector<Case> cases;
  cases.push_back({Error("this enrollment token has expired; run `quillstream enroll` on the machine again"),
                   "quillstream-relay: this enrollment token has expired; run `quillstream enroll` on the machine "
                   "again\n"});
  cases.push_back({Error("unreachable").context("connecting to abc"),
                   "quillstream-relay: connecting to abc: unreachable\n"});
  cases.push_back({injected,
                   "quillstream-relay: the enrollment file config holds a line reading QUILLSTREAM_EOF and cannot be "
                   "sent as a script; fetch the files with `scp -r` instead\n"});
  for (auto& c : cases) {
    FakeChannel ch;
    FakeEnroller enroller;
    enroller.results.emplace(kToken, c.result);
    run_exec(ch, enroller, kToken);
    EXPECT_EQ(ch.sent, (std::vector<std::string>{"err:" + c.line, "exit:1", "eof", "close"}));
  }
}

TEST(ExecEnrollment, WriteFailureStillSendsStatusEofClose) {
  FakeChannel ch;
  // Index 0 makes the first write and those after it fail, and failed writes are not recorded.
  // Exit status, eof and close bypass that counter, so they still appear.
  ch.fail_writes_from = 0;
  FakeEnroller enroller;
  enroller.results.emplace(kToken, sample_enrollment());
  run_exec(ch, enroller, kToken);
  EXPECT_EQ(ch.sent, (std::vector<std::string>{"exit:0", "eof", "close"}));
}

}  // namespace
}  // namespace qs::delivery
