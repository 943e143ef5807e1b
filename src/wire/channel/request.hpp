#pragma once
// What passes between the operations of a client and its connection task: a
// request (pre-encoded bytes, or the channel of a COPY FROM STDIN that the
// task drains while the COPY runs) together with the sending end of the
// request's own response channel.

#include "common/bounded_channel.hpp"
#include "common/mpsc_channel.hpp"
#include "wire/protocol/message_codec.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <variant>

namespace zun::wire {

// Two untaken batches per request: enough to overlap the reader's decoding
// with the next socket read, small enough that one slow reader holds back
// little memory before it stops the connection's reading altogether.
inline constexpr std::size_t kResponseChannelCapacity = 2;
// The COPY sink waits once two messages are queued, so a fast producer is
// held back by the connection's writing instead of filling memory.
inline constexpr std::size_t kCopyChannelCapacity = 2;

using ResponseSender = BoundedSender<BackendMessages>;
using ResponseReceiver = BoundedReceiver<BackendMessages>;

inline std::pair<ResponseSender, ResponseReceiver> make_response_channel() {
    return make_bounded_channel<BackendMessages>(kResponseChannelCapacity);
}

// One item of a COPY channel: a message to write, or the end of the data.
class CopyInMessage {
public:
    struct Done {};

    static CopyInMessage message(FrontendMessage message) { return CopyInMessage(std::move(message)); }
    static CopyInMessage done() { return CopyInMessage(Done{}); }

    // Null for Done.
    const FrontendMessage* as_message() const noexcept { return std::get_if<FrontendMessage>(&v_); }
    bool is_done() const noexcept { return std::holds_alternative<Done>(v_); }

private:
    explicit CopyInMessage(FrontendMessage message) : v_(std::move(message)) {}
    explicit CopyInMessage(Done done) : v_(done) {}

    std::variant<FrontendMessage, Done> v_;
};

using CopyInSender = BoundedSender<CopyInMessage>;

// The connection task's end of a COPY channel. `done` is set once the task
// has written the COPY's closing messages (CopyDone or CopyFail, then Sync).
struct CopyInReceiver {
    BoundedReceiver<CopyInMessage> receiver;
    bool done = false;
};

inline std::pair<CopyInSender, CopyInReceiver> make_copy_in_channel() {
    auto [sender, receiver] = make_bounded_channel<CopyInMessage>(kCopyChannelCapacity);
    return {std::move(sender), CopyInReceiver{std::move(receiver), false}};
}

class RequestMessages {
public:
    struct Single {
        FrontendMessage message;
    };
    // Written message by message as the COPY sink queues them.
    struct CopyIn {
        CopyInReceiver receiver;
    };

    static RequestMessages single(FrontendMessage message) { return RequestMessages(Single{std::move(message)}); }
    static RequestMessages single(Bytes raw) { return single(FrontendMessage::raw(std::move(raw))); }
    static RequestMessages copy_in(CopyInReceiver receiver) {
        return RequestMessages(CopyIn{std::move(receiver)});
    }

    Single* as_single() noexcept { return std::get_if<Single>(&v_); }
    CopyIn* as_copy_in() noexcept { return std::get_if<CopyIn>(&v_); }

private:
    explicit RequestMessages(Single single) : v_(std::move(single)) {}
    explicit RequestMessages(CopyIn copy_in) : v_(std::move(copy_in)) {}

    std::variant<Single, CopyIn> v_;
};

struct Request {
    RequestMessages messages;
    ResponseSender sender;
    // The rest of a request its requester began to write itself: its answer
    // is registered already (see DirectWrite), and `sender` is empty.
    bool registered = false;
    // Its place in the connection's order of requests, from 1 (see
    // DirectWrite::written); 0 for one that was never numbered.
    std::uint64_t number = 0;
};

using RequestSender = MpscSender<Request>;
using RequestReceiver = MpscReceiver<Request>;

inline std::pair<RequestSender, RequestReceiver> make_request_channel() { return make_mpsc_channel<Request>(); }

}  // namespace zun::wire
