// SFTP version 3 wire format, server side: packet framing, request decoding
// and reply encoding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"

namespace qs::sftp {

// Largest accepted value of a packet's length field (the bytes after it).
inline constexpr std::uint32_t kMaxPacketLength = 256 * 1024;

namespace type {
inline constexpr std::uint8_t kInit = 1, kVersion = 2, kOpen = 3, kClose = 4, kRead = 5, kWrite = 6, kLstat = 7,
                              kFstat = 8, kSetstat = 9, kFsetstat = 10, kOpendir = 11, kReaddir = 12, kRemove = 13,
                              kMkdir = 14, kRmdir = 15, kRealpath = 16, kStat = 17, kRename = 18, kReadlink = 19,
                              kSymlink = 20, kStatus = 101, kHandle = 102, kData = 103, kName = 104, kAttrs = 105,
                              kExtended = 200, kExtendedReply = 201;
}

namespace status {
inline constexpr std::uint32_t kOk = 0, kEof = 1, kNoSuchFile = 2, kPermissionDenied = 3, kFailure = 4,
                               kBadMessage = 5, kNoConnection = 6, kConnectionLost = 7, kOpUnsupported = 8;
}

namespace open_flag {
inline constexpr std::uint32_t kRead = 0x01, kWrite = 0x02, kAppend = 0x04, kCreat = 0x08, kTrunc = 0x10,
                               kExcl = 0x20;
}

// The English text of a status code.
std::string_view status_message(std::uint32_t code);

// Only the fields this server ever reports.
struct Attrs {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> permissions;
  bool operator==(const Attrs&) const = default;
};

struct NameEntry {
  std::string filename;
  std::string longname;
  Attrs attrs;
};

// The ls-style line for a name entry; no owner or times are known, so those
// show as 0 and the epoch.
std::string long_name(std::string_view name, const Attrs& attrs);

// Splits a byte stream into packets: each is returned as its type byte and
// payload, without the length field.
class PacketReader {
 public:
  explicit PacketReader(std::uint32_t max_length = kMaxPacketLength) : max_length_(max_length) {}
  void feed(std::string_view bytes) { buffer_.append(bytes); }
  // The next whole packet, nothing when more bytes are needed, or an error
  // for a length of 0 or past the limit (the stream cannot go on).
  Result<std::optional<std::string>> next();
  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::uint32_t max_length_;
  std::string buffer_;
  std::size_t start_ = 0;  // consumed bytes at the front of buffer_
};

namespace request {
struct Init {
  std::uint32_t version;
};
struct Open {
  std::uint32_t id;
  std::string path;
  std::uint32_t pflags;
};
// REALPATH, STAT, LSTAT, OPENDIR.
struct Path {
  std::uint8_t type;
  std::uint32_t id;
  std::string path;
};
// CLOSE, FSTAT, READDIR.
struct Handle {
  std::uint8_t type;
  std::uint32_t id;
  std::string handle;
};
struct Read {
  std::uint32_t id;
  std::string handle;
  std::uint64_t offset;
  std::uint32_t length;
};
// Every other type, known or not: answered by id alone.
struct Other {
  std::uint8_t type;
  std::uint32_t id;
};
}  // namespace request

using Request = std::variant<request::Init, request::Open, request::Path, request::Handle, request::Read,
                             request::Other>;

// Decodes one packet (type byte and payload). Fails when the packet is
// shorter than its type's fields.
Result<Request> decode_request(std::string_view packet);

// Replies, each a whole packet with its length field.
std::string encode_version(std::uint32_t version);
std::string encode_status(std::uint32_t id, std::uint32_t code);
std::string encode_handle(std::uint32_t id, std::string_view handle);
std::string encode_data(std::uint32_t id, std::string_view data);
std::string encode_name(std::uint32_t id, std::span<const NameEntry> entries);
std::string encode_attrs(std::uint32_t id, const Attrs& attrs);

}  // namespace qs::sftp
