// The exec enrollment task: the script on standard output, or the error on
// standard error; then exit status, EOF and close.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "scp/delivery.hpp"

namespace qs::delivery {

asio::awaitable<void> run_exec_enrollment(std::shared_ptr<DeliveryChannel> channel, std::string token,
                                          FetchEnrollment fetch);

}  // namespace qs::delivery
