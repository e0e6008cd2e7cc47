// The source side of the classic scp protocol, serving enrollment files.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "scp/delivery.hpp"
#include "scp/scp_command.hpp"

namespace qs::delivery {

inline constexpr std::string_view kNotATokenPath =
    "the path must be the enrollment token printed by `quillstream enroll` (this is a jump host, not a file "
    "server)";

// Bytes the client has sent and that no answer has consumed yet.
struct ScpReceiveBuffer {
  std::string bytes;
};

// Waits for one answer byte of the client: 0 is success, 1 or 2 carry the
// client's message, anything else is a protocol error.
asio::awaitable<Result<void>> read_scp_ack(ScpReceiveBuffer& buffer, DeliveryChannel& channel);

// One "C" record, the content, the closing NUL, each answered by the client.
asio::awaitable<Result<void>> send_scp_file(ScpReceiveBuffer& buffer, DeliveryChannel& channel, std::string_view name,
                                            std::string_view content);

// The content of the first file named "cert.pub".
std::optional<std::string_view> find_cert_pub(std::span<const EnrollFile> files);

// The text shown on standard error after the certificate alone was fetched.
std::string certificate_only_notice(std::string_view alias);

// Runs the transfer; its result is the notice for standard error (maybe empty).
asio::awaitable<Result<std::string>> run_scp_transfer(ScpReceiveBuffer& buffer, DeliveryChannel& channel,
                                                      const ScpRequest& request, const FetchEnrollment& fetch);

// The task body: the transfer, then its outcome (notice or warning record),
// exit status, EOF and close. Owns the channel.
asio::awaitable<void> serve_scp_source(std::shared_ptr<DeliveryChannel> channel, ScpRequest request,
                                       FetchEnrollment fetch);

}  // namespace qs::delivery
