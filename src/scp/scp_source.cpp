/*
 * Plays the sending side of the scp protocol, waiting for the client's answer after each record
 * and each file. run_scp_transfer chooses what to send from the path and the recursive flag, and
 * send_scp_file sends each file. Answers are taken from one ScpReceiveBuffer, which has to be the
 * same throughout a transfer because one data event may carry several answer bytes.
 * serve_scp_source turns the outcome into text for the client and ends the channel.
 */
#include "scp/scp_source.hpp"

#include <fmt/format.h>

#include "enroll/summary.hpp"
#include "enroll/token.hpp"

namespace qs::delivery {

asio::awaitable<Result<void>> read_scp_ack(ScpReceiveBuffer& buffer, DeliveryChannel& channel) {
  // Bytes left from an earlier event are used first; an event is awaited only when none remain.
  while (buffer.bytes.empty()) {
    auto event = co_await channel.next_event();
    if (!event) co_return Error("scp client went away");
    switch (event->kind) {
      case ChannelEvent::Kind::Data:
        buffer.bytes += event->data;
        break;
      case ChannelEvent::Kind::Eof:
      case ChannelEvent::Kind::Closed:
        co_return Error("scp client went away");
      case ChannelEvent::Kind::Other:
        break;
    }
  }
  const auto answer = static_cast<unsigned char>(buffer.bytes.front());
  buffer.bytes.erase(0, 1);
  if (answer == 0) co_return ok();
  if (answer == 1 || answer == 2) {
    // Only what has arrived already is read; the rest of the message is not awaited.
    const std::string text = display_path(buffer.bytes);
    buffer.bytes.clear();
    std::string_view line = text;
    // Only the first line is reported: "denied\r\n" gives "denied".
    if (auto nl = line.find('\n'); nl != std::string_view::npos) {
      line = line.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    co_return Error(fmt::format("scp client reported: {}", line));
  }
  co_return Error("scp protocol error");
}

asio::awaitable<Result<void>> send_scp_file(ScpReceiveBuffer& buffer, DeliveryChannel& channel, std::string_view name,
                                            std::string_view content) {
  // The receiver reads exactly the announced number of bytes, so the size must be the byte length
  // of the content. Twelve bytes named config give "C0600 12 config".
  QS_CO_TRY(co_await channel.write(fmt::format("C0600 {} {}\n", content.size(), name)));
  QS_CO_TRY(co_await read_scp_ack(buffer, channel));
  if (!content.empty()) QS_CO_TRY(co_await channel.write(std::string(content)));
  // This NUL is the source's own status byte: it tells the client that the content was sent
  // without error.
  QS_CO_TRY(co_await channel.write(std::string(1, '\0')));
  QS_CO_TRY(co_await read_scp_ack(buffer, channel));
  co_return ok();
}

// The returned view points into files, which must outlive it.
std::optional<std::string_view> find_cert_pub(std::span<const EnrollFile> files) {
  for (const auto& f : files)
    if (f.name == "cert.pub") return std::string_view(f.content);
  return std::nullopt;
}

std::string certificate_only_notice(std::string_view alias) {
  return fmt::format(
      "\n{}{}quillstream{}  that was only the certificate; `scp -r` fetches config and known_hosts too "
      "(`quillstream enroll` on {} prints the command)\n\n",
      enroll::kSummaryBar, enroll::kOrangeBold, enroll::kReset, alias);
}

asio::awaitable<Result<std::string>> run_scp_transfer(ScpReceiveBuffer& buffer, DeliveryChannel& channel,
                                                      const ScpRequest& request, const FetchEnrollment& fetch) {
  // The path is checked before anything is awaited, so an unusable one is refused without a fetch.
  const auto token_path = enroll::parse_token_path(request.path);
  if (!token_path) co_return Error(std::string(kNotATokenPath));
  // A sink announces with a 0 byte that it is ready.
  QS_CO_TRY(co_await read_scp_ack(buffer, channel));
  // Fetched only after the client's ready byte, so a client that has already left costs no lookup.
  auto enrollment = co_await fetch(token_path->token);
  if (!enrollment) co_return std::move(enrollment).error();

  if (token_path->file) {
    const std::string& wanted = *token_path->file;
    for (const auto& f : enrollment->files) {
      if (f.name != wanted) continue;
      QS_CO_TRY(co_await send_scp_file(buffer, channel, wanted, f.content));
      // The empty string means success with no notice.
      co_return std::string();
    }
    co_return Error(fmt::format("no such file in the enrollment: {}", wanted));
  }
  if (request.recursive) {
    // The D record opens a directory named after the alias, the files follow inside it, and the E
    // record closes it.
    QS_CO_TRY(co_await channel.write(fmt::format("D0700 0 {}\n", enrollment->alias)));
    QS_CO_TRY(co_await read_scp_ack(buffer, channel));
    for (const auto& f : enrollment->files) QS_CO_TRY(co_await send_scp_file(buffer, channel, f.name, f.content));
    QS_CO_TRY(co_await channel.write("E\n"));
    QS_CO_TRY(co_await read_scp_ack(buffer, channel));
    co_return std::move(enrollment->summary);
  }
  const auto cert = find_cert_pub(enrollment->files);
  // Without the recursive flag, a bare token path yields the certificate alone, sent under the
  // token as its file name.
  QS_CO_TRY(co_await send_scp_file(buffer, channel, token_path->token, cert.value_or(std::string_view())));
  co_return certificate_only_notice(enrollment->alias);
}

asio::awaitable<void> serve_scp_source(std::shared_ptr<DeliveryChannel> channel, ScpRequest request,
                                       FetchEnrollment fetch) {
  ScpReceiveBuffer buffer;
  auto outcome = co_await run_scp_transfer(buffer, *channel, request, fetch);
  std::uint32_t status = 0;
  if (outcome) {
    // Channel data carries the protocol itself, so the notice has to go to standard error.
    if (!outcome->empty()) (void)co_await channel->write_stderr(std::move(*outcome));
  } else {
    // A warning record: the client prints it and carries on to exit non-zero.
    (void)co_await channel->write(fmt::format("\x01{}{}\n", kProgramPrefix, outcome.error().one_line()));
    status = 1;
  }
  co_await finish_channel(*channel, status);
}

}  // namespace qs::delivery
