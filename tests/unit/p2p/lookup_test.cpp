/*
 * Tests the text side of finding a peer: socket addresses, address book files, TXT entries and the
 * DNS name to query. Everything works on strings in memory, with no network or file access. The
 * book and TXT parsers follow one pattern: usable entries are collected in order while bad ones
 * become problem messages, so one mistake does not lose the rest.
 */
#include "p2p/lookup.hpp"

#include <gtest/gtest.h>

namespace qs::p2p {
namespace {

EndpointId id_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> s{};
  s.fill(b);
  return Identity::from_seed(s).id;
}

TEST(SocketAddress, ParsesBothFamiliesAndRefusesTheRest) {
  auto v4 = parse_socket_address("127.0.0.1:7000");
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ(socket_address_text(*v4), "127.0.0.1:7000");
  auto v6 = parse_socket_address("[::1]:65535");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(socket_address_text(*v6), "[::1]:65535");
  // Port 0 and 65536 lie just outside the accepted range. An IPv6 address needs brackets, since in
  // "::1:80" the last group could be part of the address or a port.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", "::1:80", "[::1]80",
                          "[::1]", "host.example:22", "0.0.0.0:22", "1.2.3.4:22x", ""}) {
    auto r = parse_socket_address(bad);
    EXPECT_FALSE(r.ok()) << bad;
    // EXPECT_FALSE lets the test go on, so this check keeps error() from being called on a
    // successful result.
    if (!r.ok()) {
      EXPECT_NE(r.error().one_line().find("invalid socket address"), std::string::npos);
    }
  }
}

// The ticket's form takes every port and every IP address; a dial keeps
// only the addresses it can reach, in their order.
TEST(SocketAddress, AnyFormAndWhatCanBeDialled) {
  struct Case {
    const char* text;
    bool dialable;
  };
  for (const Case c : {Case{"127.0.0.1:7000", true}, Case{"[::1]:1", true}, Case{"0.0.0.0:7000", false},
                       Case{"[::]:7000", false}, Case{"127.0.0.1:0", false}, Case{"[::1]:0", false},
                       Case{"0.0.0.0:0", false}}) {
    auto any = parse_any_socket_address(c.text);
    ASSERT_TRUE(any.ok()) << c.text;
    EXPECT_EQ(socket_address_text(*any), c.text);
    EXPECT_EQ(can_dial(*any), c.dialable) << c.text;
    // The strict parser has to agree with can_dial on each text, so "[::]:7000" passes the lenient
    // parser but fails here.
    EXPECT_EQ(parse_socket_address(c.text).ok(), c.dialable) << c.text;
  }
  for (const char* bad : {"127.0.0.1", "127.0.0.1:65536", "::1:80", "[::1]", "host.example:22", "1.2.3.4:22x", ""})
    EXPECT_FALSE(parse_any_socket_address(bad).ok()) << bad;

  const auto a = *parse_any_socket_address("127.0.0.1:9");
  const auto b = *parse_any_socket_address("[::1]:8");
  const std::vector<UdpEndpoint> mixed = {*parse_any_socket_address("0.0.0.0:9"), b,
                                          *parse_any_socket_address("127.0.0.1:0"), a};
  // The unspecified address and the zero port drop out. In the input b (IPv6) stands before a
  // (IPv4), so a result sorted with IPv4 first would fail.
  EXPECT_EQ(dialable_addresses(mixed), (std::vector<UdpEndpoint>{b, a}));
  EXPECT_TRUE(dialable_addresses({*parse_any_socket_address("[::]:1")}).empty());
}

TEST(AddressBook, GoodLinesKeptBadLinesReportedWithTheirNumber) {
  const auto a = id_of(1);
  const auto b = id_of(2);
  const std::string text = "# machines\n"
                           "\n" +
                           a.to_hex() + " 127.0.0.1:7000 [::1]:7001\n" +
                           "nothex 127.0.0.1:1\n" +
                           b.to_hex() + "\n" +
                           b.to_hex() + " 127.0.0.1:99999\n" +
                           "   " + b.to_base32() + "\t127.0.0.2:7002\r\n";
  const auto book = parse_address_book(text);
  ASSERT_EQ(book.entries.size(), 2u);
  EXPECT_EQ(book.entries[0].id, a);
  ASSERT_EQ(book.entries[0].addrs.size(), 2u);
  EXPECT_EQ(socket_address_text(book.entries[0].addrs[1]), "[::1]:7001");
  EXPECT_EQ(book.entries[1].id, b);
  EXPECT_EQ(socket_address_text(book.entries[1].addrs[0]), "127.0.0.2:7002");
  ASSERT_EQ(book.problems.size(), 3u);
  EXPECT_EQ(book.problems[0].rfind("line 4: invalid endpoint id", 0), 0u) << book.problems[0];
  EXPECT_EQ(book.problems[1], "line 5: no address after the endpoint id");
  EXPECT_EQ(book.problems[2].rfind("line 6: invalid socket address '127.0.0.1:99999'", 0), 0u) << book.problems[2];
}

TEST(TxtRecords, AddrEntriesKeptOthersIgnoredBadOnesReported) {
  // One string may hold several entries separated by spaces. A well-formed pair with another key,
  // such as relay, is skipped silently, while text without "=" is a problem.
  const auto parsed = parse_txt_entries({"addr=127.0.0.1:5000 relay=https://x.example addr=[::1]:5001",
                                         "addr=nonsense", "junk", "addr=10.0.0.1:6000"});
  ASSERT_EQ(parsed.addrs.size(), 3u);
  EXPECT_EQ(socket_address_text(parsed.addrs[0]), "127.0.0.1:5000");
  EXPECT_EQ(socket_address_text(parsed.addrs[1]), "[::1]:5001");
  EXPECT_EQ(socket_address_text(parsed.addrs[2]), "10.0.0.1:6000");
  ASSERT_EQ(parsed.problems.size(), 2u);
  EXPECT_NE(parsed.problems[0].find("'addr=nonsense'"), std::string::npos);
  EXPECT_NE(parsed.problems[1].find("'junk' is not key=value"), std::string::npos);
}

TEST(TxtRecords, QueryNameUsesBase32LabelAndDropsTrailingDot) {
  const auto a = id_of(3);
  // The 52-character base32 form fits the 63-byte limit of a DNS label; the 64 hex digits would
  // not.
  EXPECT_EQ(dns_query_name(a, "machines.example."), "_quillstream." + a.to_base32() + ".machines.example");
}

}  // namespace
}  // namespace qs::p2p
