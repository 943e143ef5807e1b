#pragma once
// Decoding of backend messages. A batch handed to an operation is a Bytes
// holding complete messages back to back; BackendMessages reads them one at a
// time. Each decoded message keeps views into the batch's storage instead of
// copies, and the parts of a message whose size depends on the data (the
// fields of a DataRow or RowDescription, the OIDs of a ParameterDescription,
// the SASL mechanism list) are decoded only when their reader is walked, so
// that their failures surface where the caller meets them.
//
// Every failure is an IoError: "failed to fill whole buffer" when a body ends
// inside a fixed-size item, "unexpected EOF" when a text has no closing NUL
// or a field is longer than what is left, and an "invalid message length: ..."
// text when bytes are left over.

#include "common/big_endian.hpp"
#include "common/bytes.hpp"
#include "common/result.hpp"
#include "wire/errors/io_error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace zun::wire {

// `bytes` as text when they are valid UTF-8; otherwise an invalid-input error
// naming the first bad sequence ("invalid utf-8 sequence of N bytes from
// index I", or "incomplete utf-8 byte sequence from index I" at the end).
Result<std::string_view, IoError> decode_utf8_text(std::string_view bytes);

namespace backend {

// The position of one DataRow field's bytes within DataRow::buffer(). A body
// never exceeds 2^31 bytes, so 32-bit offsets suffice and keep a row's list
// of ranges small.
struct FieldRange {
    std::uint32_t start;
    std::uint32_t end;

    friend bool operator==(const FieldRange&, const FieldRange&) = default;
};

// Walks the fields of a DataRow. next() yields one field's range (nullopt for
// SQL NULL) and returns true, or returns false after the last field once it
// has checked that no bytes are left over.
class DataRowRanges {
public:
    DataRowRanges(std::string_view buffer, std::uint16_t count) noexcept : buf_(buffer), remaining_(count) {}
    Result<bool, IoError> next(std::optional<FieldRange>& field);

private:
    std::string_view buf_;
    std::size_t pos_ = 0;
    std::uint16_t remaining_;
};

class DataRow {
public:
    DataRow(Bytes buffer, std::uint16_t count) noexcept : buffer_(std::move(buffer)), count_(count) {}

    // The field count the message announces.
    std::uint16_t len() const noexcept { return count_; }
    // The field data: the body after the field count. Ranges index into it.
    const Bytes& buffer() const noexcept { return buffer_; }
    // Moves the field data out, leaving the message empty.
    Bytes take_buffer() noexcept { return std::move(buffer_); }
    // The reader views this message's bytes: the message must outlive it.
    DataRowRanges ranges() const& noexcept { return {buffer_.view(), count_}; }
    DataRowRanges ranges() const&& = delete;
    // Appends every field's range to `out` (after clearing it).
    Result<void, IoError> collect_ranges(std::vector<std::optional<FieldRange>>& out) const;
    // The bytes of a field whose range came from ranges(); nullopt for NULL.
    std::optional<std::string_view> field(const std::optional<FieldRange>& range) const noexcept {
        if (!range) return std::nullopt;
        return buffer_.view().substr(range->start, range->end - range->start);
    }

private:
    Bytes buffer_;
    std::uint16_t count_;
};

// One field of a RowDescription. `name` is a view into the message body.
struct RowField {
    std::string_view name;
    std::uint32_t table_oid;
    std::int16_t column_id;
    std::uint32_t type_oid;
    std::int16_t type_size;
    std::int32_t type_modifier;
    std::int16_t format;
};

// Walks the fields of a RowDescription; next() returns false after the last
// field once it has checked that no bytes are left over.
class RowFields {
public:
    RowFields(std::string_view buffer, std::uint16_t count) noexcept : buf_(buffer), remaining_(count) {}
    Result<bool, IoError> next(RowField& field);

private:
    std::string_view buf_;
    std::size_t pos_ = 0;
    std::uint16_t remaining_;
};

class RowDescription {
public:
    RowDescription(Bytes buffer, std::uint16_t count) noexcept : buffer_(std::move(buffer)), count_(count) {}
    std::uint16_t len() const noexcept { return count_; }
    // The body after the field count; RowField names point into it.
    const Bytes& buffer() const noexcept { return buffer_; }
    // The reader views this message's bytes: the message must outlive it
    // and the names it yields.
    RowFields fields() const& noexcept { return {buffer_.view(), count_}; }
    RowFields fields() const&& = delete;

private:
    Bytes buffer_;
    std::uint16_t count_;
};

// Walks the parameter type OIDs of a ParameterDescription; next() returns
// false after the last one once it has checked that no bytes are left over.
class ParameterOids {
public:
    ParameterOids(std::string_view buffer, std::uint16_t count) noexcept : buf_(buffer), remaining_(count) {}
    Result<bool, IoError> next(std::uint32_t& oid);

private:
    std::string_view buf_;
    std::size_t pos_ = 0;
    std::uint16_t remaining_;
};

class ParameterDescription {
public:
    ParameterDescription(Bytes buffer, std::uint16_t count) noexcept : buffer_(std::move(buffer)), count_(count) {}
    std::uint16_t len() const noexcept { return count_; }
    // The reader views this message's bytes: the message must outlive it.
    ParameterOids parameters() const& noexcept { return {buffer_.view(), count_}; }
    ParameterOids parameters() const&& = delete;

private:
    Bytes buffer_;
    std::uint16_t count_;
};

// Walks the mechanism names of an AuthenticationSASL request; next() returns
// false at the empty name that ends the list, once it has checked that
// nothing follows it.
class SaslMechanisms {
public:
    explicit SaslMechanisms(std::string_view buffer) noexcept : buf_(buffer) {}
    Result<bool, IoError> next(std::string_view& mechanism);

private:
    std::string_view buf_;
    std::size_t pos_ = 0;
    bool done_ = false;
};

// The format description of a CopyInResponse, CopyOutResponse or
// CopyBothResponse: the overall format (0 text, 1 binary) and one format code
// per column.
class CopyFormat {
public:
    CopyFormat(std::int8_t format, Bytes codes) noexcept : format_(format), codes_(std::move(codes)) {}
    std::int8_t format() const noexcept { return format_; }
    std::size_t column_count() const noexcept { return codes_.size() / 2; }
    std::int16_t column_format(std::size_t i) const noexcept {
        return static_cast<std::int16_t>((static_cast<unsigned char>(codes_[2 * i]) << 8) |
                                         static_cast<unsigned char>(codes_[2 * i + 1]));
    }

private:
    std::int8_t format_;
    Bytes codes_;
};

struct AuthenticationOk {};
struct AuthenticationKerberosV5 {};
struct AuthenticationCleartextPassword {};
struct AuthenticationMd5Password {
    std::array<std::uint8_t, 4> salt;
};
struct AuthenticationScmCredential {};
struct AuthenticationGss {};
struct AuthenticationGssContinue {
    Bytes data;
};
struct AuthenticationSspi {};
struct AuthenticationSasl {
    Bytes body;  // the mechanism list
    // The reader views this message's bytes: the message must outlive it
    // and the names it yields.
    SaslMechanisms mechanisms() const& noexcept { return SaslMechanisms(body.view()); }
    SaslMechanisms mechanisms() const&& = delete;
};
struct AuthenticationSaslContinue {
    Bytes data;
};
struct AuthenticationSaslFinal {
    Bytes data;
};
struct BackendKeyData {
    std::int32_t process_id;
    std::int32_t secret_key;
};
struct BindComplete {};
struct CloseComplete {};
struct CommandComplete {
    Bytes tag;  // without its NUL; not checked for UTF-8
};
struct CopyData {
    Bytes data;
};
struct CopyDone {};
struct CopyInResponse : CopyFormat {};
struct CopyOutResponse : CopyFormat {};
struct CopyBothResponse : CopyFormat {};
struct EmptyQueryResponse {};
// The raw field list, closing 0 included, for DbError::parse / Error::db.
struct ErrorResponse {
    Bytes fields;
};
struct NoData {};
struct NoticeResponse {
    Bytes fields;
};
// The texts are raw bytes; whoever keeps them checks them for UTF-8.
struct NotificationResponse {
    std::int32_t process_id;
    Bytes channel;
    Bytes message;
};
struct ParameterStatus {
    Bytes name;
    Bytes value;
};
struct ParseComplete {};
struct PortalSuspended {};
struct ReadyForQuery {
    char status;  // 'I', 'T' or 'E'
};

using Message = std::variant<AuthenticationOk, AuthenticationKerberosV5, AuthenticationCleartextPassword,
                             AuthenticationMd5Password, AuthenticationScmCredential, AuthenticationGss,
                             AuthenticationGssContinue, AuthenticationSspi, AuthenticationSasl,
                             AuthenticationSaslContinue, AuthenticationSaslFinal, BackendKeyData, BindComplete,
                             CloseComplete, CommandComplete, CopyData, CopyDone, CopyInResponse, CopyOutResponse,
                             CopyBothResponse, DataRow, EmptyQueryResponse, ErrorResponse, NoData, NoticeResponse,
                             NotificationResponse, ParameterDescription, ParameterStatus, ParseComplete,
                             PortalSuspended, ReadyForQuery, RowDescription>;

// Decodes one message from its type byte and its body (the bytes after the
// length field). The message's views share `body`'s storage.
Result<Message, IoError> parse_message(char tag, const Bytes& body);

}  // namespace backend

// A batch of complete backend messages, split off a connection's read buffer
// without copying, read one message at a time. The default batch is empty.
class BackendMessages {
public:
    BackendMessages() noexcept = default;
    explicit BackendMessages(Bytes batch) noexcept : bytes_(std::move(batch)) {}

    bool empty() const noexcept { return bytes_.empty(); }
    // The bytes not yet read.
    const Bytes& bytes() const noexcept { return bytes_; }

    // The next message, nullopt when the batch is exhausted, or the
    // decoder's error. A failed message is skipped, so the batch stays
    // readable after it.
    Result<std::optional<backend::Message>, IoError> next();

    // When the next message is a DataRow with a sound header, takes it and
    // gives its field data (the body after the field count, a view on the
    // batch) and its announced field count; next() would have given the
    // same DataRow. Otherwise takes nothing and returns false.
    bool take_data_row(Bytes& fields, std::uint16_t& count) noexcept {
        const std::size_t len = next_data_row_length(count);
        if (len == 0) return false;
        fields = bytes_.slice(7, len + 1);
        bytes_.advance(len + 1);
        return true;
    }

    // As above, with the field data as a plain view that the batch's
    // storage (the storage of bytes()) keeps alive.
    bool take_data_row(std::string_view& fields, std::uint16_t& count) noexcept {
        const std::size_t len = next_data_row_length(count);
        if (len == 0) return false;
        fields = std::string_view(bytes_.data() + 7, len - 6);
        bytes_.advance(len + 1);
        return true;
    }

private:
    // The length word of the complete DataRow at the front, with its field
    // count in `count`; 0 when the front is not one.
    std::size_t next_data_row_length(std::uint16_t& count) const noexcept {
        if (bytes_.size() < 7 || bytes_[0] != 'D') return 0;
        const auto len = load_be<std::uint32_t>(bytes_.data() + 1);
        // A length below 6 leaves no room for the field count; one beyond the
        // batch is reported by next().
        if (len < 6 || len > 0x7FFFFFFFu || bytes_.size() - 1 < len) return 0;
        count = load_be<std::uint16_t>(bytes_.data() + 5);
        return len;
    }

    Bytes bytes_;
};

}  // namespace zun::wire
