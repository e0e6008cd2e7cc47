/*
 * Pins the enrollment messages at the byte level, in both directions. Requests are built, framed
 * and compared with segments written out word by word. Replies go the other way: machine_message,
 * text_reply and cert_reply lay out a segment, and `handle` passes it through take_frame and
 * handle_machine_reply, which skip it, turn it into an error or yield a certificate reply. The
 * last tests feed take_frame split, joined, oversized and malformed input and check what stays in
 * the buffer.
 */
#include "enroll/protocol.hpp"

#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include <string>

#include "raw_message.hpp"

namespace qs::enroll {
namespace {

using namespace testing;

std::vector<std::uint8_t> encoded_hello(const std::string& secret, const std::string& label) {
  // The expected frame has a one-segment table, so the request must fit the first segment; a spill
  // into a second one would change the bytes.
  capnp::MallocMessageBuilder b(kRequestFirstSegmentWords);
  build_hello_request(b.initRoot<schema::ClientMessage>(),
                      {reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()}, label);
  auto f = encode_frame(b);
  EXPECT_TRUE(f.ok());
  return f.ok() ? f.value() : std::vector<std::uint8_t>{};
}

TEST(Requests, HelloRequestBytes) {
  // Offsets count from the word after the pointer. The root is word 0, its data words 1-2 and its
  // pointers words 3-5. The credential pointer in word 3 has offset 2 and leads to 3 + 1 + 2 = 6;
  // the client info pointer in word 4 has offset 4 and leads to 9.
  Words seg = {
      struct_ptr(0, 2, 3),
      kHelloVersion,             // version at bytes 0-1, tag 0 at bytes 2-3
      0,
      struct_ptr(2, 1, 1),       // pointer 0: credential (word 6)
      struct_ptr(4, 0, 2),       // pointer 1: client info (word 9)
      0,                         // pointer 2: null
      kCredentialKind,           // credential data
      byte_list_ptr(0, 6),       // credential secret (word 8)
  };
  append(seg, blob_words("s3cret", false));
  // Text counts its closing zero byte and Data does not: the 23 characters of the software name
  // are listed as 24, the 6-byte secret as 6.
  seg.push_back(byte_list_ptr(1, 24));  // software (word 11)
  seg.push_back(byte_list_ptr(3, 25));  // description (word 14)
  append(seg, blob_words("quillstream-relay 0.0.1", true));
  append(seg, blob_words("relay enrollment for ssh", true));
  EXPECT_EQ(encoded_hello("s3cret", "ssh"), frame_of(seg));
}

TEST(Requests, SignRequestBytes) {
  capnp::MallocMessageBuilder b(kRequestFirstSegmentWords);
  build_sign_request(b.initRoot<schema::ClientMessage>(), AccessMode::ReadOnly, "ssh-ed25519 AAAA", "ssh",
                     "qs@relay.example:2222");
  auto f = encode_frame(b);
  ASSERT_TRUE(f.ok());
  // The first data word holds the mode in bytes 0-1, the tag in bytes 2-3 and the days in bytes
  // 4-7. The 365 is not an argument of the call: build_sign_request sets it itself.
  Words seg = {
      struct_ptr(0, 2, 3),
      1 | (std::uint64_t{9} << 16) | (std::uint64_t{365} << 32),  // mode, tag 9, days
      0,
      byte_list_ptr(2, 17),  // public key (word 6)
      byte_list_ptr(4, 4),   // label (word 9)
      byte_list_ptr(4, 22),  // principal (word 10)
  };
  append(seg, blob_words("ssh-ed25519 AAAA", true));
  append(seg, blob_words("ssh", true));
  append(seg, blob_words("qs@relay.example:2222", true));
  EXPECT_EQ(f.value(), frame_of(seg));
}

TEST(Requests, EmptySecretStillCarriesTheCredential) {
  auto frame = encoded_hello("", "web@10.0.0.1 AbCdEfGh");
  // Dropping the length prefix leaves the segment table in front, as the reader expects. Erasing
  // moves the rest to the start of the vector's storage, which keeps it aligned for the cast to
  // words; a pointer to byte 4 would not be.
  frame.erase(frame.begin(), frame.begin() + 4);
  kj::ArrayPtr<const capnp::word> words(reinterpret_cast<const capnp::word*>(frame.data()), frame.size() / 8);
  capnp::FlatArrayMessageReader r(words);
  auto hello = r.getRoot<schema::ClientMessage>().getHello();
  // Tells a present struct from a null pointer, which the getters would read as defaults without
  // complaint.
  ASSERT_TRUE(hello.hasCredential());
  EXPECT_EQ(hello.getCredential().getKind(), 2);
  EXPECT_EQ(hello.getCredential().getSecret().size(), 0u);
  EXPECT_EQ(std::string(hello.getClient().getDescription().cStr()), "relay enrollment for web@10.0.0.1 AbCdEfGh");
}

TEST(Requests, TooLargeToFrame) {
  // Walk a label across the limit: every size either frames within it or
  // fails with the length it would have had.
  auto size_with = [](std::size_t len) {
    capnp::MallocMessageBuilder b(kRequestFirstSegmentWords);
    build_sign_request(b.initRoot<schema::ClientMessage>(), AccessMode::ReadWrite, "k", std::string(len, 'x'), "p");
    return capnp::computeSerializedSizeInWords(b) * 8;
  };
  // A label of limit - 200 bytes is measured, the gap left to the limit is added and 16 bytes are
  // taken off again. Text is padded to whole words, so the size moves in steps of 8: the 32
  // lengths tried give limit - 16, limit - 8, the limit itself and limit + 8, eight lengths each.
  const std::size_t first = kMaxFrameBytes - 200 + (kMaxFrameBytes - size_with(kMaxFrameBytes - 200)) - 16;
  bool saw_exact_limit = false, saw_too_large = false;
  for (std::size_t len = first; len < first + 32; ++len) {
    capnp::MallocMessageBuilder b(kRequestFirstSegmentWords);
    build_sign_request(b.initRoot<schema::ClientMessage>(), AccessMode::ReadWrite, "k", std::string(len, 'x'), "p");
    const auto n = capnp::computeSerializedSizeInWords(b) * 8;
    auto f = encode_frame(b);
    if (n <= kMaxFrameBytes) {
      ASSERT_TRUE(f.ok()) << len;
      // The limit covers the body alone; the 4-byte length prefix comes on top.
      EXPECT_EQ(f->size(), n + 4);
      saw_exact_limit |= n == kMaxFrameBytes;
    } else {
      ASSERT_FALSE(f.ok()) << len;
      EXPECT_EQ(f.error().kind, FrameError::Kind::TooLarge);
      EXPECT_EQ(f.error().length, n);
      EXPECT_EQ(fmt_frame_error(f.error()),
                "frame of " + std::to_string(n) + " bytes exceeds the 1048576 byte limit");
      saw_too_large = true;
    }
  }
  EXPECT_TRUE(saw_exact_limit);
  EXPECT_TRUE(saw_too_large);
}

// A MachineMessage frame: tag at bytes 12-13, `member` words at pointer 0.
Words machine_message(std::uint16_t tag, const Words& member, std::uint64_t member_ptr) {
  // The root is word 0, its data words 1-2 and its pointer word 3, so the member starts right
  // behind the pointer and a member pointer with offset 0 reaches it. Shifting by 32 in the second
  // data word puts the tag at byte 8 + 4 = 12. An empty member leaves the pointer null.
  Words seg = {struct_ptr(0, 2, 1), 0, std::uint64_t{tag} << 32, member.empty() ? 0 : member_ptr};
  append(seg, member);
  return seg;
}

Words text_reply(std::uint16_t tag, const std::string& text) {
  return machine_message(tag, blob_words(text, true), byte_list_ptr(0, static_cast<std::uint32_t>(text.size() + 1)));
}

std::optional<Result<SshCertReply>> handle(const Words& seg) {
  // An empty optional from here means the reply is skipped. `taken` owns the frame, so it has to
  // live until the reader has been used.
  auto buffer = frame_of(seg);
  auto taken = take_frame(buffer);
  auto* frame = std::get_if<std::unique_ptr<ReceivedFrame>>(&taken);
  EXPECT_NE(frame, nullptr);
  EXPECT_TRUE(buffer.empty());
  return handle_machine_reply((*frame)->reader());
}

TEST(Replies, NamesOfEveryVariant) {
  // The position in the list is the union tag, so the order matters; the schema layout test ties
  // the same names to the same numbers.
  const char* names[] = {"helloOk", "rejected", "sessions", "sessionEvent", "sessionCreated", "error",
                         "ticket", "controlModeOk", "sshCert", "sshEnrollCommand", "passkeyCert", "pong",
                         "attachInlineOk", "approvalRequested", "approvalResolved", "approvals", "joinGranted",
                         "githubLoginRequested", "githubLoginResolved", "upgradeStarting", "pipeOpened",
                         "pipeData", "pipeClosed"};
  for (unsigned i = 0; i < 23; ++i) EXPECT_EQ(machine_reply_name(i), names[i]);
}

TEST(Replies, WhatEachVariantDoes) {
  struct Case {
    const char* what;
    Words seg;
    std::optional<std::string> error;  // nullopt: skipped
  };
  // In the one-word case the data section ends before the word that holds the tag. Cap'n Proto
  // reads fields beyond a short section as zero, so this is tag 0, helloOk, whatever bits the
  // present word has.
  std::vector<Case> cases = {
      {"helloOk", machine_message(0, {}, 0), std::nullopt},
      {"sessions", machine_message(2, {0}, struct_ptr(0, 1, 0)), std::nullopt},
      {"sessionEvent", machine_message(3, {}, 0), std::nullopt},
      {"one-word data section", {struct_ptr(0, 1, 1), 0xffffffffffffffff, 0}, std::nullopt},
      {"rejected", text_reply(1, "token already used"), "the machine refused the token: token already used"},
      {"error", text_reply(5, "no such principal"), "the machine refused to sign the key: no such principal"},
      {"rejected, empty", machine_message(1, {}, 0), "the machine refused the token: "},
      {"tag 23", machine_message(23, {}, 0), "Enum value or union discriminant 23 was not present in the schema."},
      {"tag 65535", machine_message(65535, {}, 0),
       "Enum value or union discriminant 65535 was not present in the schema."},
  };
  for (unsigned tag = 4; tag < 23; ++tag) {
    // Tag 5 has its own case above and tag 8 is the certificate reply, tested below.
    if (tag == 5 || tag == 8) continue;
    // A damaged member changes nothing: the pointer is a struct pointer far out of bounds.
    cases.push_back({"unexpected", machine_message(static_cast<std::uint16_t>(tag), {0}, struct_ptr(1000, 1, 0)),
                     "unexpected reply from the machine: " + std::string(machine_reply_name(tag))});
  }
  for (const auto& c : cases) {
    auto r = handle(c.seg);
    if (!c.error) {
      EXPECT_FALSE(r.has_value()) << c.what;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.what;
    ASSERT_FALSE(r->ok()) << c.what;
    EXPECT_EQ(r->error().one_line(), *c.error) << c.what;
  }
}

TEST(Replies, BrokenTextsAndPointersAreCapnpErrors) {
  // The frames are well formed and the damage lies in the message. In the first text 0xC3 needs a
  // continuation byte, and 0x28 is not one.
  const Words cases[] = {
      text_reply(1, "bad \xc3\x28 text"),
      machine_message(1, {0}, struct_ptr(0, 1, 0)),         // struct where Text belongs
      machine_message(5, {0}, byte_list_ptr(1000, 8)),      // out of bounds
      {struct_ptr(1000, 2, 1)},                             // root out of bounds
  };
  for (const auto& seg : cases) {
    auto r = handle(seg);
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->ok());
    EXPECT_FALSE(r->error().text().empty());
    EXPECT_NE(r->error().text().rfind("capnp: ", 0), 0u);  // not a framing error
  }
}

// An sshCert reply whose member has `data` words and six texts.
Words cert_reply(const Words& data, const std::vector<std::string>& texts) {
  Words member = {};
  append(member, data);
  Words blobs;
  const std::size_t n = texts.size();
  for (std::size_t i = 0; i < n; ++i) {
    // pointer i sits at member[data.size() + i]; blobs follow all pointers.
    const std::size_t ptr_end = data.size() + i + 1;
    // With 3 data words and 6 texts, pointer 0 is member[3] and ends at 4, while the first blob
    // starts at 9, so its offset is 5. If that blob is one word long, pointer 1 ends at 5 and its
    // blob starts at 10, again an offset of 5.
    const std::size_t target = data.size() + n + blobs.size();
    member.push_back(byte_list_ptr(static_cast<std::int32_t>(target - ptr_end),
                                   static_cast<std::uint32_t>(texts[i].size() + 1)));
    append(blobs, blob_words(texts[i], true));
  }
  append(member, blobs);
  return machine_message(8, member, struct_ptr(0, static_cast<std::uint16_t>(data.size()),
                                               static_cast<std::uint16_t>(n)));
}

TEST(Replies, SshCertReplyFieldsAndDefaults) {
  const std::vector<std::string> texts = {"x", "web-01.lan", "ED25519 key SHA256:abc", "ssh-ed25519-cert-v01@openssh.com AAAA",
                                          "web-01 ssh-ed25519 BBBB", "Host web.quillstream\n"};
  // The 7 and texts[0] fill reserved slots and do not show up in the reply. The 0xffff beside the
  // mode shows that only 16 bits are read for it.
  auto full = handle(cert_reply({7, 1 | (std::uint64_t{0xffff} << 16), 1'767'225'600}, texts));
  ASSERT_TRUE(full && full->ok());
  SshCertReply want{texts[1], texts[2], texts[3], texts[4], texts[5], AccessMode::ReadOnly, 1'767'225'600};
  EXPECT_EQ(full->value(), want);

  // Shorter data sections are accepted: missing words read as zero, which is ReadWrite for the
  // mode and 0 for valid_until.
  struct Case {
    const char* what;
    Words data;
    AccessMode mode;
    std::uint64_t valid_until;
  } cases[] = {
      {"two data words", {7, 1}, AccessMode::ReadOnly, 0},
      {"one data word", {7}, AccessMode::ReadWrite, 0},
      {"no data", {}, AccessMode::ReadWrite, 0},
  };
  for (const auto& c : cases) {
    auto r = handle(cert_reply(c.data, texts));
    ASSERT_TRUE(r && r->ok()) << c.what;
    EXPECT_EQ(r->value().access_mode, c.mode) << c.what;
    EXPECT_EQ(r->value().valid_until, c.valid_until) << c.what;
    EXPECT_EQ(r->value().ssh_config, texts[5]) << c.what;
  }

  auto empty = handle(machine_message(8, {}, 0));
  ASSERT_TRUE(empty && empty->ok());
  EXPECT_EQ(empty->value(), SshCertReply{});

  auto bad_mode = handle(cert_reply({0, 2, 0}, texts));
  ASSERT_TRUE(bad_mode && !bad_mode->ok());
  EXPECT_EQ(bad_mode->error().text(), "Enum value or union discriminant 2 was not present in the schema.");

  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Invalid UTF-8 in one text is enough to fail the reply, even at index 0, which the reply does
    // not carry.
    auto broken = texts;
    broken[i] = "\xff";
    auto r = handle(cert_reply({0, 0, 0}, broken));
    ASSERT_TRUE(r && !r->ok()) << i;
  }
}

TEST(TakeFrame, SplitJoinedAndOversized) {
  const auto a = frame_of(text_reply(1, "first"));
  const auto b = frame_of(machine_message(0, {}, 0));
  std::vector<std::uint8_t> joined = a;
  joined.insert(joined.end(), b.begin(), b.end());

  // Fed one byte at a time, each frame comes out exactly when complete.
  std::vector<std::uint8_t> buffer;
  std::vector<std::size_t> taken_at;
  for (std::size_t i = 0; i < joined.size(); ++i) {
    buffer.push_back(joined[i]);
    auto t = take_frame(buffer);
    if (std::holds_alternative<std::unique_ptr<ReceivedFrame>>(t)) taken_at.push_back(i + 1);
    else ASSERT_TRUE(std::holds_alternative<NeedMoreBytes>(t));
  }
  // The first frame takes 4 + 8 + 5 * 8 = 52 bytes and the second 4 + 8 + 4 * 8 = 44, so frames
  // may come out only after bytes 52 and 96.
  EXPECT_EQ(taken_at, (std::vector<std::size_t>{a.size(), joined.size()}));
  EXPECT_TRUE(buffer.empty());

  // Both in one chunk, in order; the rest stays buffered.
  buffer = joined;
  buffer.push_back(0x01);
  auto first = take_frame(buffer);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<ReceivedFrame>>(first));
  auto r1 = handle_machine_reply(std::get<1>(first)->reader());
  ASSERT_TRUE(r1 && !r1->ok());
  EXPECT_EQ(r1->error().text(), "the machine refused the token: first");
  auto second = take_frame(buffer);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<ReceivedFrame>>(second));
  EXPECT_FALSE(handle_machine_reply(std::get<1>(second)->reader()).has_value());
  EXPECT_EQ(buffer, std::vector<std::uint8_t>{0x01});
  EXPECT_TRUE(std::holds_alternative<NeedMoreBytes>(take_frame(buffer)));

  // 1,048,577 fails on the 4 length bytes alone.
  buffer = {0x01, 0x00, 0x10, 0x00};
  auto over = take_frame(buffer);
  ASSERT_TRUE(std::holds_alternative<FrameError>(over));
  EXPECT_EQ(std::get<FrameError>(over).length, 1'048'577u);
  EXPECT_EQ(fmt_frame_error(std::get<FrameError>(over)), "frame of 1048577 bytes exceeds the 1048576 byte limit");
  buffer = {0xff, 0xff, 0xff, 0xff};
  EXPECT_TRUE(std::holds_alternative<FrameError>(take_frame(buffer)));

  // Exactly 1,048,576 is waited for and read.
  Words big = machine_message(0, {}, 0);
  // The segment table takes 8 bytes of the body, which leaves 131,072 - 1 words for the segment.
  // No pointer leads to the added zero words.
  big.resize(kMaxFrameBytes / 8 - 1, 0);
  auto limit = frame_of(big);
  ASSERT_EQ(limit.size(), 4 + kMaxFrameBytes);
  buffer.assign(limit.begin(), limit.end() - 1);
  EXPECT_TRUE(std::holds_alternative<NeedMoreBytes>(take_frame(buffer)));
  buffer.push_back(limit.back());
  auto at_limit = take_frame(buffer);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<ReceivedFrame>>(at_limit));
  EXPECT_FALSE(handle_machine_reply(std::get<1>(at_limit)->reader()).has_value());
}

TEST(TakeFrame, UndecodableBodies) {
  auto with_body = [](std::vector<std::uint32_t> u32s) {
    // The length prefix is correct in each case, so the error comes from the body. A body starts
    // with the segment count minus one, then a size in words per segment: {0, 4, 0, 0} promises 4
    // words and has 1, {3, 1} promises four sizes and has one.
    std::vector<std::uint8_t> f(4 + u32s.size() * 4);
    const std::uint32_t n = static_cast<std::uint32_t>(u32s.size() * 4);
    std::memcpy(f.data(), &n, 4);
    if (n) std::memcpy(f.data() + 4, u32s.data(), n);
    return f;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> frame;
  } cases[] = {
      {"empty body", with_body({})},
      {"half a word", with_body({0})},
      {"512 segments", with_body({511, 1})},
      {"segments over the word limit", with_body({1, 4'194'304, 1, 0})},
      {"body shorter than its table", with_body({0, 4, 0, 0})},
      {"table cut short", with_body({3, 1})},
  };
  for (auto& c : cases) {
    auto buffer = c.frame;
    auto t = take_frame(buffer);
    ASSERT_TRUE(std::holds_alternative<FrameError>(t)) << c.what;
    const auto& e = std::get<FrameError>(t);
    EXPECT_EQ(e.kind, FrameError::Kind::Decode) << c.what;
    EXPECT_EQ(fmt_frame_error(e).rfind("capnp: ", 0), 0u) << c.what;
    EXPECT_GT(fmt_frame_error(e).size(), 7u) << c.what;
    EXPECT_TRUE(buffer.empty()) << c.what;  // the frame's bytes are gone either way
  }
  // Bytes after the declared segments are ignored (here: half a word).
  Words seg = machine_message(0, {}, 0);
  auto f = frame_of(seg);
  f.insert(f.end(), {1, 2, 3, 4});
  // The prefix is raised from 40 to 44 so that the 4 extra bytes belong to this frame instead of
  // starting the next.
  std::uint32_t n = static_cast<std::uint32_t>(f.size() - 4);
  std::memcpy(f.data(), &n, 4);
  auto t = take_frame(f);
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<ReceivedFrame>>(t));
}

}  // namespace
}  // namespace qs::enroll
