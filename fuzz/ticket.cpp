// Enrollment tickets: the token text ("quillstream" + base32) and the packed
// Cap'n Proto bytes inside it.
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "enroll/token.hpp"

using namespace qs::enroll;

namespace {

template <class List>
bool each_once(List list) {
  std::sort(list.begin(), list.end());
  return std::adjacent_find(list.begin(), list.end()) == list.end();
}

void check_ticket(const Expected<EnrollTicket, TicketParseError>& ticket) {
  if (!ticket) {
    QS_FUZZ_CHECK(!ticket.error().text().empty());
    return;
  }
  const auto& e = ticket->endpoint;
  QS_FUZZ_CHECK(crypto_core_ed25519_is_valid_point(e.id.data()) == 1);
  // Both lists keep the token's own order, each entry once.
  QS_FUZZ_CHECK(each_once(e.relay_urls));
  QS_FUZZ_CHECK(each_once(e.direct_addresses));
  QS_FUZZ_CHECK(ticket->access_mode == AccessMode::ReadWrite || ticket->access_mode == AccessMode::ReadOnly);
  // A normalised relay URL stays as it is.
  for (const auto& url : e.relay_urls) QS_FUZZ_CHECK(parse_relay_url(url) == url);
}

}  // namespace

// The first byte picks the form: token text or packed ticket bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t* rest = data + 1;
  const std::size_t n = size - 1;
  if (data[0] % 2 == 0) {
    const std::string_view text(reinterpret_cast<const char*>(rest), n);
    auto ticket = parse_ticket(text);
    check_ticket(ticket);
  } else {
    check_ticket(decode_ticket_bytes(rest, n));
  }
  return 0;
}
