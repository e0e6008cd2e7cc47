/*
 * Turns bytes received from the relay into framed replies, leaving all network traffic to the
 * caller. feed() collects input, takes complete frames from it and hands a hello to answer_hello()
 * and a sign request to answer_sign(), which has sign_user_certificate() issue the certificate.
 * Their Output carries the reply and whether the sending side ends after it; once that is set,
 * further input is ignored. A configured misbehaviour replaces the regular answer at one of these
 * steps.
 */
#include "enroll_machine.hpp"

#include <sodium.h>

#include <ctime>

#include <capnp/message.h>
#include <capnp/serialize-packed.h>
#include <fmt/format.h>
#include <kj/io.h>

#include "enroll/exchange.hpp"
#include "enroll/protocol.hpp"
#include "enroll/token.hpp"
#include "p2p/endpoint_id.hpp"
#include "p2p/lookup.hpp"
#include "schema/machine.capnp.h"
#include "schema/ticket.capnp.h"

namespace qs::testmachine {

namespace {

using enroll::encode_frame;

// The callback fills the message before it is framed. A message that cannot be encoded gives an
// empty vector, which looks to the caller like having nothing to write.
std::vector<std::uint8_t> frame_of(const std::function<void(schema::MachineMessage::Builder)>& fill) {
  capnp::MallocMessageBuilder b;
  fill(b.initRoot<schema::MachineMessage>());
  auto f = encode_frame(b);
  return f.ok() ? f.value() : std::vector<std::uint8_t>{};
}

void append(std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

}  // namespace

std::optional<EnrollMisbehaviour> parse_enroll_misbehaviour(std::string_view name) {
  using M = EnrollMisbehaviour;
  // None has no entry, so the text "none" gives nullopt like an unknown name. Matching is exact,
  // including case.
  static constexpr std::pair<std::string_view, M> kNames[] = {
      {"rejected", M::Rejected}, {"error", M::Error},   {"unexpected", M::Unexpected}, {"oversized", M::Oversized},
      {"damaged", M::Damaged},   {"silent", M::Silent}, {"close", M::Close},           {"trickle", M::Trickle}};
  for (auto [n, m] : kNames) {
    if (n == name) return m;
  }
  return std::nullopt;
}

std::string enroll_token(const std::array<std::uint8_t, 32>& id,
                         const std::vector<boost::asio::ip::udp::endpoint>& direct_addresses,
                         const EnrollOptions& options) {
  capnp::MallocMessageBuilder b;
  auto t = b.initRoot<schema::Ticket>();
  t.setAccessMode(static_cast<schema::AccessMode>(options.access_mode));
  t.setExpiresAt(options.expires_at);
  t.setEndpointId(kj::arrayPtr(id.data(), id.size()));
  // A Cap'n Proto list gets its length when it is created, so the count has to be known before the
  // entries are set.
  auto addrs = t.initDirectAddresses(static_cast<unsigned>(direct_addresses.size()));
  for (unsigned i = 0; i < direct_addresses.size(); ++i) {
    addrs.set(i, p2p::socket_address_text(direct_addresses[i]));
  }
  t.setSecret(kj::arrayPtr(options.secret.data(), options.secret.size()));
  kj::VectorOutputStream out;
  capnp::writePackedMessage(out, b);
  auto bytes = out.getArray();
  return std::string(enroll::kTicketKind) + p2p::base32_encode(bytes.begin(), bytes.size(), true);
}

// Rebuilds the key as a certificate: the bare 32-byte key is taken out of its blob, because the
// certificate stores it as a field of its own. Another key type or a malformed blob is returned as
// an error. The validity bounds are Unix seconds and go in as given.
Result<std::string> sign_user_certificate(const sshkey::Ed25519KeyPair& ca, const sshkey::PublicKeyText& key,
                                          std::string_view key_id, std::string_view principal,
                                          std::uint64_t valid_after, std::uint64_t valid_before) {
  if (key.type != sshkey::kEd25519) return Error(fmt::format("unsupported key type {}", key.type));
  sshkey::WireReader r(key.blob);
  // The reader moves forward field by field, so the type name must be consumed before the key can
  // be read.
  auto type = r.string("key type");
  if (!type) return std::move(type).error();
  auto pk = r.string_of(32, "ed25519 key");
  if (!pk) return std::move(pk).error();

  static constexpr std::string_view kCertType = "ssh-ed25519-cert-v01@openssh.com";
  // A fresh nonce, like the random serial below, makes two certificates for the same key and
  // principal differ.
  std::array<std::uint8_t, 32> nonce;
  randombytes_buf(nonce.data(), nonce.size());
  // The certificate holds its principals as one string that itself contains strings, so the single
  // name is wrapped here and wrapped again when written.
  sshkey::WireWriter principals;
  principals.string(principal);
  sshkey::WireWriter extensions;  // the defaults of ssh-keygen, sorted by name
  // Sorting is by byte value, which puts the capital X before the lower-case names. Keep that
  // order when adding one.
  for (std::string_view ext : {"permit-X11-forwarding", "permit-agent-forwarding", "permit-port-forwarding",
                               "permit-pty", "permit-user-rc"}) {
    extensions.string(ext);
    // These extensions are plain flags: the name grants the permission and its data stays empty.
    extensions.string(std::string_view());
  }
  // The field order is fixed by the certificate format, and empty fields still have to be written
  // to keep the later ones in place.
  sshkey::WireWriter w;
  w.string(kCertType);
  w.string(nonce);
  w.string(*pk);
  w.u64(randombytes_random());
  w.u32(sshkey::kUserCert);
  w.string(key_id);
  w.string(principals.bytes());
  w.u64(valid_after);
  w.u64(valid_before);
  w.string(std::string_view());  // critical options
  w.string(extensions.bytes());
  w.string(std::string_view());  // reserved
  w.string(sshkey::ed25519_public_blob(ca.public_key()));
  // Signs everything written so far, from the type name to the CA's public key. A field added
  // below this line would not be covered by the signature.
  const auto signature = ca.sign(w.bytes());
  sshkey::WireWriter sig;
  sig.string(sshkey::kEd25519);
  sig.string(signature);
  w.string(sig.bytes());
  return sshkey::public_key_text(kCertType, w.bytes(), key_id);
}

// Keeps a reference to the identity, not a copy, so the key pair must outlive the conversation.
EnrollConversation::EnrollConversation(const sshkey::Ed25519KeyPair& identity, EnrollOptions options)
    : identity_(identity), options_(std::move(options)) {}

// Input may be split anywhere: an incomplete frame waits in buffer_ for the next call, and several
// frames in one call are answered in order with their replies joined.
EnrollConversation::Output EnrollConversation::feed(std::span<const std::uint8_t> received) {
  Output out;
  if (ended_) return out;
  buffer_.insert(buffer_.end(), received.begin(), received.end());
  for (;;) {
    auto taken = enroll::take_frame(buffer_);
    if (std::holds_alternative<enroll::NeedMoreBytes>(taken)) break;
    if (std::holds_alternative<enroll::FrameError>(taken)) {
      events_.push_back("bad frame: " + fmt_frame_error(std::get<enroll::FrameError>(taken)));
      // Ends the conversation, but replies to earlier frames of the same call stay in out.bytes
      // and are still returned.
      out.finish = ended_ = true;
      break;
    }
    Output step;
    // Cap'n Proto checks pointers as fields are read, so a damaged message can throw from a
    // getter, well after its frame was accepted. The handler then ends the conversation without a
    // reply to that frame.
    try {
      auto msg = std::get<std::unique_ptr<enroll::ReceivedFrame>>(taken)->reader().getRoot<schema::ClientMessage>();
      if (msg.isHello()) {
        auto s = msg.getHello().getCredential().getSecret();
        events_.push_back(fmt::format("hello: {}", msg.getHello().getClient().getDescription().cStr()));
        step = answer_hello({s.begin(), s.size()});
      } else if (msg.isSign()) {
        auto s = msg.getSign();
        events_.push_back(fmt::format("sign: {} for {}", s.getPrincipal().cStr(), s.getLabel().cStr()));
        step = answer_sign(static_cast<std::uint16_t>(s.getAccessMode()), s.getPublicKey().cStr(),
                           s.getLabel().cStr(), s.getValidityDays(), s.getPrincipal().cStr());
      } else {
        // `step` stays empty here, so the request is logged, gets no answer and the conversation
        // goes on.
        events_.push_back("unknown request");
      }
    } catch (const kj::Exception& e) {
      events_.push_back(fmt::format("bad request: {}", e.getDescription().cStr()));
      step.finish = true;
    }
    append(out.bytes, step.bytes);
    if (step.finish) {
      out.finish = ended_ = true;
      break;
    }
  }
  return out;
}

// Stays empty until answer_sign() has noted a sign request, so the hello is answered normally
// first.
std::optional<std::vector<std::uint8_t>> EnrollConversation::trickle() const {
  if (options_.misbehaviour != EnrollMisbehaviour::Trickle || !signing_asked_) return std::nullopt;
  return frame_of([](auto m) { m.initHelloOk(); });
}

EnrollConversation::Output EnrollConversation::answer_hello(std::span<const std::uint8_t> secret) {
  using M = EnrollMisbehaviour;
  // Close and Silent act before the secret is looked at. Rejected comes after that check, so a
  // wrong secret gets its own message even then.
  if (options_.misbehaviour == M::Close) return {{}, true};
  if (options_.misbehaviour == M::Silent) return {};
  // The sizes must agree first because sodium_memcmp reads one length from both sides; its running
  // time does not depend on where the bytes differ.
  const bool secret_ok = secret.size() == options_.secret.size() &&
                         (secret.empty() || sodium_memcmp(secret.data(), options_.secret.data(), secret.size()) == 0);
  if (!secret_ok) {
    return {frame_of([](auto m) { m.setRejected("the enrollment secret does not match"); }), true};
  }
  if (options_.misbehaviour == M::Rejected) {
    return {frame_of([](auto m) { m.setRejected("enrollment refused by the test machine"); }), true};
  }
  return {frame_of([](auto m) { m.initHelloOk(); }), false};
}

EnrollConversation::Output EnrollConversation::answer_sign(std::uint16_t access_mode, std::string_view key_text,
                                                           std::string_view label, std::uint32_t days,
                                                           std::string_view principal) {
  using M = EnrollMisbehaviour;
  // Set before the switch because the Trickle case returns at once and trickle() depends on this
  // flag.
  signing_asked_ = true;
  switch (options_.misbehaviour) {
    case M::Silent:
    case M::Trickle: return {};
    case M::Error:
      return {frame_of([](auto m) { m.setError("signing refused by the test machine"); }), true};
    case M::Unexpected: return {frame_of([](auto m) { m.initPong(); }), true};
    case M::Oversized: return {{0x01, 0x00, 0x10, 0x00}, true};
    case M::Damaged: return {{16, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true};
    default: break;
  }
  auto key = sshkey::parse_public_key_text(key_text);
  if (!key) {
    return {frame_of([&](auto m) { m.setError(fmt::format("bad public key: {}", key.error().one_line())); }), true};
  }
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  // Widening `days` first keeps the product in 64 bits: 50,000 days are 4,320,000,000 seconds,
  // more than 32 bits can hold.
  const std::uint64_t valid_before = now + std::uint64_t{days} * 86400;
  const std::string key_id = fmt::format("quillstream enrollment: {}", label);
  // Validity starts a minute in the past so that a server whose clock runs slightly behind still
  // accepts the new certificate.
  auto cert = sign_user_certificate(identity_, *key, key_id, principal, now - 60, valid_before);
  if (!cert) return {frame_of([&](auto m) { m.setError(cert.error().one_line()); }), true};

  // The alias becomes part of the Host line and of file paths, hence the sanitized form; the reply
  // itself carries the configured host name.
  const std::string alias = enroll::sanitize_alias(options_.host_name);
  const std::string id = p2p::EndpointId(identity_.public_key()).to_hex();
  // The line starts with the endpoint id because the config below uses that id as HostName, the
  // name ssh looks up in known_hosts. Without a host key the text stays empty.
  const std::string known_hosts = options_.ssh_host_key.empty() ? "" : fmt::format("{} {}", id, options_.ssh_host_key);
  // The hop to the relay is an ssh of its own: ProxyJump would start it
  // without this machine's certificate and known_hosts (it only passes -F),
  // so the relay would see a plain key and refuse the forward. The relay's
  // public text goes into an ssh:// address, which takes host and port alike.
  const std::string config = fmt::format(
      "Host {0}.quillstream\n"
      "  HostName {1}\n"
      "  ProxyCommand ssh -o CertificateFile=~/.ssh/quillstream/{0}/cert.pub"
      " -o UserKnownHostsFile=~/.ssh/quillstream/{0}/known_hosts -W %h:%p ssh://{2}\n"
      "  CertificateFile ~/.ssh/quillstream/{0}/cert.pub\n"
      "  UserKnownHostsFile ~/.ssh/quillstream/{0}/known_hosts\n",
      alias, id, principal);
  const std::string description = fmt::format("{} {}", key->type, sshkey::fingerprint(key->blob));
  auto reply = frame_of([&](auto m) {
    auto c = m.initSshCert();
    c.setReserved0(key_id);
    c.setHostName(options_.host_name);
    c.setKeyDescription(description);
    c.setCertificate(*cert);
    c.setMachineKnownHosts(known_hosts);
    c.setSshConfig(config);
    // The number comes from the request, so anything above 1 is reported as 1: a 7 becomes 1.
    c.setAccessMode(static_cast<schema::AccessMode>(access_mode > 1 ? 1 : access_mode));
    c.setValidUntil(valid_before);
  });
  return {std::move(reply), true};
}

}  // namespace qs::testmachine
