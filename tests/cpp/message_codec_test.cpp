/*
 * Tests MessageCodec, whose decode consumes complete backend messages from a buffer. It returns
 * either one asynchronous message (a notice, a ParameterStatus or a notification) or a batch of
 * ordinary messages that ends before the next asynchronous one or at ReadyForQuery. Batches carry
 * flags for request completion, copy mode, stale statements, commit and rollback. The helpers
 * build wire frames by hand and flatten each decode into a short string such as "batch:DCZ+".
 * Encode is checked for raw frames and CopyData frames.
 */
#include "wire/protocol/message_codec.hpp"

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

namespace zun::wire {
namespace {

// Casting to unsigned first keeps the right shifts well defined for negatives, so be32(-1) gives
// four 0xFF bytes. be32(5) gives 00 00 00 05.
std::string be32(std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    return {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8), static_cast<char>(u)};
}

// The length counts its own four bytes and the body but not the tag, so msg('Z', "I") is 'Z', 00
// 00 00 05, 'I'.
std::string msg(char tag, std::string_view body) {
    return std::string(1, tag) + be32(static_cast<std::int32_t>(body.size() + 4)) + std::string(body);
}

// One field named "id": a field count of 1, the zero-terminated name, then 18 zero bytes for the
// field's fixed attributes.
const std::string kRowDescription = msg('T', std::string("\0\1id\0", 5) + std::string(18, '\0'));
// One column of length 1 holding "7".
const std::string kDataRow = msg('D', std::string("\0\1", 2) + be32(1) + "7");
// Severity, code and message fields, each zero-terminated, then a final zero that closes the list.
const std::string kNotice = msg('N', std::string("SWARNING\0C01000\0Mhm\0\0", 22));
const std::string kCommandComplete = msg('C', std::string("SELECT 2\0", 9));
// Status 'I' means idle; a ReadyForQuery ends a batch and marks its request complete.
const std::string kReadyIdle = msg('Z', "I");
const std::string kParameterStatus = msg('S', std::string("TimeZone\0UTC\0", 13));

// Maps the decoded variant back to its wire tag. Alternatives not listed give '?', so an
// unexpected type shows up in the comparison.
char tag_of(const backend::Message& m) {
    return std::visit(
        [](const auto& v) -> char {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, backend::RowDescription>) return 'T';
            else if constexpr (std::is_same_v<T, backend::DataRow>) return 'D';
            else if constexpr (std::is_same_v<T, backend::CommandComplete>) return 'C';
            else if constexpr (std::is_same_v<T, backend::ReadyForQuery>) return 'Z';
            else if constexpr (std::is_same_v<T, backend::NoticeResponse>) return 'N';
            else if constexpr (std::is_same_v<T, backend::ParameterStatus>) return 'S';
            else if constexpr (std::is_same_v<T, backend::NotificationResponse>) return 'A';
            else if constexpr (std::is_same_v<T, backend::BindComplete>) return '2';
            else return '?';
        },
        m);
}

// Drains the batch by value, since next() advances it. An error ends the string with "!" and its
// message; an empty optional is the normal end.
std::string tags_of(BackendMessages batch) {
    std::string tags;
    for (;;) {
        auto next = batch.next();
        if (!next) return tags + "!" + next.error().message();
        if (!*next) return tags;
        tags += tag_of(**next);
    }
}

// Sized up front to exactly the bytes it receives.
BytesMut buffer_of(std::string_view bytes) {
    BytesMut buf(bytes.size());
    buf.put_bytes(bytes);
    return buf;
}

// One decode step, flattened for comparison: "" for nothing, "!text" for an
// error, "async:X" or "batch:TAGS" with "+" when the request is complete.
std::string step(BytesMut& buf) {
    // An empty optional means no complete message is in the buffer yet; the buffer is then left as
    // it was.
    auto decoded = MessageCodec::decode(buf);
    if (!decoded) return "!" + decoded.error().message();
    if (!*decoded) return "";
    if (auto* async = (*decoded)->as_async()) return std::string("async:") + tag_of(async->message);
    auto* normal = (*decoded)->as_normal();
    return "batch:" + tags_of(normal->messages) + (normal->request_complete ? "+" : "");
}

// Each case repeats decode once per expected step, ending with "" once nothing more can be
// decoded. left_over is the unconsumed byte count. A failed decode consumes nothing, even when
// complete messages precede the bad header. A length below 4, or above the type's limit (1 GiB for
// 'D', 64 KiB for 'Z'), fails on the header alone. A ParameterStatus missing its last terminator
// is consumed in full but fails on its body.
TEST(MessageCodecDecode, BatchingRule) {
    const struct {
        std::string name;
        std::string bytes;
        std::vector<std::string> steps;  // decode results in order, until nothing is left
        std::size_t left_over;           // bytes still in the buffer at the end
    } cases[] = {
        {"a notice splits an answer into two batches around it",
         kRowDescription + kDataRow + kNotice + kDataRow + kCommandComplete + kReadyIdle,
         {"batch:TD", "async:N", "batch:DCZ+", ""},
         0},
        {"a batch ends at ReadyForQuery; the next answer's start waits",
         kCommandComplete + kReadyIdle + kRowDescription.substr(0, 7),
         {"batch:CZ+", ""},
         7},
        {"ParameterStatus at the front comes alone", kParameterStatus + kDataRow, {"async:S", "batch:D", ""}, 0},
        {"ParameterStatus in the middle ends the batch before it",
         kDataRow + kParameterStatus + kCommandComplete,
         {"batch:D", "async:S", "batch:C", ""},
         0},
        {"a notification is asynchronous too",
         msg('A', be32(42) + std::string("chan\0payload\0", 13)) + kReadyIdle,
         {"async:A", "batch:Z+", ""},
         0},
        {"fewer than five bytes: nothing", kDataRow.substr(0, 4), {""}, 4},
        {"an incomplete message after complete ones is left behind",
         kDataRow + kDataRow.substr(0, kDataRow.size() - 1),
         {"batch:D", ""},
         kDataRow.size() - 1},
        {"an asynchronous message that is still incomplete is waited for",
         kNotice.substr(0, 10), {""}, 10},
        {"length 3 at the front fails", std::string("D").append(be32(3)).append("xyz"), {"!invalid message length: header length < 4"}, 8},
        {"length 3 behind complete messages fails the whole decode",
         kRowDescription + kDataRow + "C" + be32(3),
         {"!invalid message length: header length < 4"},
         kRowDescription.size() + kDataRow.size() + 5},
        {"a negative length fails", std::string("Z").append(be32(-1)), {"!invalid message length: header length < 4"}, 5},
        // Claims beyond what a message of that type may hold fail on the
        // header alone, whatever follows.
        {"a row may claim 1 GiB", std::string("D").append(be32(1 << 30)), {""}, 5},
        {"a row claiming more than 1 GiB fails", std::string("D").append(be32((1 << 30) + 1)),
         {"!invalid message length: 1073741825 bytes claimed by a 'D' message"}, 5},
        {"an error text may be long", std::string("E").append(be32(1 << 20)), {""}, 5},
        {"a ReadyForQuery claiming 64 KiB and a byte fails", std::string("Z").append(be32(65537)),
         {"!invalid message length: 65537 bytes claimed by a 'Z' message"}, 5},
        {"an authentication message claiming 400 MiB fails", std::string("R").append(be32(400 << 20)),
         {"!invalid message length: 419430400 bytes claimed by a 'R' message"}, 5},
        {"an unknown type claiming much fails", std::string("\x01").append(be32(1 << 20)),
         {"!invalid message length: 1048576 bytes claimed by a message of type 0x01"}, 5},
        {"a ParameterStatus body the decoder rejects fails the decode",
         msg('S', std::string("TimeZone\0UTC", 12)),
         {"!unexpected EOF"},
         0},
    };
    // The bytes left over are checked after all steps, which catches a decode that consumed more
    // or less than it returned.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BytesMut buf = buffer_of(c.bytes);
        for (const auto& expected : c.steps) EXPECT_EQ(step(buf), expected);
        EXPECT_EQ(buf.size(), c.left_over);
    }
}

// The first decode takes the ReadyForQuery and leaves the six bytes of the DataRow: its 5-byte
// header and one body byte. Appending the rest lets the next decode join the DataRow and the new
// ReadyForQuery into one complete batch.
TEST(MessageCodecDecode, RestOfAMessageCompletesTheNextDecode) {
    BytesMut buf = buffer_of(kReadyIdle + kDataRow.substr(0, 6));
    EXPECT_EQ(step(buf), "batch:Z+");
    EXPECT_EQ(step(buf), "");
    buf.put_bytes(kDataRow.substr(6) + kReadyIdle);
    EXPECT_EQ(step(buf), "batch:DZ+");
    EXPECT_TRUE(buf.empty());
}

// CopyInResponse and CopyBothResponse mark the batch, even after other messages; CopyOutResponse
// does not. copy_in's body is an overall format, a column count of 1 and one column format.
TEST(MessageCodecDecode, MarksBatchesThatEnterCopyMode) {
    const std::string copy_in = msg('G', std::string("\0\0\1\0\0", 5));
    const std::string copy_both = msg('W', std::string("\0\0\0", 3));
    const std::string copy_out = msg('H', std::string("\0\0\0", 3));
    const struct {
        const char* name;
        std::string bytes;
        bool enters;
    } cases[] = {
        {"rows", kRowDescription + kDataRow + kCommandComplete + kReadyIdle, false},
        {"CopyInResponse", copy_in, true},
        {"CopyInResponse after rows", kCommandComplete + copy_in, true},
        {"CopyBothResponse", copy_both, true},
        {"CopyOutResponse", copy_out + kCommandComplete + kReadyIdle, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BytesMut buf = buffer_of(c.bytes);
        auto decoded = MessageCodec::decode(buf);
        ASSERT_TRUE(decoded.has_value() && decoded->has_value());
        auto* normal = (*decoded)->as_normal();
        ASSERT_NE(normal, nullptr);
        EXPECT_EQ(normal->enters_copy_mode, c.enters);
    }
}

// The flags come from the first word of each CommandComplete tag. CREATE, ALTER, DROP, DISCARD and
// DEALLOCATE make prepared statements stale; ROLLBACK and COMMIT set their own flags. COMMENT,
// GRANT, TRUNCATE and PREPARE TRANSACTION set none. "CREATEX" and "COMMITTED" show that the word
// must match whole.
TEST(MessageCodecDecode, MarksBatchesCompletingCommandsThatMakeStatementsStale) {
    const auto complete = [](std::string_view tag) { return msg('C', std::string(tag) + '\0'); };
    const struct {
        std::string_view tag;
        bool stale;
        bool rolls_back;
        bool commits;
    } cases[] = {
        {"ALTER TABLE", true, false, false},
        {"CREATE VIEW", true, false, false},
        {"DROP TABLE", true, false, false},
        {"DISCARD ALL", true, false, false},
        {"DISCARD PLANS", true, false, false},
        {"DEALLOCATE", true, false, false},
        {"DEALLOCATE ALL", true, false, false},
        {"ROLLBACK", false, true, false},
        {"COMMIT", false, false, true},
        {"SELECT 1", false, false, false},
        {"DELETE 3", false, false, false},
        {"COMMENT", false, false, false},
        {"GRANT", false, false, false},
        {"TRUNCATE TABLE", false, false, false},
        {"PREPARE TRANSACTION", false, false, false},
        {"CREATEX", false, false, false},   // a whole first word only
        {"COMMITTED", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tag));
        // Behind other messages of the batch, as the end of a simple query.
        BytesMut buf = buffer_of(kCommandComplete + complete(c.tag) + kReadyIdle);
        auto decoded = MessageCodec::decode(buf);
        ASSERT_TRUE(decoded.has_value() && decoded->has_value());
        auto* normal = (*decoded)->as_normal();
        ASSERT_NE(normal, nullptr);
        // The tag sits between two other messages, so the flags must reflect any CommandComplete
        // in the batch, not just the first or last.
        EXPECT_EQ(normal->makes_statements_stale, c.stale);
        EXPECT_EQ(normal->rolls_back, c.rolls_back);
        EXPECT_EQ(normal->commits, c.commits);
    }
}

// The batch's bytes begin at the buffer's original front pointer, so decode split them off rather
// than copying. They cover both rows and the ReadyForQuery.
TEST(MessageCodecDecode, BatchesAreSplitOffWithoutCopying) {
    BytesMut buf = buffer_of(kDataRow + kDataRow + kReadyIdle);
    const char* front = buf.data();
    auto decoded = MessageCodec::decode(buf);
    ASSERT_TRUE(decoded.has_value() && decoded->has_value());
    auto* normal = (*decoded)->as_normal();
    ASSERT_NE(normal, nullptr);
    EXPECT_TRUE(normal->request_complete);
    EXPECT_EQ(normal->messages.bytes().data(), front);
    EXPECT_EQ(normal->messages.bytes().size(), 2 * kDataRow.size() + kReadyIdle.size());
    // The status byte of the closing ReadyForQuery is the batch's last byte.
    EXPECT_EQ(normal->messages.bytes().view().back(), 'I');
}

// Encode appends after whatever the buffer already holds, here "prefix". Two copy buffers become
// one 'd' frame in their given order. Empty copy data is still a five-byte frame: 'd' with length
// 4.
TEST(MessageCodecEncode, RawAndCopyData) {
    const struct {
        std::string name;
        FrontendMessage message;
        std::string bytes;
    } cases[] = {
        {"raw bytes go out unchanged", FrontendMessage::raw(Bytes::copy_from(msg('S', ""))), msg('S', "")},
        {"copy data of one buffer", FrontendMessage::copy_data(Bytes::copy_from("a\tb\n")), msg('d', "a\tb\n")},
        {"copy data of two buffers, the first first",
         FrontendMessage::copy_data(Bytes::copy_from("12\n"), Bytes::copy_from("34\n")), msg('d', "12\n34\n")},
        {"empty copy data", FrontendMessage::copy_data(Bytes()), msg('d', "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BytesMut out;
        out.put_bytes("prefix");
        MessageCodec::encode(c.message, out);
        EXPECT_EQ(out.view(), "prefix" + c.bytes);
    }
}

}  // namespace
}  // namespace zun::wire
