/*
 * Presents enrollments over SFTP as a read-only tree: a root, a directory for each token and the
 * enrollment's files inside it. Requests for paths below the root fetch the enrollment through
 * resolve_sftp_path. The open calls keep what they fetched under a handle in handles_, and
 * readdir, fstat and read answer from that copy without fetching again. Closing a file that was
 * read to its end records it, and when all files of a token are recorded, the enrollment's summary
 * goes to standard error.
 */
#include "sftp/enroll_sftp_handler.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/log.hpp"
#include "enroll/token.hpp"
#include "scp/unicode_text.hpp"

namespace qs::sftp {
namespace {

reply::Status status_reply(std::uint32_t code) { return reply::Status{code}; }

NameEntry name_entry(std::string name, const Attrs& attrs) {
  // The long name is built first because name is moved from on the next line.
  std::string longname = long_name(name, attrs);
  return NameEntry{std::move(name), std::move(longname), attrs};
}

// The result points into the enrollment and is valid only while that object stays in place; null
// means no such file.
const delivery::EnrollFile* find_file(const delivery::Enrollment& e, std::string_view name) {
  for (const auto& f : e.files)
    if (f.name == name) return &f;
  return nullptr;
}

}  // namespace

Attrs directory_attrs() { return Attrs{0, kDirectoryPermissions}; }
Attrs file_attrs(std::uint64_t size) { return Attrs{size, kFilePermissions}; }

// An empty path, or one of nothing but white space and double quotes, also counts as the root.
bool is_sftp_root(std::string_view path) {
  std::string_view s = delivery::trim_white_space(path);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s.empty() || s == "." || s == "/" || s == "./";
}

EnrollSftpHandler::EnrollSftpHandler(delivery::FetchEnrollment enroll, delivery::ByteWriter stderr_writer,
                                     std::size_t max_handles, std::shared_ptr<log::LogBudget> failures_log)
    : enroll_(std::move(enroll)),
      stderr_(std::move(stderr_writer)),
      max_handles_(max_handles),
      failures_log_(failures_log ? std::move(failures_log)
                                 : std::make_shared<log::LogBudget>(log::Level::Warn, log::kSftp, "",
                                                                    "failed sftp enrollments")) {}

// Yields either the resolved path or an SFTP status code, which callers pass on as their reply.
asio::awaitable<std::variant<EnrollSftpHandler::Resolved, std::uint32_t>> EnrollSftpHandler::resolve_sftp_path(
    const std::string& path) {
  auto token_path = enroll::parse_token_path(path);
  if (!token_path) co_return status::kNoSuchFile;
  auto enrollment = co_await enroll_(token_path->token);
  if (!enrollment) {
    // The reason goes only to the log, as far as the budget allows; the client just sees a denied
    // permission.
    if (failures_log_->take()) QS_WARN(log::kSftp, "sftp enrollment failed: {}", enrollment.error().one_line());
    co_return status::kPermissionDenied;
  }
  // Callers rely on this check: they dereference find_file's result for a resolved file name
  // without testing it for null.
  if (token_path->file && !find_file(*enrollment, *token_path->file)) co_return status::kNoSuchFile;
  co_return Resolved{std::move(*enrollment), std::move(token_path->token), std::move(token_path->file)};
}

asio::awaitable<std::variant<Attrs, std::uint32_t>> EnrollSftpHandler::sftp_stat(const std::string& path) {
  if (is_sftp_root(path)) co_return directory_attrs();
  auto resolved = co_await resolve_sftp_path(path);
  if (auto* code = std::get_if<std::uint32_t>(&resolved)) co_return *code;
  const auto& r = std::get<Resolved>(resolved);
  if (!r.file) co_return directory_attrs();
  co_return file_attrs(find_file(r.enrollment, *r.file)->content.size());
}

std::optional<std::string> EnrollSftpHandler::sftp_new_handle(SftpOpenEntry entry) {
  if (handles_.size() >= max_handles_) return std::nullopt;
  // The counter moves on with each handle and closing does not turn it back, so an old handle name
  // does not come to mean a newer entry.
  std::string name = fmt::format("h{}", next_handle_++);
  handles_.emplace(name, std::move(entry));
  return name;
}

// Even this path query fetches the enrollment, so a path that cannot be resolved gets a status
// instead of a name.
asio::awaitable<Reply> EnrollSftpHandler::realpath(std::string path) {
  if (is_sftp_root(path)) co_return reply::Name{{name_entry("/", directory_attrs())}};
  auto resolved = co_await resolve_sftp_path(path);
  if (auto* code = std::get_if<std::uint32_t>(&resolved)) co_return status_reply(*code);
  const auto& r = std::get<Resolved>(resolved);
  if (!r.file) co_return reply::Name{{name_entry(fmt::format("/{}", r.token), directory_attrs())}};
  const auto size = find_file(r.enrollment, *r.file)->content.size();
  co_return reply::Name{{name_entry(fmt::format("/{}/{}", r.token, *r.file), file_attrs(size))}};
}

asio::awaitable<Reply> EnrollSftpHandler::stat(std::string path) {
  auto attrs = co_await sftp_stat(path);
  if (auto* code = std::get_if<std::uint32_t>(&attrs)) co_return status_reply(*code);
  co_return reply::Attributes{std::get<Attrs>(attrs)};
}

// The tree has no symbolic links, so both calls give the same answer.
asio::awaitable<Reply> EnrollSftpHandler::lstat(std::string path) { return stat(std::move(path)); }

asio::awaitable<Reply> EnrollSftpHandler::fstat(std::string handle) {
  auto it = handles_.find(handle);
  if (it == handles_.end()) co_return status_reply(status::kNoSuchFile);
  if (auto* file = std::get_if<SftpFileEntry>(&it->second)) co_return reply::Attributes{file_attrs(file->content.size())};
  co_return reply::Attributes{directory_attrs()};
}

asio::awaitable<Reply> EnrollSftpHandler::opendir(std::string path) {
  // The root can be queried but not listed, so a client has to know its token.
  if (is_sftp_root(path)) co_return status_reply(status::kPermissionDenied);
  auto resolved = co_await resolve_sftp_path(path);
  if (auto* code = std::get_if<std::uint32_t>(&resolved)) co_return status_reply(*code);
  auto& r = std::get<Resolved>(resolved);
  if (r.file) co_return status_reply(status::kNoSuchFile);
  auto handle = sftp_new_handle(SftpDirEntry{false, std::move(r.enrollment)});
  if (!handle) co_return status_reply(status::kFailure);
  co_return reply::Handle{std::move(*handle)};
}

asio::awaitable<Reply> EnrollSftpHandler::readdir(std::string handle) {
  auto it = handles_.find(handle);
  // An unknown handle and the handle of an open file are treated alike.
  auto* dir = it == handles_.end() ? nullptr : std::get_if<SftpDirEntry>(&it->second);
  if (!dir) co_return status_reply(status::kNoSuchFile);
  if (dir->listed) co_return status_reply(status::kEof);
  // The whole listing fits in one reply, so the next call returns EOF, which tells the client that
  // the directory is complete.
  dir->listed = true;
  reply::Name names;
  for (const auto& f : dir->enrollment.files) names.entries.push_back(name_entry(f.name, file_attrs(f.content.size())));
  co_return names;
}

asio::awaitable<Reply> EnrollSftpHandler::open(std::string path, std::uint32_t pflags) {
  constexpr std::uint32_t kWriting = open_flag::kWrite | open_flag::kAppend | open_flag::kCreat | open_flag::kTrunc;
  // Refused before the path is resolved, so an attempt to write causes no fetch.
  if (pflags & kWriting) co_return status_reply(status::kPermissionDenied);
  auto resolved = co_await resolve_sftp_path(path);
  if (auto* code = std::get_if<std::uint32_t>(&resolved)) co_return status_reply(*code);
  auto& r = std::get<Resolved>(resolved);
  if (!r.file) co_return status_reply(status::kNoSuchFile);
  // The handle gets its own copy, so later reads do not depend on the enrollment, which goes away
  // with this coroutine. The lookup has to come before r.file is moved from below.
  std::string content = find_file(r.enrollment, *r.file)->content;
  auto handle = sftp_new_handle(SftpFileEntry{false, std::move(r.token), std::move(*r.file), std::move(content)});
  if (!handle) co_return status_reply(status::kFailure);
  co_return reply::Handle{std::move(*handle)};
}

asio::awaitable<Reply> EnrollSftpHandler::read(std::string handle, std::uint64_t offset, std::uint32_t length) {
  auto it = handles_.find(handle);
  auto* file = it == handles_.end() ? nullptr : std::get_if<SftpFileEntry>(&it->second);
  if (!file) co_return status_reply(status::kNoSuchFile);
  const std::uint64_t size = file->content.size();
  // For 100 bytes, offset 90 and length 32, start is 90 and end is 100, so the last 10 bytes are
  // returned and the file counts as read to its end.
  const std::uint64_t start = std::min(offset, size);
  const std::uint64_t end = std::min(start + length, size);  // start <= size, so no overflow
  // Set before the EOF test, since an empty file gets EOF on its first read and must still count
  // as fetched.
  if (end == size) file->fully_read = true;
  if (offset >= size) co_return status_reply(status::kEof);
  co_return reply::Data{file->content.substr(start, end - start)};
}

asio::awaitable<Reply> EnrollSftpHandler::close(std::string handle) {
  // Taking the entry out of the map first makes the handle invalid at once, and the node keeps the
  // entry alive while announce is suspended. An unknown handle is also answered with OK.
  auto node = handles_.extract(handle);
  if (!node.empty()) {
    if (auto* file = std::get_if<SftpFileEntry>(&node.mapped()); file && file->fully_read) co_await announce(*file);
  }
  co_return status_reply(status::kOk);
}

asio::awaitable<void> EnrollSftpHandler::announce(const SftpFileEntry& closed) {
  // The set holds pairs of token and file name, so fetching the same file twice changes nothing.
  fetched_.emplace(closed.token, closed.name);
  if (announced_.contains(closed.token)) co_return;
  // A file's handle does not hold the enrollment's list of files or its summary, so the enrollment
  // is looked up again.
  auto enrollment = co_await enroll_(closed.token);
  if (!enrollment) co_return;  // a later close may try again
  const bool all_fetched = std::all_of(enrollment->files.begin(), enrollment->files.end(), [&](const auto& f) {
    return fetched_.contains({closed.token, f.name});
  });
  if (!all_fetched) co_return;
  // Recorded before the write suspends, so closes that arrive afterwards stop at the check above;
  // a failed write is not repeated.
  announced_.insert(closed.token);
  (void)co_await stderr_(std::move(enrollment->summary));
}

}  // namespace qs::sftp
