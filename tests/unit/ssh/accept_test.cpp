// Which accept failures the SSH server retries and which end it.
#include <gtest/gtest.h>

#include <cerrno>

#include "ssh/server.hpp"

namespace qs::ssh {
namespace {

// Checks how errno values sort into retried and fatal accept errors, and which text and number a
// channel open failure has. The errno values are wrapped in the system category, and a failing one
// is printed.
TEST(AcceptErrors, TransientOnesAreRetriedOthersEndTheServer) {
  for (int e : {ECONNABORTED, EMFILE, ENFILE, ENOBUFS, ENOMEM, EPERM, EINTR})
    EXPECT_TRUE(is_transient_accept_error({e, boost::system::system_category()})) << e;
  for (int e : {EBADF, EINVAL, ENOTSOCK, EOPNOTSUPP, EFAULT})
    EXPECT_FALSE(is_transient_accept_error({e, boost::system::system_category()})) << e;
}

TEST(OpenFailures, StandardDescriptions) {
  EXPECT_EQ(open_failure_description(OpenFailure::administratively_prohibited), "Administratively prohibited");
  EXPECT_EQ(open_failure_description(OpenFailure::connect_failed), "Connect failed");
  EXPECT_EQ(open_failure_description(OpenFailure::resource_shortage), "Resource shortage");
  // SSH defines this reason code as 4, so reordering the enum would break it.
  EXPECT_EQ(static_cast<int>(OpenFailure::resource_shortage), 4);
}

}  // namespace
}  // namespace qs::ssh
