#pragma once
// The start-up exchange of one connection as a state machine without I/O:
// it writes the StartupMessage, answers the server's authentication request
// (none, cleartext, MD5, SCRAM-SHA-256 with or without channel binding),
// then collects the cancel key, the server parameters and the notices sent
// before the first ReadyForQuery. connect_raw feeds it every backend message
// it reads and sends whatever it appends to the output buffer, so the whole
// protocol logic can be driven by scripted messages.

#include "common/bytes.hpp"
#include "wire/protocol/backend_message.hpp"
#include "wire/config/config.hpp"
#include "wire/errors/error.hpp"
#include "wire/protocol/message_codec.hpp"
#include "wire/auth/scram_client.hpp"
#include "wire/channel/server_parameters.hpp"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zun::wire {

class Startup {
public:
    enum class Status : std::uint8_t {
        // Send what was appended to the output buffer, then feed the next message.
        NeedMessage,
        // The first ReadyForQuery arrived: the connection is ready.
        Done,
    };

    // `user` is the start-up user name. `binding_data` is the
    // tls-server-end-point hash of a TLS stream that yielded one, nullopt on
    // a plain stream; the configuration's channel-binding policy decides
    // whether it is used.
    Startup(const Config& config, std::string user, std::optional<std::vector<std::uint8_t>> binding_data);

    // Appends the StartupMessage. Kind Encode when a parameter holds a NUL.
    WireResult<void> start(BytesMut& out);

    // Feeds the next backend message and appends the answer, if any, to
    // `out`. Every failure is final: the connection attempt is over.
    WireResult<Status> on_message(const backend::Message& message, BytesMut& out);

    // The server closed the connection before the start-up finished.
    static Error end_of_stream() { return Error::closed(); }

    bool done() const noexcept { return phase_ == Phase::Done; }

    // What the information phase collected; meaningful once done().
    std::int32_t process_id() const noexcept { return process_id_; }
    std::int32_t secret_key() const noexcept { return secret_key_; }
    ServerParameters take_parameters() noexcept { return std::move(parameters_); }
    // NoticeResponses that arrived after authentication, kept unparsed for
    // the connection task, which handles them before anything it reads.
    std::deque<BackendMessage> take_held_back() noexcept { return std::move(held_back_); }

private:
    enum class Phase : std::uint8_t {
        Initial,
        AwaitAuthRequest,
        AwaitAuthOk,
        AwaitSaslContinue,
        AwaitSaslFinal,
        ReadInfo,
        Done,
        Failed,
    };

    WireResult<Status> on_auth_request(const backend::Message& message, BytesMut& out);
    WireResult<Status> on_auth_ok(const backend::Message& message);
    WireResult<Status> on_sasl_continue(const backend::Message& message, BytesMut& out);
    WireResult<Status> on_sasl_final(const backend::Message& message);
    WireResult<Status> on_info(const backend::Message& message);

    WireResult<Status> start_sasl(const backend::AuthenticationSasl& request, BytesMut& out);
    WireResult<void> check_channel_binding_skip() const;
    WireResult<std::string_view> password() const;

    std::string user_;
    std::optional<std::string> password_;
    std::optional<std::string> dbname_;
    std::optional<std::string> options_;
    std::optional<std::string> application_name_;
    ChannelBinding channel_binding_;
    std::optional<std::vector<std::uint8_t>> binding_data_;

    Phase phase_ = Phase::Initial;
    std::optional<ScramSha256> scram_;
    std::int32_t process_id_ = 0;
    std::int32_t secret_key_ = 0;
    ServerParameters parameters_;
    std::deque<BackendMessage> held_back_;
};

// The failure for a server asking for a password the configuration lacks:
// kind Config, "password missing".
Error password_missing_error();

// The failure when the policy requires channel binding but the exchange ran
// without it: kind Authentication, "server did not use channel binding".
Error channel_binding_skipped_error();

// A rejection by the SCRAM client: kind Authentication with the rejection as cause.
Error scram_step_error(IoError rejection);

}  // namespace zun::wire
