// The read-only SFTP tree of enrollment files:
//   /                 directory, not listable
//   /<token>          directory of the token's enrollment files
//   /<token>/<file>   cert.pub, known_hosts or config
// Once every file of a token was read to the end and closed, the enrollment
// summary goes to the channel's standard error, once per token and session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "core/log_budget.hpp"
#include "scp/delivery.hpp"
#include "sftp/sftp_server.hpp"

namespace qs::sftp {

inline constexpr std::uint32_t kDirectoryPermissions = 040700;
inline constexpr std::uint32_t kFilePermissions = 0100600;
// Open handles one session may hold at once.
inline constexpr std::size_t kMaxOpenHandles = 256;

struct SftpDirEntry {
  bool listed = false;
  delivery::Enrollment enrollment;
};
struct SftpFileEntry {
  bool fully_read = false;
  std::string token;
  std::string name;
  std::string content;
};
using SftpOpenEntry = std::variant<SftpDirEntry, SftpFileEntry>;

// Directory attributes, or a file's with its size.
Attrs directory_attrs();
Attrs file_attrs(std::uint64_t size);

// Whether a path names the root ("", ".", "/" or "./", after trimming white
// space and double quotes).
bool is_sftp_root(std::string_view path);

class EnrollSftpHandler : public SftpHandler {
 public:
  // `failures_log` bounds the failure warnings of every session of one
  // client connection together (none: each session has its own).
  EnrollSftpHandler(delivery::FetchEnrollment enroll, delivery::ByteWriter stderr_writer,
                    std::size_t max_handles = kMaxOpenHandles, std::shared_ptr<log::LogBudget> failures_log = nullptr);

  asio::awaitable<Reply> realpath(std::string path) override;
  asio::awaitable<Reply> stat(std::string path) override;
  asio::awaitable<Reply> lstat(std::string path) override;
  asio::awaitable<Reply> fstat(std::string handle) override;
  asio::awaitable<Reply> opendir(std::string path) override;
  asio::awaitable<Reply> readdir(std::string handle) override;
  asio::awaitable<Reply> open(std::string path, std::uint32_t pflags) override;
  asio::awaitable<Reply> read(std::string handle, std::uint64_t offset, std::uint32_t length) override;
  asio::awaitable<Reply> close(std::string handle) override;

 private:
  struct Resolved {
    delivery::Enrollment enrollment;
    std::string token;
    std::optional<std::string> file;
  };
  // The enrollment and file a token path names, or a status code.
  asio::awaitable<std::variant<Resolved, std::uint32_t>> resolve_sftp_path(const std::string& path);
  asio::awaitable<std::variant<Attrs, std::uint32_t>> sftp_stat(const std::string& path);
  // The new handle's name, or nothing when too many are open.
  std::optional<std::string> sftp_new_handle(SftpOpenEntry entry);
  asio::awaitable<void> announce(const SftpFileEntry& closed);

  delivery::FetchEnrollment enroll_;
  std::map<std::string, SftpOpenEntry> handles_;
  delivery::ByteWriter stderr_;
  std::set<std::pair<std::string, std::string>> fetched_;
  std::set<std::string> announced_;
  std::uint64_t next_handle_ = 1;
  std::size_t max_handles_;
  std::shared_ptr<log::LogBudget> failures_log_;
};

}  // namespace qs::sftp
