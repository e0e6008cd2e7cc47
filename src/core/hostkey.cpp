#include "core/hostkey.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace qs {

namespace {

namespace fs = std::filesystem;

// A private key file is a few kilobytes at most; refuse to read more.
constexpr std::size_t kMaxKeyFile = 1 << 20;
// Symbolic links followed when looking for where a new key goes.
constexpr int kMaxLinkHops = 40;

Result<void> create_state_dir(const std::string& dir) {
  if (dir.empty()) return {};  // the working directory
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error(ec.message());
  return {};
}

bool key_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<sshkey::SecretString> read_text_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::from_errno(errno);
  sshkey::SecretString text;
  text.reserve(16 * 1024);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text.size() + static_cast<std::size_t>(n) > kMaxKeyFile) {
      const int err = n < 0 ? errno : EFBIG;
      sshkey::wipe(buf, sizeof buf);
      ::close(fd);
      return Error::from_errno(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  sshkey::wipe(buf, sizeof buf);
  ::close(fd);
  return text;
}

Result<HostKey> load_key(const std::string& path, const HostKeyDecoder& decode) {
  auto text = read_text_file(path);
  if (!text) return std::move(text).error();
  if (!is_valid_utf8(*text)) return Error("key file is not valid UTF-8 text");
  return decode(*text);
}

// Where a new key file is created: the path itself, or, when it is a
// dangling symbolic link, the (missing) file the link points to.
std::string creation_target(std::string path) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    const fs::path target = fs::read_symlink(path, ec);
    if (ec) return path;
    path = target.is_absolute() ? target.string() : (fs::path(path).parent_path() / target).string();
  }
  return path;
}

Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::from_errno(errno);
    if (n == 0) return Error("failed to write whole buffer");
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> write_and_sync(int fd, std::string_view text) {
  QS_TRY(write_all(fd, text));
  (void)::fchmod(fd, 0600);
  if (::fsync(fd) != 0) return Error::from_errno(errno);
  return {};
}

// Moves the finished temporary file to `target`, never replacing a file
// that appeared there meanwhile.
Result<void> publish(const std::string& temp, const std::string& target) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return Error::from_errno(errno);
  // File systems without RENAME_NOREPLACE: a hard link refuses to replace too.
  if (::link(temp.c_str(), target.c_str()) != 0) return Error::from_errno(errno);
  ::unlink(temp.c_str());
  return {};
}

void sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Writes `text` to a new file at `target` with mode 0600 through a temporary
// file in the same directory, so a failure leaves nothing behind.
Result<void> write_new_file(const std::string& target, std::string_view text) {
  const fs::path path(target);
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string temp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Error::from_errno(errno);
  Result<void> r = write_and_sync(fd, text);
  if (::close(fd) != 0 && r.ok()) r = Error::from_errno(errno);
  if (r.ok()) r = publish(temp, target);
  if (!r.ok()) {
    ::unlink(temp.c_str());
    return r;
  }
  sync_dir(dir);
  return {};
}

Result<HostKey> create_key(const std::string& path) {
  auto pair = sshkey::Ed25519KeyPair::generate();
  if (!pair) return std::move(pair).error().context("generating host key");
  HostKey key = ed25519_host_key(*pair, std::string(kHostKeyComment));
  auto written = write_new_file(creation_target(path), key.private_text);
  if (!written) return std::move(written).error().context(fmt::format("writing {}", display_path(path)));
  return key;
}

// The port of a "host:port" text: digits above 65535 count as 22.
std::uint16_t parse_port(std::string_view digits) {
  std::uint32_t value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return 22;
  }
  return static_cast<std::uint16_t>(value);
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

HostKey ed25519_host_key(const sshkey::Ed25519KeyPair& pair, std::string comment) {
  HostKey key;
  key.type = std::string(sshkey::kEd25519);
  key.public_blob = sshkey::ed25519_public_blob(pair.public_key());
  key.private_text = sshkey::encode_private_key(pair, comment);
  key.comment = std::move(comment);
  return key;
}

Result<HostKey> decode_ed25519_host_key(std::string_view text) {
  auto decoded = sshkey::decode_private_key(text);
  if (!decoded) return std::move(decoded).error();
  // Written out again in the one layout the SSH server is sure to read
  // (the file may have CR LF line ends or other white space).
  return ed25519_host_key(decoded->key, std::move(decoded->comment));
}

Result<HostKey> load_or_create_host_key(const std::string& state_dir, const HostKeyDecoder& decode) {
  auto created = create_state_dir(state_dir);
  if (!created) return std::move(created).error().context(fmt::format("creating {}", display_path(state_dir)));
  const std::string path = (fs::path(state_dir) / kHostKeyFile).string();
  if (!key_exists(path)) return create_key(path);
  return load_key(path, decode).context(fmt::format("loading {}", display_path(path)));
}

std::string fingerprint(const HostKey& key) { return sshkey::fingerprint(key.public_blob); }

std::string public_key_text(const HostKey& key) {
  return sshkey::public_key_text(key.type, key.public_blob, key.comment);
}

const sshkey::SecretString& private_key_text(const HostKey& key) { return key.private_text; }

PublicAddress split_public_address(std::string_view public_text) {
  const auto colon = public_text.rfind(':');
  if (colon != std::string_view::npos && all_digits(public_text.substr(colon + 1)))
    return {public_text.substr(0, colon), parse_port(public_text.substr(colon + 1))};
  return {public_text, 22};
}

Result<std::string> build_known_hosts_line(std::string_view public_text, const HostKey& key) {
  const auto [host, port] = split_public_address(public_text);
  const std::string text = public_key_text(key);
  if (port == 22) return fmt::format("{} {}", host, text);
  return fmt::format("[{}]:{} {}", host, port, text);
}

}  // namespace qs
