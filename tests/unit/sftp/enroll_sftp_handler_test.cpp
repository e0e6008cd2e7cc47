/*
 * Drives the SFTP handler that shows an enrollment as a directory named by its token, with the
 * enrollment's files inside. Fixture plugs in a fake enrollment source, captures log lines and
 * standard-error bytes, and turns each awaitable request into a plain Reply to compare. The
 * handler keeps state between requests: numbered open handles, and which files of a token were
 * read to the end and closed. So the order of calls matters, above all for the summary, which goes
 * to standard error once per token. The last test sends requests as packets through a whole
 * session.
 */
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "scp/fake_channel.hpp"
#include "sftp/enroll_sftp_handler.hpp"
#include "sftp/wire.hpp"

namespace qs::sftp {
namespace {

using namespace qs::testing;

const std::string T = kToken;

// The handler under test with its enrollment source, its standard-error
// bytes and the log lines it wrote.
struct Fixture {
  FakeEnroller enroller;
  std::vector<std::string> stderr_writes;
  std::vector<std::string> log_lines;
  // Declared last and so destroyed first, while the vectors its callback writes to still exist.
  std::unique_ptr<EnrollSftpHandler> h;

  // Starts with one known token, T. Tests that need another outcome change enroller.results
  // afterwards, and the handler sees the change at its next fetch. A small max_handles lets a test
  // reach the bound in a few opens.
  explicit Fixture(std::size_t max_handles = kMaxOpenHandles) {
    enroller.results.emplace(T, sample_enrollment());
    log::install(log::Filter::from_env_text("", nullptr), false,
                 [this](std::string_view line) { log_lines.emplace_back(line); });
    h = std::make_unique<EnrollSftpHandler>(
        enroller.fetch(),
        [this](std::string bytes) { return record(this, std::move(bytes)); }, max_handles);
  }
  // The installed sink captured this, and the log outlives the fixture. Replacing the sink keeps a
  // later log line from being appended to a destroyed vector.
  ~Fixture() { log::install(log::Filter::from_env_text("", nullptr), false, [](std::string_view) {}); }

  // Static, with the bytes taken by value, so the coroutine frame holds the pointer and the string
  // itself and does not depend on the lambda that started it.
  static asio::awaitable<Result<void>> record(Fixture* self, std::string bytes) {
    self->stderr_writes.push_back(std::move(bytes));
    co_return ok();
  }

  Reply realpath(std::string p) { return run(h->realpath(std::move(p))); }
  Reply stat(std::string p) { return run(h->stat(std::move(p))); }
  Reply lstat(std::string p) { return run(h->lstat(std::move(p))); }
  Reply fstat(std::string p) { return run(h->fstat(std::move(p))); }
  Reply opendir(std::string p) { return run(h->opendir(std::move(p))); }
  Reply readdir(std::string p) { return run(h->readdir(std::move(p))); }
  Reply open(std::string p, std::uint32_t flags = open_flag::kRead) { return run(h->open(std::move(p), flags)); }
  Reply read(std::string p, std::uint64_t off, std::uint32_t len) { return run(h->read(std::move(p), off, len)); }
  Reply close(std::string p) { return run(h->close(std::move(p))); }

  // Opens, reads to the end in small pieces and closes one file.
  void download(const std::string& path) {
    const std::string handle = std::get<reply::Handle>(open(path)).handle;
    // Stops at the first reply that is not Data. A 40-byte file is read at 0, 16 and 32, and the
    // read at 48 gets Eof; a 32-byte file ends at offset 32.
    for (std::uint64_t off = 0; std::holds_alternative<reply::Data>(read(handle, off, 16)); off += 16) {
    }
    EXPECT_EQ(code(close(handle)), status::kOk);
  }

  // Any reply that is not a Status gives 0xFFFFFFFF, so comparing with a status code also fails
  // when a request unexpectedly succeeds with a handle, data or names.
  static std::uint32_t code(const Reply& r) {
    if (auto* s = std::get_if<reply::Status>(&r)) return s->code;
    return 0xFFFFFFFF;
  }
};

std::uint32_t code(const Reply& r) { return Fixture::code(r); }

// Octal file modes with the type bits included: 040000 marks a directory, 0700 gives the owner
// full access.
const Attrs kDirAttrs{0, 040700};
// 0100000 marks a regular file; 0600 lets only the owner read and write.
Attrs file_size(std::size_t n) { return Attrs{n, 0100600}; }
const std::size_t kCertSize = sample_enrollment().files[0].content.size();

// std::get throws when the reply is not a Name, so a refused request fails the test instead of
// looking like an empty listing.
std::vector<std::pair<std::string, Attrs>> names(const Reply& r) {
  std::vector<std::pair<std::string, Attrs>> out;
  for (const auto& e : std::get<reply::Name>(r).entries) out.emplace_back(e.filename, e.attrs);
  return out;
}

TEST(EnrollSftp, RealpathOfRootTokenAndFile) {
  Fixture f;
  // Blanks and one pair of quotes around the path are dropped, and what is then left, even
  // nothing, still means the root.
  for (std::string root : {".", "", "/", "./", " \"/\" ", "\"\""}) {
    EXPECT_EQ(names(f.realpath(root)), (std::vector<std::pair<std::string, Attrs>>{{"/", kDirAttrs}})) << root;
  }
  EXPECT_TRUE(f.enroller.calls.empty()) << "the root needs no machine";
  // The answer is the canonical path: the leading "./" becomes "/", and in the next check a
  // trailing slash disappears.
  EXPECT_EQ(names(f.realpath("./" + T + "/cert.pub")),
            (std::vector<std::pair<std::string, Attrs>>{{"/" + T + "/cert.pub", file_size(kCertSize)}}));
  EXPECT_EQ(names(f.realpath(T + "/")), (std::vector<std::pair<std::string, Attrs>>{{"/" + T, kDirAttrs}}));
  const Reply root = f.realpath("/");
  const auto& entry = std::get<reply::Name>(root).entries.at(0);
  EXPECT_EQ(entry.longname, "drwx------ 0 0 0 0 Jan 01 1970 00:00 /");
  EXPECT_EQ(code(f.realpath(T + "/nope")), status::kNoSuchFile);
  EXPECT_EQ(code(f.realpath("/etc")), status::kNoSuchFile);
  // Only a leading "./" is dropped. Behind a slash the dot counts as a name, and it is not a
  // token.
  EXPECT_EQ(code(f.realpath("/./" + T)), status::kNoSuchFile);
}

TEST(EnrollSftp, StatAndLstat) {
  Fixture f;
  for (auto op : {&Fixture::stat, &Fixture::lstat}) {
    // Taken anew in each pass, because the lstat pass starts with the calls the stat pass left
    // behind.
    const auto fetches = f.enroller.calls.size();
    EXPECT_EQ(std::get<reply::Attributes>((f.*op)("\"/\"")).attrs, kDirAttrs);
    EXPECT_EQ(f.enroller.calls.size(), fetches) << "the root needs no machine";
    EXPECT_EQ(std::get<reply::Attributes>((f.*op)("/" + T)).attrs, kDirAttrs);
    EXPECT_EQ(std::get<reply::Attributes>((f.*op)("/" + T + "/config")).attrs,
              file_size(sample_enrollment().files[2].content.size()));
    EXPECT_EQ(code((f.*op)("/" + T + "/CONFIG")), status::kNoSuchFile);
    EXPECT_EQ(code((f.*op)("/home")), status::kNoSuchFile);
  }
}

TEST(EnrollSftp, DirectoriesOpenListOnceAndCount) {
  Fixture f;
  // The root exists but may not be listed, hence a different status from the two paths below,
  // which name no directory.
  EXPECT_EQ(code(f.opendir("/")), status::kPermissionDenied);
  EXPECT_EQ(code(f.opendir(T + "/cert.pub")), status::kNoSuchFile);
  EXPECT_EQ(code(f.opendir("/tmp")), status::kNoSuchFile);
  const std::string handle = std::get<reply::Handle>(f.opendir("/" + T)).handle;
  // The three refused opendir calls above used up no handle number.
  EXPECT_EQ(handle, "h1");
  std::vector<std::pair<std::string, Attrs>> expected;
  for (const auto& file : sample_enrollment().files) expected.emplace_back(file.name, file_size(file.content.size()));
  // One READDIR returns the complete listing in the enrollment's file order. The handle remembers
  // that, so the next call answers Eof, which is how a client knows to stop.
  const Reply listing = f.readdir(handle);
  EXPECT_EQ(names(listing), expected);
  EXPECT_EQ(std::get<reply::Name>(listing).entries[1].longname,
            "-rw------- 0 0 0 " + std::to_string(expected[1].second.size.value()) +
                " Jan 01 1970 00:00 known_hosts");
  EXPECT_EQ(code(f.readdir(handle)), status::kEof);
  EXPECT_EQ(std::get<reply::Attributes>(f.fstat(handle)).attrs, kDirAttrs);
  // File and directory handles share one name space but not their operations: reading a directory
  // handle fails as if the handle did not exist.
  EXPECT_EQ(code(f.read(handle, 0, 10)), status::kNoSuchFile);
  EXPECT_EQ(code(f.readdir("h999")), status::kNoSuchFile);
  EXPECT_EQ(code(f.close(handle)), status::kOk);
  EXPECT_EQ(code(f.readdir(handle)), status::kNoSuchFile);
  EXPECT_TRUE(f.stderr_writes.empty());
}

TEST(EnrollSftp, OpenIsReadOnlyAndFilesOnly) {
  Fixture f;
  using namespace open_flag;
  for (std::uint32_t flags : {kWrite, kAppend, kCreat, kTrunc, kRead | kWrite | kCreat | kTrunc}) {
    // This path alone would give No such file, so Permission denied here shows that the flags are
    // checked first.
    EXPECT_EQ(code(f.open("/not/a/token", flags)), status::kPermissionDenied) << flags;
    EXPECT_EQ(code(f.open(T + "/cert.pub", flags)), status::kPermissionDenied) << flags;
  }
  EXPECT_TRUE(f.enroller.calls.empty()) << "write flags are refused before the path is looked at";
  EXPECT_EQ(code(f.open(T)), status::kNoSuchFile);
  EXPECT_EQ(code(f.open(T + "/missing")), status::kNoSuchFile);
  EXPECT_EQ(code(f.open("/x")), status::kNoSuchFile);
  // kExcl does not ask for writing, so it passes, and so do flags of 0 in the next check.
  EXPECT_EQ(std::get<reply::Handle>(f.open(T + "/cert.pub", kRead | kExcl)).handle, "h1");
  EXPECT_EQ(std::get<reply::Handle>(f.open(T + "/config", 0)).handle, "h2");
  EXPECT_EQ(std::get<reply::Attributes>(f.fstat("h1")).attrs, file_size(kCertSize));
  EXPECT_EQ(code(f.readdir("h1")), status::kNoSuchFile);
  EXPECT_EQ(code(f.fstat("h3")), status::kNoSuchFile);
  EXPECT_EQ(code(f.close("h3")), status::kOk) << "closing an unknown handle still succeeds";
}

// A file counts as fully read once a read reaches its end or is answered with Eof; the bytes
// before need not have been read. Offset 9 with length 1 ends at 10 of 10 and counts, while offset
// 0 with length 4 does not. A zero-length read inside the file gives empty data, but at or past
// the end it gives Eof. In the row with both values at their maximum, offset + length does not fit
// in 64 bits, and the answer must still be Eof.
TEST(EnrollSftp, ReadRangesAndWhenAFileCountsAsFullyRead) {
  struct Case {
    std::string content;
    std::uint64_t offset;
    std::uint32_t length;
    std::optional<std::string> data;  // nothing: status Eof
    bool fully_read;
  };
  const std::vector<Case> cases = {
      {"0123456789", 0, 10, "0123456789", true},
      {"0123456789", 0, 4, "0123", false},
      {"0123456789", 4, 100, "456789", true},
      {"0123456789", 3, 0, "", false},
      {"0123456789", 9, 1, "9", true},
      {"0123456789", 10, 5, std::nullopt, true},
      {"0123456789", 11, 0, std::nullopt, true},
      {"0123456789", ~std::uint64_t{0}, ~std::uint32_t{0}, std::nullopt, true},
      {"", 0, 0, std::nullopt, true},
      {"", 0, 32768, std::nullopt, true},
  };
  for (const auto& c : cases) {
    Fixture f;
    // With a single file in the enrollment, closing it completes the token, so the summary shows
    // directly whether the read counted.
    delivery::Enrollment one{"web", {{"cert.pub", c.content}}, "SUMMARY"};
    // Replaces the sample the fixture stored under T; emplace would leave that one in place.
    f.enroller.results.insert_or_assign(T, one);
    const std::string handle = std::get<reply::Handle>(f.open(T + "/cert.pub")).handle;
    const Reply r = f.read(handle, c.offset, c.length);
    if (c.data) {
      ASSERT_TRUE(std::holds_alternative<reply::Data>(r)) << c.offset << "+" << c.length;
      EXPECT_EQ(std::get<reply::Data>(r).data, *c.data);
    } else {
      EXPECT_EQ(code(r), status::kEof) << c.offset << "+" << c.length;
    }
    EXPECT_EQ(code(f.close(handle)), status::kOk);
    EXPECT_EQ(f.stderr_writes, c.fully_read ? std::vector<std::string>{"SUMMARY"} : std::vector<std::string>{})
        << c.content.size() << ": " << c.offset << "+" << c.length;
  }
}

TEST(EnrollSftp, SummaryOnceAllFilesOfATokenWereReadAndClosed) {
  Fixture f;
  f.download(T + "/cert.pub");
  f.download("./" + T + "/known_hosts");  // another spelling of the same token
  // config read only in part
  const std::string partial = std::get<reply::Handle>(f.open(T + "/config")).handle;
  // Three bytes do not reach the end, so closing this handle leaves config open in the account,
  // and the summary stays away although each file has now been closed once.
  ASSERT_TRUE(std::holds_alternative<reply::Data>(f.read(partial, 0, 3)));
  EXPECT_EQ(code(f.close(partial)), status::kOk);
  EXPECT_TRUE(f.stderr_writes.empty());
  // Read fully but not yet closed: still nothing.
  const std::string open_handle = std::get<reply::Handle>(f.open("/" + T + "/config")).handle;
  // 0xFFFFFFFF means the reply was not a Status, here the data of the whole file.
  EXPECT_EQ(code(f.read(open_handle, 0, 1 << 20)), 0xFFFFFFFFu);
  EXPECT_TRUE(f.stderr_writes.empty());
  EXPECT_EQ(code(f.close(open_handle)), status::kOk);
  EXPECT_EQ(f.stderr_writes, std::vector<std::string>{sample_enrollment().summary});
  // Everything again in the same session: no second summary.
  for (const auto& file : sample_enrollment().files) f.download(T + "/" + file.name);
  EXPECT_EQ(f.stderr_writes.size(), 1u);
}

TEST(EnrollSftp, AnnouncementRetriesWhenTheEnrollmentCannotBeFetchedAtClose) {
  Fixture f;
  f.download(T + "/cert.pub");
  f.download(T + "/known_hosts");
  const std::string handle = std::get<reply::Handle>(f.open(T + "/config")).handle;
  // Offset 1000 lies past the end, and the Eof answer marks config as fully read without fetching
  // any of its bytes.
  ASSERT_EQ(code(f.read(handle, 1000, 1)), status::kEof);
  // From here a fetch fails. The close below completes the token and needs the enrollment for its
  // summary, yet must itself still succeed.
  f.enroller.results.clear();
  f.log_lines.clear();
  EXPECT_EQ(code(f.close(handle)), status::kOk);
  EXPECT_TRUE(f.stderr_writes.empty());
  EXPECT_TRUE(f.log_lines.empty()) << "a failed fetch at close is dropped silently";
  f.enroller.results.emplace(T, sample_enrollment());
  // The three files stay marked as read after the failed announcement, so closing any file of the
  // token again is enough to retry it. Here that is cert.pub, which had been counted long before.
  f.download(T + "/cert.pub");
  EXPECT_EQ(f.stderr_writes.size(), 1u);
}

TEST(EnrollSftp, RefusedTokenIsPermissionDeniedWithOneWarnLinePerRequest) {
  Fixture f;
  // Has the shape of a token but is not in the enroller's results, so the refusal comes from the
  // fetch and not from the path check.
  const std::string refused = "quillstream" + std::string(30, 'z');
  const std::vector<Reply> replies = {f.realpath(refused), f.stat("/" + refused), f.lstat(refused + "/cert.pub"),
                                      f.opendir(refused), f.open(refused + "/config")};
  for (const auto& r : replies) EXPECT_EQ(code(r), status::kPermissionDenied);
  ASSERT_EQ(f.log_lines.size(), replies.size());
  for (const auto& line : f.log_lines) {
    EXPECT_TRUE(line.ends_with(
        "  WARN quillstream_relay::sftp: sftp enrollment failed: the machine refused the token: unknown\n"))
        << line;
  }
  // A path that is not a token at all: No such file and no log line.
  f.log_lines.clear();
  EXPECT_EQ(code(f.stat("/quillstreamShortAndUpper")), status::kNoSuchFile);
  EXPECT_EQ(code(f.open("/" + T + "x/y/z")), status::kNoSuchFile);
  EXPECT_TRUE(f.log_lines.empty());
}

// Files and directories count against the same bound and draw from the same numbers. The two opens
// refused at the bound take no number: once h2 is closed, the next handle is h4, not h2 or h6.
TEST(EnrollSftp, HandlesAreNumberedNeverReusedAndBounded) {
  Fixture f(3);
  EXPECT_EQ(std::get<reply::Handle>(f.open(T + "/cert.pub")).handle, "h1");
  EXPECT_EQ(std::get<reply::Handle>(f.opendir(T)).handle, "h2");
  EXPECT_EQ(std::get<reply::Handle>(f.open(T + "/config")).handle, "h3");
  EXPECT_EQ(code(f.open(T + "/config")), status::kFailure);
  EXPECT_EQ(code(f.opendir(T)), status::kFailure);
  EXPECT_EQ(code(f.close("h2")), status::kOk);
  EXPECT_EQ(std::get<reply::Handle>(f.opendir(T)).handle, "h4");
  EXPECT_EQ(code(f.open(T + "/config")), status::kFailure);
}

TEST(EnrollSftp, DefaultBoundIs256OpenHandles) {
  Fixture f;
  // The 256 handles stay open, so the open after the loop is the 257th.
  for (int i = 1; i <= 256; ++i) ASSERT_EQ(std::get<reply::Handle>(f.open(T + "/config")).handle, "h" + std::to_string(i));
  EXPECT_EQ(code(f.open(T + "/config")), status::kFailure);
}

// Through a whole session: the summary reaches standard error before the
// answer to the CLOSE that completed the token.
TEST(EnrollSftp, SummaryPrecedesTheCloseAnswerOnTheChannel) {
  FakeEnroller enroller;
  auto one = sample_enrollment();
  // Leaves one file, so a single CLOSE completes the token.
  one.files.resize(1);
  enroller.results.emplace(T, one);
  FakeChannel ch;
  EnrollSftpHandler handler(enroller.fetch(), [&ch](std::string b) { return ch.write_stderr(std::move(b)); });
  // The packets arrive in one piece, before any answer is seen. READ and CLOSE can name h1 only
  // because the first handle of a session is predictable.
  ch.inbound = {data(Wire(type::kInit).u32(3).packet() + Wire(type::kOpen).u32(1).str(T + "/cert.pub").u32(1).u32(0).packet() +
                     Wire(type::kRead).u32(2).str("h1").u64(0).u32(4096).packet() +
                     Wire(type::kClose).u32(3).str("h1").packet()),
                eof()};
  run(serve_sftp_session(ch, handler));
  // Version, handle, data, summary and close status, then exit status, eof and close make eight
  // entries; the summary is at index 3.
  ASSERT_EQ(ch.sent.size(), 8u);
  EXPECT_EQ(ch.sent[3], "err:" + one.summary);
  EXPECT_EQ(ch.sent[4], "out:" + encode_status(3, status::kOk));
  EXPECT_EQ(ch.tail(3), (std::vector<std::string>{"exit:0", "eof", "close"}));
}

}  // namespace
}  // namespace qs::sftp
