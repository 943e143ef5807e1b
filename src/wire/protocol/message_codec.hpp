#pragma once
// Framing between a connection's byte stream and its requests. decode cuts
// the read buffer into batches of complete backend messages; a batch is
// split off without copying and goes whole to the request it answers, so a
// large result costs one hand-over per read rather than one per row. The
// three messages the server may send at any time (NoticeResponse,
// NotificationResponse, ParameterStatus) never travel inside a batch: they
// are decoded on their own for the connection task.

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "wire/protocol/backend_message.hpp"
#include "wire/errors/io_error.hpp"

#include <cstddef>
#include <optional>
#include <variant>

namespace zun::wire {

// What a request writes: bytes already encoded, or the payload of one
// CopyData message, which the codec frames itself.
class FrontendMessage {
public:
    // One or more complete frontend messages, written as they are.
    struct Raw {
        Bytes bytes;
    };
    // The payload is `first` followed by `second`, so buffered COPY data and
    // a large chunk can go out in one message without being joined first.
    // The COPY sink keeps the total at most kMaxCopyDataPayload bytes, so
    // that the length field (payload + 4) fits a signed 32-bit integer.
    struct CopyData {
        Bytes first;
        Bytes second;
        std::size_t size() const noexcept { return first.size() + second.size(); }
    };

    static constexpr std::size_t kMaxCopyDataPayload = 2147483643;

    static FrontendMessage raw(Bytes bytes) { return FrontendMessage(Raw{std::move(bytes)}); }
    static FrontendMessage copy_data(Bytes first, Bytes second = Bytes()) {
        return FrontendMessage(CopyData{std::move(first), std::move(second)});
    }

    const Raw* as_raw() const noexcept { return std::get_if<Raw>(&v_); }
    const CopyData* as_copy_data() const noexcept { return std::get_if<CopyData>(&v_); }

private:
    explicit FrontendMessage(Raw raw) : v_(std::move(raw)) {}
    explicit FrontendMessage(CopyData data) : v_(std::move(data)) {}
    std::variant<Raw, CopyData> v_;
};

// The result of one decode: a batch for the oldest waiting request, or one
// asynchronous message for the connection task.
class BackendMessage {
public:
    struct Normal {
        BackendMessages messages;
        bool request_complete;  // the batch ends with ReadyForQuery
        // The batch holds a CopyInResponse or CopyBothResponse: after one, the
        // server waits for COPY data and answers nothing else.
        bool enters_copy_mode = false;
        // The batch holds an ErrorResponse.
        bool holds_error = false;
        // The batch completes a command after which the connection's
        // prepared statements may be stale or gone (see command_tag.hpp).
        bool makes_statements_stale = false;
        // The batch completes a ROLLBACK.
        bool rolls_back = false;
        // The batch completes a COMMIT.
        bool commits = false;
    };
    // A decoded NoticeResponse, NotificationResponse or ParameterStatus.
    struct Async {
        backend::Message message;
    };

    BackendMessage(Normal normal) : v_(std::move(normal)) {}
    BackendMessage(Async async) : v_(std::move(async)) {}

    Normal* as_normal() noexcept { return std::get_if<Normal>(&v_); }
    const Normal* as_normal() const noexcept { return std::get_if<Normal>(&v_); }
    Async* as_async() noexcept { return std::get_if<Async>(&v_); }
    const Async* as_async() const noexcept { return std::get_if<Async>(&v_); }

private:
    std::variant<Normal, Async> v_;
};

class MessageCodec {
public:
    // Removes the next BackendMessage from the front of the buffer; nullopt
    // when more bytes are needed. A header whose length is below 4 fails the
    // whole decode, even when complete messages precede it.
    static Result<std::optional<BackendMessage>, IoError> decode(BytesMut& read_buffer);

    // Appends the message's bytes to the write buffer.
    static void encode(const FrontendMessage& message, BytesMut& write_buffer);
};

}  // namespace zun::wire
