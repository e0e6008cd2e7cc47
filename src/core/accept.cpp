/*
 * Sorts accept failures into those worth retrying and the rest, and gives listeners one shared way
 * to log a failure and wait before accepting again.
 */
#include "core/accept.hpp"

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"

namespace qs::net {

namespace asio = boost::asio;

bool is_transient_accept_error(const boost::system::error_code& ec) {
  // The errno constants below only mean something in these two categories; another category may
  // use the same numbers for unrelated errors.
  if (ec.category() != boost::system::system_category() && ec.category() != boost::system::generic_category())
    return false;
  switch (ec.value()) {
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPERM:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case ECONNRESET:
      return true;
    default:
      return false;
  }
}

asio::awaitable<void> warn_and_pause_after_accept_failure(std::string_view target, std::string_view warning) {
  QS_WARN(target, "{}", warning);
  asio::steady_timer pause(co_await asio::this_coro::executor, kAcceptRetryPause);
  // as_tuple returns a wait error as a value, discarded here, instead of throwing it.
  co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace qs::net
