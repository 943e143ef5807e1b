#pragma once
// The client side of SCRAM-SHA-256 (RFC 5802, RFC 7677) as a state machine
// without I/O: the connect path sends message() in a SASLInitialResponse,
// feeds the AuthenticationSASLContinue data to update(), sends the new
// message() in a SASLResponse and feeds the AuthenticationSASLFinal data to
// finish(). A rejection is an IoError whose text names the fault.

#include "common/result.hpp"
#include "wire/errors/io_error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zun::wire {

// The channel-binding flag of the GS2 header and, for "p", the binding data.
class ScramBinding {
public:
    enum class Kind : std::uint8_t {
        Unsupported,        // "n,,": this client cannot bind to the channel
        Unrequested,        // "y,,": it could, but the server offered no -PLUS mechanism
        TlsServerEndPoint,  // "p=tls-server-end-point,,": bound to the server certificate
    };

    static ScramBinding unsupported() { return ScramBinding(Kind::Unsupported, {}); }
    static ScramBinding unrequested() { return ScramBinding(Kind::Unrequested, {}); }
    static ScramBinding tls_server_end_point(std::vector<std::uint8_t> data) {
        return ScramBinding(Kind::TlsServerEndPoint, std::move(data));
    }

    Kind kind() const noexcept { return kind_; }
    std::string_view gs2_header() const noexcept;
    // The tls-server-end-point hash; empty for the other kinds.
    const std::vector<std::uint8_t>& data() const noexcept { return data_; }

private:
    ScramBinding(Kind kind, std::vector<std::uint8_t> data)
        : kind_(kind), data_(std::move(data)) {}

    Kind kind_;
    std::vector<std::uint8_t> data_;
};

// The password as SCRAM hashes it: SASLprep-normalised (stored-string rules,
// unassigned code points refused) when it is valid UTF-8 that SASLprep
// accepts, else the raw bytes, as the server does when a password is set.
std::string prepare_scram_password(std::string_view password);

// The server's iteration count is capped: a larger count would let a server
// (or whoever impersonates it) make the client burn CPU for as long as it likes.
inline constexpr std::uint32_t kScramMaxIterations = 100000;

class ScramSha256 {
public:
    // Starts an exchange with a fresh random nonce (18 random bytes in base64).
    // Fails only when the system's random generator does.
    static Result<ScramSha256, IoError> start(std::string_view password, ScramBinding binding);
    // Starts an exchange with a given nonce, which must be printable ASCII
    // without ','. The user name goes into the client-first message (escaped);
    // the server ignores it and uses the start-up user, so start() sends none.
    static ScramSha256 with_nonce(std::string_view password, ScramBinding binding,
                                  std::string client_nonce, std::string_view user_name = {});

    // The message to send next: client-first-message until update() succeeds,
    // client-final-message after it.
    const std::string& message() const noexcept { return message_; }

    // Consumes server-first-message and builds client-final-message.
    Result<void, IoError> update(std::string_view server_first);
    // Consumes server-final-message and checks the server's signature.
    Result<void, IoError> finish(std::string_view server_final);

private:
    enum class State : std::uint8_t { AwaitServerFirst, AwaitServerFinal, Done, Failed };

    ScramSha256(std::string password, ScramBinding binding, std::string client_nonce,
                std::string_view user_name);

    Result<void, IoError> fail(IoError error);

    State state_ = State::AwaitServerFirst;
    std::string password_;  // prepared; wiped once the keys are derived
    ScramBinding binding_;
    std::string client_nonce_;
    std::string client_first_bare_;
    std::string message_;
    std::vector<std::uint8_t> server_signature_;  // expected, known after update()
};

}  // namespace zun::wire
