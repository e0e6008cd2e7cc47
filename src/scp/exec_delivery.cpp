/*
 * Answers an exec request for an enrollment: the token is exchanged for the enrollment, whose
 * files become one script on the channel. A failure on the way becomes a single line on standard
 * error and status 1.
 */
#include "scp/exec_delivery.hpp"

#include <vector>

#include <fmt/format.h>

#include "enroll/exec_script.hpp"

namespace qs::delivery {
namespace {

Result<std::string> script_for(const Enrollment& enrollment) {
  std::vector<enroll::ExecScriptFile> files;
  files.reserve(enrollment.files.size());
  for (const auto& f : enrollment.files) files.push_back({f.name, f.content});
  return enroll::build_exec_script(enrollment.alias, files);
}

}  // namespace

asio::awaitable<void> run_exec_enrollment(std::shared_ptr<DeliveryChannel> channel, std::string token,
                                          FetchEnrollment fetch) {
  auto enrollment = co_await fetch(std::move(token));
  // A failed fetch and a failed script build end in the same Result, so one branch below reports
  // both.
  Result<std::string> script = enrollment ? script_for(*enrollment) : Result<std::string>(enrollment.error());
  std::uint32_t status = 0;
  if (script) {
    (void)co_await channel->write(std::move(*script));
  } else {
    (void)co_await channel->write_stderr(fmt::format("{}{}\n", kProgramPrefix, script.error().one_line()));
    status = 1;
  }
  co_await finish_channel(*channel, status);
}

}  // namespace qs::delivery
