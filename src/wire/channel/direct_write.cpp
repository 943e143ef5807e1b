#include "wire/channel/direct_write.hpp"

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <utility>

namespace zun::wire {

namespace {

// Writes what the socket takes now, without waiting; how much that was.
// Whatever stops it (a full send buffer, an error) is left for the writer
// to meet again and handle as it does for its own writes.
std::size_t send_now(int fd, const char* data, std::size_t size) noexcept {
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    return sent;
}

// The part of a registered request the socket did not take, for the writer.
// Built out of line: inlined into submit(), g++ 12 takes the variant's move
// for a read of uninitialised storage.
[[gnu::noinline]] Request unsent_rest(Bytes rest, std::uint64_t number) {
    return Request{RequestMessages::single(std::move(rest)), ResponseSender(), true, number};
}

}  // namespace

std::uint64_t DirectWrite::submit(Request request, const RequestSender& channel) {
    std::lock_guard lock(write_mutex_);
    const std::uint64_t number = submitted_.load(std::memory_order_relaxed) + 1;
    submitted_.store(number, std::memory_order_release);
    request.number = number;
    RequestMessages::Single* single = request.messages.as_single();
    const FrontendMessage::Raw* raw = single != nullptr ? single->message.as_raw() : nullptr;
    if (!idle_ || raw == nullptr || raw->bytes.empty()) {
        // Whatever goes onto the channel wakes the writer, which then owns
        // the socket until it is idle again.
        idle_ = false;
        return channel.send(std::move(request)) ? number : 0;
    }
    // `request` lives to the end, so its bytes need no handle of their own.
    const Bytes& bytes = raw->bytes;
    {
        std::lock_guard registering(registered_mutex_);
        registered_.push_back(Registered{std::move(request.sender), number});
        has_registered_.store(true, std::memory_order_release);
    }
    const std::size_t sent = send_now(fd_, bytes.data(), bytes.size());
    if (sent == bytes.size()) {
        // The writer is idle: everything before this request is written.
        written_.store(number, std::memory_order_release);
        return number;
    }
    idle_ = false;
    // The channel is open while requests are written here (it closes only
    // after refuse()), so this is taken. Were it not, the registered answer
    // would end with the connection's release().
    (void)channel.send(unsent_rest(bytes.slice(sent, bytes.size()), number));
    return number;
}

bool DirectWrite::writer_idle() const {
    std::lock_guard lock(write_mutex_);
    return idle_;
}

void DirectWrite::open(int fd) noexcept {
    std::lock_guard lock(write_mutex_);
    if (!refused_) fd_ = fd;
}

std::optional<Request> DirectWrite::park(RequestReceiver& requests) {
    std::lock_guard lock(write_mutex_);
    auto queued = requests.try_receive();
    if (queued) return std::move(*queued);
    idle_ = fd_ >= 0 && !refused_ && queued.error() == TryReceiveError::empty;
    return std::nullopt;
}

void DirectWrite::unpark() noexcept {
    std::lock_guard lock(write_mutex_);
    idle_ = false;
}

void DirectWrite::refuse() noexcept {
    std::lock_guard lock(write_mutex_);
    refused_ = true;
    idle_ = false;
}

void DirectWrite::release() noexcept {
    std::vector<Registered> dropped;
    {
        // Waits out a write in progress: the socket may close after this.
        std::lock_guard lock(write_mutex_);
        refused_ = true;
        idle_ = false;
        fd_ = -1;
        over_.store(true, std::memory_order_release);
    }
    {
        std::lock_guard lock(registered_mutex_);
        dropped.swap(registered_);
        has_registered_.store(false, std::memory_order_relaxed);
    }
    // Nothing more is read: whoever waits for an answer to be read stops.
    answers_.over();
}

void DirectWrite::take_registered(std::vector<Registered>& out) {
    std::lock_guard lock(registered_mutex_);
    for (Registered& registered : registered_) out.push_back(std::move(registered));
    registered_.clear();
    has_registered_.store(false, std::memory_order_relaxed);
}

}  // namespace zun::wire
