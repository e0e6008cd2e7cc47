/*
 * Translates between raw SFTP bytes and the typed requests and replies the server works with.
 * PacketReader::next() cuts the incoming bytes into packets, and decode_request() walks one packet
 * from its type byte on, giving up at the first field that does not fit. Outgoing packets are
 * built front to back and get their length last, once the size is known. Integers travel most
 * significant byte first, strings as a 32-bit length and their bytes.
 */
#include "sftp/sftp_codec.hpp"

#include <fmt/format.h>

namespace qs::sftp {
namespace {

constexpr std::uint32_t kAttrSize = 0x1;
constexpr std::uint32_t kAttrPermissions = 0x4;
constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint32_t kDirectoryType = 0040000;

// A cursor over bytes it does not own, so these must outlive it. Each read returns false when too
// few bytes are left and then consumes nothing.
class Decoder {
 public:
  explicit Decoder(std::string_view bytes) : rest_(bytes) {}

  bool u8(std::uint8_t& v) {
    if (rest_.empty()) return false;
    v = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (rest_.size() < 4) return false;
    v = 0;
    // The cast to an unsigned byte keeps a char of 0x80 or more from being sign-extended over the
    // higher bits. The bytes 00 00 01 02 give 258.
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(rest_[i]);
    rest_.remove_prefix(4);
    return true;
  }
  bool u64(std::uint64_t& v) {
    std::uint32_t hi = 0, lo = 0;
    if (rest_.size() < 8 || !u32(hi) || !u32(lo)) return false;
    v = (std::uint64_t{hi} << 32) | lo;
    return true;
  }
  bool string(std::string& v) {
    std::uint32_t n = 0;
    if (rest_.size() < 4) return false;
    // The length is read through a copy, so a string cut short leaves this decoder unmoved: a
    // length of 5 with 2 bytes behind it fails before rest_ changes.
    Decoder peek = *this;
    peek.u32(n);
    if (peek.rest_.size() < n) return false;
    v.assign(peek.rest_.substr(0, n));
    rest_ = peek.rest_.substr(n);
    return true;
  }

 private:
  std::string_view rest_;
};

class Encoder {
 public:
  explicit Encoder(std::uint8_t type) : out_(4, '\0') { u8(type); }
  Encoder& u8(std::uint8_t v) {
    out_.push_back(static_cast<char>(v));
    return *this;
  }
  Encoder& u32(std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<char>((v >> shift) & 0xFF));
    return *this;
  }
  Encoder& u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    return u32(static_cast<std::uint32_t>(v));
  }
  Encoder& string(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out_.append(s);
    return *this;
  }
  Encoder& attrs(const Attrs& a) {
    // The flag word tells the receiver which fields follow, so it must agree with the two lines
    // below; both fields present give 0x5.
    u32((a.size ? kAttrSize : 0) | (a.permissions ? kAttrPermissions : 0));
    if (a.size) u64(*a.size);
    if (a.permissions) u32(*a.permissions);
    return *this;
  }
  std::string finish() {
    // The length does not count its own 4 bytes: a version reply has 1 type byte and 4 of version,
    // so it says 5. The buffer is moved out, which makes this the encoder's last call.
    const auto n = static_cast<std::uint32_t>(out_.size() - 4);
    for (int i = 0; i < 4; ++i) out_[i] = static_cast<char>((n >> (24 - 8 * i)) & 0xFF);
    return std::move(out_);
  }

 private:
  std::string out_;
};

Error truncated(std::uint8_t t) { return Error(fmt::format("malformed SFTP packet of type {}", t)); }

}  // namespace

std::string_view status_message(std::uint32_t code) {
  switch (code) {
    case status::kOk: return "Ok";
    case status::kEof: return "Eof";
    case status::kNoSuchFile: return "No such file";
    case status::kPermissionDenied: return "Permission denied";
    case status::kFailure: return "Failure";
    case status::kBadMessage: return "Bad message";
    case status::kNoConnection: return "No connection";
    case status::kConnectionLost: return "Connection lost";
    case status::kOpUnsupported: return "Operation unsupported";
    default: return "Unknown error";
  }
}

std::string long_name(std::string_view name, const Attrs& attrs) {
  const std::uint32_t perm = attrs.permissions.value_or(0);
  std::string mode(1, (perm & kTypeMask) == kDirectoryType ? 'd' : '-');
  static constexpr char kLetters[] = {'r', 'w', 'x'};
  // Walks the nine permission bits from the owner's read bit down, the letters repeating every
  // three: 040700 becomes drwx------ and 0100600 becomes -rw-------.
  for (int bit = 8; bit >= 0; --bit) mode.push_back((perm >> bit) & 1 ? kLetters[(8 - bit) % 3] : '-');
  return fmt::format("{} 0 0 0 {} Jan 01 1970 00:00 {}", mode, attrs.size.value_or(0), name);
}

Result<std::optional<std::string>> PacketReader::next() {
  const std::string_view rest = std::string_view(buffer_).substr(start_);
  if (rest.size() < 4) return std::optional<std::string>();
  std::uint32_t length = 0;
  Decoder(rest).u32(length);
  if (length == 0) return Error("SFTP packet without a type");
  // Tested before the body is waited for, so an oversized packet fails as soon as its length field
  // is in.
  if (length > max_length_)
    return Error(fmt::format("SFTP packet of {} bytes exceeds the limit of {}", length, max_length_));
  if (rest.size() - 4 < length) return std::optional<std::string>();
  // This is a copy because the clearing or erasing below invalidates rest, which views buffer_.
  std::optional<std::string> packet(std::string(rest.substr(4, length)));
  start_ += 4 + std::size_t{length};
  // Consumed bytes are only skipped until 64 KiB have gathered, so the remainder is not shifted
  // down after each small packet.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ >= 64 * 1024) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  return packet;
}

Result<Request> decode_request(std::string_view packet) {
  Decoder d(packet);
  std::uint8_t t = 0;
  if (!d.u8(t)) return Error("empty SFTP packet");
  // INIT has no request id; its version stands where the other types carry theirs, so it must be
  // handled before the id is read.
  if (t == type::kInit) {
    request::Init r{};
    if (!d.u32(r.version)) return truncated(t);
    return Request(r);
  }
  std::uint32_t id = 0;
  if (!d.u32(id)) return truncated(t);
  switch (t) {
    case type::kOpen: {
      request::Open r{id, {}, 0};
      // The attributes that follow play no part in a read-only tree.
      if (!d.string(r.path) || !d.u32(r.pflags)) return truncated(t);
      return Request(std::move(r));
    }
    case type::kRealpath:
    case type::kStat:
    case type::kLstat:
    case type::kOpendir: {
      request::Path r{t, id, {}};
      if (!d.string(r.path)) return truncated(t);
      return Request(std::move(r));
    }
    case type::kClose:
    case type::kFstat:
    case type::kReaddir: {
      request::Handle r{t, id, {}};
      if (!d.string(r.handle)) return truncated(t);
      return Request(std::move(r));
    }
    case type::kRead: {
      request::Read r{id, {}, 0, 0};
      if (!d.string(r.handle) || !d.u64(r.offset) || !d.u32(r.length)) return truncated(t);
      return Request(std::move(r));
    }
    default:
      // Keeping the id lets the server refuse this one request and go on, where an error would end
      // the session.
      return Request(request::Other{t, id});
  }
}

std::string encode_version(std::uint32_t version) { return Encoder(type::kVersion).u32(version).finish(); }

std::string encode_status(std::uint32_t id, std::uint32_t code) {
  return Encoder(type::kStatus).u32(id).u32(code).string(status_message(code)).string("en-US").finish();
}

std::string encode_handle(std::uint32_t id, std::string_view handle) {
  return Encoder(type::kHandle).u32(id).string(handle).finish();
}

std::string encode_data(std::uint32_t id, std::string_view data) {
  return Encoder(type::kData).u32(id).string(data).finish();
}

std::string encode_name(std::uint32_t id, std::span<const NameEntry> entries) {
  Encoder e(type::kName);
  e.u32(id).u32(static_cast<std::uint32_t>(entries.size()));
  for (const auto& entry : entries) e.string(entry.filename).string(entry.longname).attrs(entry.attrs);
  return std::move(e).finish();
}

std::string encode_attrs(std::uint32_t id, const Attrs& attrs) {
  return Encoder(type::kAttrs).u32(id).attrs(attrs).finish();
}

}  // namespace qs::sftp
