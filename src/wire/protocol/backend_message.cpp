/*
 * Decodes backend messages from a batch of whole messages. BackendMessages::next splits off one
 * frame by its tag byte and length word, then parse_message dispatches on the tag and checks fixed
 * layouts fully with a bounds-checked Reader. Bodies whose size depends on the data (DataRow,
 * RowDescription, ParameterDescription, the SASL mechanism list) keep only a count and a slice.
 * Their iterators check each item, and that no bytes are left over, only as next() is walked. Each
 * failure is an IoError: one of the three helper errors below, or a specific invalid-input or
 * invalid-data text.
 */
#include "wire/protocol/backend_message.hpp"

#include "common/big_endian.hpp"
#include "common/utf8.hpp"

#include <fmt/format.h>

#include <limits>

namespace zun::wire {

namespace {

// Used when the body ends inside a fixed-size item: an integer, the MD5 salt, or the copy format
// codes.
IoError fill_error() { return IoError::unexpected_eof("failed to fill whole buffer"); }
// Used when a text has no closing NUL, a DataRow field is longer than what is left, or a frame
// does not fit in the batch.
IoError eof_error() { return IoError::unexpected_eof("unexpected EOF"); }
// Used when a body whose layout is fixed has bytes after its last item.
IoError undrained_error() { return IoError::invalid_input("invalid message length: expected buffer to be empty"); }


// A cursor over a message body. Every read reports whether the bytes were
// there; the caller picks the error.
class Reader {
public:
    // The starting position lets an iterator resume where its previous next() stopped.
    explicit Reader(std::string_view buf, std::size_t pos = 0) noexcept : buf_(buf), pos_(pos) {}

    std::size_t pos() const noexcept { return pos_; }
    std::size_t remaining() const noexcept { return buf_.size() - pos_; }
    bool at_end() const noexcept { return pos_ == buf_.size(); }

    // Each read checks remaining() before touching the buffer and advances only on success, so a
    // failed read leaves pos() where it was.
    bool u8(std::uint8_t& v) noexcept {
        if (remaining() < 1) return false;
        v = static_cast<unsigned char>(buf_[pos_]);
        pos_ += 1;
        return true;
    }
    bool u16(std::uint16_t& v) noexcept {
        if (remaining() < 2) return false;
        v = load_be<std::uint16_t>(buf_.data() + pos_);
        pos_ += 2;
        return true;
    }
    bool i16(std::int16_t& v) noexcept {
        std::uint16_t u;
        if (!u16(u)) return false;
        // The cast keeps the bit pattern, so 0xFFFF becomes -1.
        v = static_cast<std::int16_t>(u);
        return true;
    }
    bool u32(std::uint32_t& v) noexcept {
        if (remaining() < 4) return false;
        v = load_be<std::uint32_t>(buf_.data() + pos_);
        pos_ += 4;
        return true;
    }
    bool i32(std::int32_t& v) noexcept {
        std::uint32_t u;
        if (!u32(u)) return false;
        // 0xFFFFFFFF becomes -1, which is the length a DataRow uses for SQL NULL.
        v = static_cast<std::int32_t>(u);
        return true;
    }
    // A NUL-terminated text, without the NUL.
    bool cstr(std::string_view& v) noexcept {
        // Searches from pos_, so a text that runs to the end of the body with no NUL is a failure
        // rather than a short read.
        const std::size_t nul = buf_.find('\0', pos_);
        if (nul == std::string_view::npos) return false;
        v = buf_.substr(pos_, nul - pos_);
        pos_ = nul + 1;
        return true;
    }
    // Compares against remaining() instead of computing pos_ + n, so a huge n cannot wrap the
    // position.
    bool skip(std::size_t n) noexcept {
        if (remaining() < n) return false;
        pos_ += n;
        return true;
    }

private:
    std::string_view buf_;
    std::size_t pos_;
};

// Printable ASCII is shown as is; any other byte is escaped in hex, so tag 0x01 prints as \x01 in
// the error text.
std::string printable_tag(char tag) {
    const auto byte = static_cast<unsigned char>(tag);
    if (byte >= 0x20 && byte < 0x7F) return std::string(1, tag);
    return fmt::format("\\x{:02x}", byte);
}

}  // namespace

// On success, returns the same view, unchanged and uncopied.
Result<std::string_view, IoError> decode_utf8_text(std::string_view bytes) {
    if (auto failure = utf8_failure(bytes)) return IoError::invalid_input(std::move(*failure));
    return bytes;
}

namespace backend {

// Field ranges are offsets into buf_, the body after the field count. The Reader is local and pos_
// and remaining_ change only at the end, so a failed call leaves the walker where it was and
// calling again gives the same error.
Result<bool, IoError> DataRowRanges::next(std::optional<FieldRange>& field) {
    if (remaining_ == 0) {
        if (pos_ != buf_.size()) return IoError::invalid_input("invalid message length: datarowrange is not empty");
        return false;
    }
    Reader r(buf_, pos_);
    std::int32_t len;
    if (!r.i32(len)) return fill_error();
    // Any negative length, not only -1, is taken as NULL, and it consumes no data bytes.
    if (len < 0) {
        field = std::nullopt;
    } else {
        const std::size_t start = r.pos();
        if (!r.skip(static_cast<std::size_t>(len))) return eof_error();
        // For a first field of length 3, the length word takes bytes 0 to 3, so its range is {4,
        // 7}.
        field = FieldRange{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(r.pos())};
    }
    pos_ = r.pos();
    --remaining_;
    return true;
}

// Stops at the first error. Then `out` holds the ranges read before it, and the error is returned.
Result<void, IoError> DataRow::collect_ranges(std::vector<std::optional<FieldRange>>& out) const {
    out.clear();
    out.reserve(count_);
    DataRowRanges ranges = this->ranges();
    std::optional<FieldRange> range;
    for (;;) {
        auto more = ranges.next(range);
        if (!more) return std::move(more).error();
        if (!*more) return {};
        out.push_back(range);
    }
}

// A field is a NUL-terminated name, which must be valid UTF-8, followed by 18 fixed bytes
// (4+2+4+2+4+2). The values are written into `field` as they are read, so after a failure `field`
// may be partly overwritten, while pos_ stays put.
Result<bool, IoError> RowFields::next(RowField& field) {
    if (remaining_ == 0) {
        if (pos_ != buf_.size()) return IoError::invalid_input("invalid message length: field is not drained");
        return false;
    }
    Reader r(buf_, pos_);
    std::string_view name;
    if (!r.cstr(name)) return eof_error();
    auto text = decode_utf8_text(name);
    if (!text) return std::move(text).error();
    field.name = *text;
    if (!r.u32(field.table_oid) || !r.i16(field.column_id) || !r.u32(field.type_oid) || !r.i16(field.type_size) ||
        !r.i32(field.type_modifier) || !r.i16(field.format))
        return fill_error();
    pos_ = r.pos();
    --remaining_;
    return true;
}

// Each OID takes 4 bytes; a count of 2 needs a body of exactly 8 bytes after the count.
Result<bool, IoError> ParameterOids::next(std::uint32_t& oid) {
    if (remaining_ == 0) {
        if (pos_ != buf_.size()) return IoError::invalid_input("invalid message length: parameters is not drained");
        return false;
    }
    Reader r(buf_, pos_);
    if (!r.u32(oid)) return fill_error();
    pos_ = r.pos();
    --remaining_;
    return true;
}

// There is no count; the list ends at an empty name, and done_ makes every later call return
// false. pos_ moves past a name before its UTF-8 check, so after a bad name the next call reads
// the one that follows.
Result<bool, IoError> SaslMechanisms::next(std::string_view& mechanism) {
    if (done_) return false;
    Reader r(buf_, pos_);
    std::string_view name;
    if (!r.cstr(name)) return eof_error();
    pos_ = r.pos();
    if (name.empty()) {
        if (!r.at_end())
            return IoError::invalid_input("invalid message length: expected to be at end of iterator for sasl");
        done_ = true;
        return false;
    }
    auto text = decode_utf8_text(name);
    if (!text) return std::move(text).error();
    mechanism = *text;
    return true;
}

namespace {

// The body starts with a 4-byte code. rest() is the remainder as a slice of the body's storage.
// Codes 8, 10, 11 and 12 keep it without checking it; the rest must end exactly where their layout
// does.
Result<Message, IoError> parse_authentication(const Bytes& body) {
    Reader r(body.view());
    std::int32_t code;
    if (!r.i32(code)) return fill_error();
    const auto rest = [&] { return body.slice(r.pos(), body.size()); };
    const auto empty_after = [&](Message m) -> Result<Message, IoError> {
        if (!r.at_end()) return undrained_error();
        return m;
    };
    switch (code) {
        case 0: return empty_after(AuthenticationOk{});
        case 2: return empty_after(AuthenticationKerberosV5{});
        case 3: return empty_after(AuthenticationCleartextPassword{});
        case 5: {
            AuthenticationMd5Password md5{};
            // The MD5 salt is the 4 bytes after the code, read one at a time.
            for (auto& b : md5.salt)
                if (!r.u8(b)) return fill_error();
            return empty_after(md5);
        }
        case 6: return empty_after(AuthenticationScmCredential{});
        case 7: return empty_after(AuthenticationGss{});
        case 8: return Message(AuthenticationGssContinue{rest()});
        case 9: return empty_after(AuthenticationSspi{});
        case 10: return Message(AuthenticationSasl{rest()});
        case 11: return Message(AuthenticationSaslContinue{rest()});
        case 12: return Message(AuthenticationSaslFinal{rest()});
        // Any other code, 1 and 4 among them, is an error naming the number.
        default: return IoError::invalid_input(fmt::format("unknown authentication tag `{}`", code));
    }
}

// The layout is one format byte, a 2-byte column count, then 2 bytes per column. A count of 2
// therefore needs a body of exactly 7 bytes. The codes are kept raw, and CopyFormat::column_format
// decodes them on demand.
Result<CopyFormat, IoError> parse_copy_format(const Bytes& body) {
    Reader r(body.view());
    std::uint8_t format;
    std::uint16_t count;
    if (!r.u8(format) || !r.u16(count)) return fill_error();
    const std::size_t codes_at = r.pos();
    if (!r.skip(std::size_t{count} * 2)) return fill_error();
    if (!r.at_end()) return undrained_error();
    return CopyFormat(static_cast<std::int8_t>(format), body.slice(codes_at, r.pos()));
}

// Bodies whose layout is fixed must hold nothing more.
template <class M>
Result<Message, IoError> empty_body(const Bytes& body) {
    // A single extra byte is enough to make the message an undrained error.
    if (!body.empty()) return undrained_error();
    return Message(M{});
}

}  // namespace

// DataRow, ParameterDescription and RowDescription read only their 2-byte count here; their items
// are checked when walked. ErrorResponse, NoticeResponse and CopyData keep the whole body
// unparsed.
Result<Message, IoError> parse_message(char tag, const Bytes& body) {
    switch (tag) {
        case 'R': return parse_authentication(body);
        case 'K': {
            Reader r(body.view());
            BackendKeyData key{};
            // The body must be exactly two 4-byte integers.
            if (!r.i32(key.process_id) || !r.i32(key.secret_key)) return fill_error();
            if (!r.at_end()) return undrained_error();
            return Message(key);
        }
        case '2': return empty_body<BindComplete>(body);
        case '3': return empty_body<CloseComplete>(body);
        case 'C': {
            Reader r(body.view());
            std::string_view tag_text;
            if (!r.cstr(tag_text)) return eof_error();
            if (!r.at_end()) return undrained_error();
            // The tag is kept without its NUL, as a slice of body's storage.
            return Message(CommandComplete{body.slice_ref(tag_text)});
        }
        case 'd': return Message(CopyData{body});
        case 'c': return empty_body<CopyDone>(body);
        case 'G': {
            auto format = parse_copy_format(body);
            if (!format) return std::move(format).error();
            return Message(CopyInResponse{std::move(*format)});
        }
        case 'H': {
            auto format = parse_copy_format(body);
            if (!format) return std::move(format).error();
            return Message(CopyOutResponse{std::move(*format)});
        }
        case 'W': {
            auto format = parse_copy_format(body);
            if (!format) return std::move(format).error();
            return Message(CopyBothResponse{std::move(*format)});
        }
        case 'D': {
            Reader r(body.view());
            std::uint16_t count;
            if (!r.u16(count)) return fill_error();
            // The count is not checked against the bytes here. DataRowRanges::next reports any
            // mismatch as it walks.
            return Message(DataRow(body.slice(r.pos(), body.size()), count));
        }
        case 'I': return empty_body<EmptyQueryResponse>(body);
        case 'E': return Message(ErrorResponse{body});
        case 'n': return empty_body<NoData>(body);
        case 'N': return Message(NoticeResponse{body});
        case 'A': {
            Reader r(body.view());
            std::int32_t process_id;
            std::string_view channel, message;
            if (!r.i32(process_id)) return fill_error();
            if (!r.cstr(channel) || !r.cstr(message)) return eof_error();
            if (!r.at_end()) return undrained_error();
            return Message(NotificationResponse{process_id, body.slice_ref(channel), body.slice_ref(message)});
        }
        case 't': {
            Reader r(body.view());
            std::uint16_t count;
            if (!r.u16(count)) return fill_error();
            return Message(ParameterDescription(body.slice(r.pos(), body.size()), count));
        }
        case 'S': {
            Reader r(body.view());
            std::string_view name, value;
            if (!r.cstr(name) || !r.cstr(value)) return eof_error();
            if (!r.at_end()) return undrained_error();
            return Message(ParameterStatus{body.slice_ref(name), body.slice_ref(value)});
        }
        case '1': return empty_body<ParseComplete>(body);
        case 's': return empty_body<PortalSuspended>(body);
        case 'Z': {
            Reader r(body.view());
            std::uint8_t status;
            if (!r.u8(status)) return fill_error();
            if (!r.at_end()) return undrained_error();
            // The status byte is passed on without checking it against any set of values.
            return Message(ReadyForQuery{static_cast<char>(status)});
        }
        case 'T': {
            Reader r(body.view());
            std::uint16_t count;
            if (!r.u16(count)) return fill_error();
            return Message(RowDescription(body.slice(r.pos(), body.size()), count));
        }
        default: return IoError::invalid_input(fmt::format("unknown message tag `{}`", printable_tag(tag)));
    }
}

}  // namespace backend

// A header that does not fit, or a bad length, drops the rest of the batch. A body that fails to
// parse skips only its own frame. The length word counts itself but not the tag, so a frame is len
// + 1 bytes.
Result<std::optional<backend::Message>, IoError> BackendMessages::next() {
    using Out = Result<std::optional<backend::Message>, IoError>;
    if (bytes_.empty()) return Out(std::optional<backend::Message>());
    // A batch holds whole messages by construction; a header that does not
    // fit is reported rather than trusted, and ends the batch.
    if (bytes_.size() < 5) {
        bytes_ = Bytes();
        return eof_error();
    }
    const char tag = bytes_[0];
    // The word is read as signed, so a length of 2^31 or more turns negative and is rejected by
    // the next check.
    const auto len = static_cast<std::int32_t>(load_be<std::uint32_t>(bytes_.data() + 1));
    if (len < 4) {
        bytes_ = Bytes();
        return IoError::invalid_data("invalid message length: header length < 4");
    }
    // size() is at least 5 here, so the subtraction cannot wrap.
    if (bytes_.size() - 1 < static_cast<std::size_t>(len)) {
        bytes_ = Bytes();
        return eof_error();
    }
    // The body is bytes 5 through len; a length of 4 gives an empty body and a 5-byte frame.
    const Bytes body = bytes_.slice(5, static_cast<std::size_t>(len) + 1);
    // Advances before parsing, so a message that fails to parse is already consumed and the batch
    // stays readable after it.
    bytes_.advance(static_cast<std::size_t>(len) + 1);
    auto message = backend::parse_message(tag, body);
    if (!message) return std::move(message).error();
    return Out(std::optional<backend::Message>(std::move(*message)));
}

}  // namespace zun::wire
