/*
 * Turns an enrollment token into the client's files by talking to the machine the token names. The
 * token is parsed and checked for expiry, the machine is dialed, and a hello and a signing request
 * go out on one stream. Frames are then read until one yields a certificate reply or an error, and
 * a successful reply becomes the files and their summary. Separate timers limit the dial and each
 * read, and exchange_with_machine races the whole sequence against a further one.
 */
#include "enroll/exchange.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include <variant>

#include "enroll/summary.hpp"
#include "enroll/text.hpp"
#include "p2p/endpoint_id.hpp"

namespace qs::enroll {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Decodes one UTF-8 character at `i`; U+FFFD and one byte for bad input.
char32_t next_char(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The lead byte alone decides the length; a stray continuation byte (0x80 to 0xBF) counts as one
  // byte and comes out as U+FFFD.
  std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  // A character cut off by the end of the text is taken as a single byte, so the loop below cannot
  // read past the end.
  if (i + len > s.size()) len = 1;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  // Each further byte adds six bits: for 0xC4 0xB0 the lead gives 4, and 4 shifted by six with
  // 0x30 added is U+0130.
  for (std::size_t j = 1; j < len; ++j) cp = (cp << 6) | (static_cast<unsigned char>(s[i + j]) & 0x3F);
  i += len;
  return len == 1 && c >= 0x80 ? 0xFFFD : cp;
}

std::span<const std::byte> as_byte_span(const std::vector<std::uint8_t>& v) {
  return {reinterpret_cast<const std::byte*>(v.data()), v.size()};
}

// Lets the callback fill the root of a new client message and returns it as an encoded frame. The
// callback runs before this returns, so it may capture locals by reference.
Result<std::vector<std::uint8_t>> frame_request(const std::function<void(schema::ClientMessage::Builder)>& build) {
  capnp::MallocMessageBuilder builder(kRequestFirstSegmentWords);
  build(builder.initRoot<schema::ClientMessage>());
  auto frame = encode_frame(builder);
  if (!frame) return frame.error().to_error();
  return std::move(frame).value();
}

}  // namespace

std::string sanitize_alias(std::string_view host_name) {
  // Without a dot, find() gives npos and the whole name is used. "Build-Box.lan" becomes
  // "build-box", while a name that starts with a dot has an empty first label and gets the default
  // alias.
  std::string_view first = host_name.substr(0, host_name.find('.'));
  std::string out;
  // Lowercasing by the Unicode rules can only yield ASCII from ASCII
  // capitals, U+0130 (to "i" and a combining dot) and U+212A KELVIN SIGN
  // (to "k"); every other character stays non-ASCII and is dropped.
  for (std::size_t i = 0; i < first.size();) {
    char32_t c = next_char(first, i);
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    else if (c == 0x0130) c = 'i';
    else if (c == 0x212A) c = 'k';
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') out += static_cast<char>(c);
  }
  return out.empty() ? std::string(kDefaultAlias) : out;
}

Enrollment build_enrollment(const SshCertReply& reply, std::string_view relay_known_hosts_line) {
  Enrollment e;
  e.alias = sanitize_alias(reply.host_name);
  std::string config = reply.ssh_config;
  // The text must end in a newline; an empty config becomes a single one.
  if (config.empty() || config.back() != '\n') config += '\n';
  // Both parts are trimmed first, so the machine's entries and the relay's line are separated by
  // exactly one newline whatever whitespace they came with.
  std::string known_hosts = fmt::format("{}\n{}\n", trim_unicode_whitespace(reply.machine_known_hosts),
                                        trim_unicode_whitespace(relay_known_hosts_line));
  const std::string date = format_utc_date(reply.valid_until);
  const std::string_view mode = reply.access_mode == AccessMode::ReadWrite ? "read/write" : "read-only";
  e.summary = render_enroll_summary(reply.host_name, e.alias, reply.key_description, mode, date);
  std::string cert = fmt::format("{}\n", trim_unicode_whitespace(reply.certificate));
  e.files = {{"cert.pub", std::move(cert)}, {"known_hosts", std::move(known_hosts)}, {"config", std::move(config)}};
  return e;
}

std::optional<std::uint64_t> unix_now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

namespace {

asio::awaitable<Result<Enrollment>> exchange_steps(MachineDialer& dialer, ExchangeRequest request) {
  auto ticket = parse_ticket(request.token);
  if (!ticket) co_return Error(fmt::format("not a quillstream enrollment token: {}", ticket.error().text()));

  const auto now = request.now_seconds ? request.now_seconds() : unix_now_seconds();
  // A token is still accepted during the very second in which it expires.
  if (now && *now > ticket->expires_at) {
    co_return Error("this enrollment token has expired; run `quillstream enroll` on the machine again");
  }
  const std::string id_text = p2p::EndpointId(ticket->endpoint.id).to_hex();

  auto executor = co_await asio::this_coro::executor;
  // Declared before the stream, so that on an early return the stream is destroyed first and the
  // connection after it.
  std::unique_ptr<MachineConnection> connection;
  {
    asio::steady_timer deadline(executor, request.timings.connect);
    // Operations are made first and awaited by name: g++ 12 mishandles
    // temporaries inside co_await expressions.
    auto connect = dialer.connect(ticket->endpoint, std::string(kEnrollAlpn));
    auto expiry = deadline.async_wait(asio::as_tuple(asio::use_awaitable));
    // Whichever finishes first cancels the other: index 0 is the dial, index 1 the timer. A dial
    // that fails with an Error also counts as finished, and is told apart from the timeout below.
    auto raced = co_await (std::move(connect) || std::move(expiry));
    if (raced.index() == 1) co_return Error(fmt::format("the machine {} is not reachable right now", id_text));
    auto& dialed = std::get<0>(raced);
    if (!dialed) co_return std::move(dialed).error().context(fmt::format("connecting to {}", id_text));
    connection = std::move(dialed).value();
  }

  auto opened = co_await connection->open_bi();
  if (!opened) co_return std::move(opened).error();
  std::unique_ptr<MachineStream> stream = std::move(opened).value();

  auto hello = frame_request([&](schema::ClientMessage::Builder msg) {
    build_hello_request(msg, ticket->secret, request.label);
  });
  if (!hello) co_return std::move(hello).error();
  // This is only a view; the frame it points to has to stay alive until the write has completed.
  const auto hello_bytes = as_byte_span(*hello);
  if (auto w = co_await stream->write_all(hello_bytes); !w) co_return std::move(w).error();

  if (!request.public_key_text) co_return std::move(request.public_key_text).error().context("encoding public key");
  const std::string principal = fmt::format("qs@{}", request.relay_public);
  auto sign = frame_request([&](schema::ClientMessage::Builder msg) {
    build_sign_request(msg, ticket->access_mode, *request.public_key_text, request.label, principal);
  });
  if (!sign) co_return std::move(sign).error();
  const auto sign_bytes = as_byte_span(*sign);
  // Both requests are sent before anything is read; the signing request does not wait for an
  // answer to the hello.
  if (auto w = co_await stream->write_all(sign_bytes); !w) co_return std::move(w).error();

  std::vector<std::uint8_t> received;
  std::vector<std::byte> chunk(kReadChunk);
  const std::span<std::byte> chunk_span(chunk);
  std::optional<SshCertReply> reply;
  while (!reply) {
    // One read may bring several frames or only part of one, so every complete frame is handled
    // before more bytes are awaited.
    for (;;) {
      auto taken = take_frame(received);
      if (std::holds_alternative<NeedMoreBytes>(taken)) break;
      if (auto* bad = std::get_if<FrameError>(&taken)) co_return bad->to_error();
      auto handled = handle_machine_reply(std::get<std::unique_ptr<ReceivedFrame>>(taken)->reader());
      // There are three outcomes: nothing means a reply to skip, an error ends the exchange, and a
      // value is the certificate reply being waited for.
      if (!handled) continue;
      if (!*handled) co_return std::move(*handled).error();
      reply = std::move(*handled).value();
      break;
    }
    if (reply) break;

    // The timer is new for each read and so limits only the gap between arrivals. With the default
    // 20 seconds, a machine sending some bytes every 15 seconds would stay in this loop until the
    // overall deadline.
    asio::steady_timer timeout(executor, request.timings.read);
    auto read = stream->read(chunk_span);
    auto late = timeout.async_wait(asio::as_tuple(asio::use_awaitable));
    auto raced = co_await (std::move(read) || std::move(late));
    if (raced.index() == 1) co_return Error("the machine did not answer in time");
    auto& n = std::get<0>(raced);
    if (!n) co_return Error(fmt::format("reading from the machine: {}", n.error().one_line()));
    if (*n == 0) co_return Error("the machine closed the connection before answering");
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(chunk.data());
    // Only the bytes actually read are appended, behind any partial frame left from earlier reads.
    received.insert(received.end(), bytes, bytes + *n);
  }

  (void)co_await stream->finish();
  // The reply is already complete, so the result of finish() is ignored and cannot spoil the
  // enrollment.
  connection->close(0, "done");
  co_return build_enrollment(*reply, request.relay_known_hosts_line);
}

}  // namespace

// The dialer is held by reference and must outlive the awaited exchange.
asio::awaitable<Result<Enrollment>> exchange_with_machine(MachineDialer& dialer, ExchangeRequest request) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, request.timings.overall);
  // Made first and awaited by name (g++ 12, see above). When the deadline
  // passes first, the steps are cancelled and their connection dropped.
  auto steps = exchange_steps(dialer, std::move(request));
  auto expiry = deadline.async_wait(asio::as_tuple(asio::use_awaitable));
  // Neither operation starts before this line, as an awaitable runs only once awaited; the timer's
  // expiry, however, was fixed when it was constructed.
  auto raced = co_await (std::move(steps) || std::move(expiry));
  if (raced.index() == 1) co_return Error("the machine did not finish the enrollment in time");
  co_return std::move(std::get<0>(raced));
}

}  // namespace qs::enroll
