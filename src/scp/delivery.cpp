/*
 * Ends a delivery channel in a fixed order, trying each step even after an earlier one returned an
 * error.
 */
#include "scp/delivery.hpp"

namespace qs::delivery {

asio::awaitable<void> finish_channel(DeliveryChannel& channel, std::uint32_t exit_status) {
  (void)co_await channel.send_exit_status(exit_status);
  (void)co_await channel.send_eof();
  (void)co_await channel.close();
}

}  // namespace qs::delivery
