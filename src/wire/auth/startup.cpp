/*
 * Drives one connection's start-up by dispatching each backend message on phase_. start() writes
 * the StartupMessage, and on_auth_request then picks cleartext, MD5 or SASL. The SASL path runs a
 * ScramSha256 through on_sasl_continue and on_sasl_final. Every successful path reaches
 * AuthenticationOk and the ReadInfo phase. There BackendKeyData, ParameterStatus and
 * NoticeResponse are collected until ReadyForQuery sets Done. Answers are appended to the caller's
 * buffer, and any error moves the object to Failed, where every later message is refused.
 */
#include "wire/auth/startup.hpp"

#include "wire/protocol/frontend_message.hpp"
#include "wire/auth/md5_password.hpp"
#include "wire/auth/sasl_mechanism.hpp"

#include <memory>
#include <utility>

namespace zun::wire {

namespace {

using namespace backend;

// Non-null only when the variant holds a T; the pointer points into message and is valid as long
// as message is.
template <class T>
const T* as(const Message& message) noexcept {
    return std::get_if<T>(&message);
}

// The three outcomes every "this message and nothing else" wait shares.
Error unexpected(const Message& message) {
    // An ErrorResponse at any wait becomes a database error carrying its fields; any other
    // out-of-turn message is an unexpected-message error.
    if (const auto* error = as<ErrorResponse>(message)) return Error::db(error->fields.view());
    return Error::unexpected_message();
}

}  // namespace

Error password_missing_error() { return Error::config(make_message_error("password missing")); }

Error channel_binding_skipped_error() {
    return Error::authentication(make_message_error("server did not use channel binding"));
}

Error scram_step_error(IoError rejection) {
    return Error::authentication(std::make_unique<IoError>(std::move(rejection)));
}

// Copies the needed configuration fields, so the object does not refer back to config once built.
Startup::Startup(const Config& config, std::string user, std::optional<std::vector<std::uint8_t>> binding_data)
    : user_(std::move(user)),
      password_(config.password),
      dbname_(config.dbname),
      options_(config.options),
      application_name_(config.application_name),
      channel_binding_(config.channel_binding),
      // With binding disabled the data is dropped here, so that no later
      // step can use it by mistake.
      binding_data_(config.channel_binding == ChannelBinding::Disable ? std::nullopt : std::move(binding_data)) {}

WireResult<void> Startup::start(BytesMut& out) {
    // The pairs are views into the members, which outlive this call; the optional parameters are
    // sent only when configured.
    std::vector<std::pair<std::string_view, std::string_view>> parameters{
        {"client_encoding", "UTF8"},
        {"user", user_},
    };
    if (dbname_) parameters.emplace_back("database", *dbname_);
    if (options_) parameters.emplace_back("options", *options_);
    if (application_name_) parameters.emplace_back("application_name", *application_name_);
    auto written = frontend::startup_message(parameters, out);
    // A failed write sets Failed, so on_message then refuses every message.
    phase_ = written ? Phase::AwaitAuthRequest : Phase::Failed;
    return written;
}

WireResult<Startup::Status> Startup::on_message(const Message& message, BytesMut& out) {
    WireResult<Status> result = Status::NeedMessage;
    switch (phase_) {
        case Phase::AwaitAuthRequest: result = on_auth_request(message, out); break;
        case Phase::AwaitAuthOk: result = on_auth_ok(message); break;
        case Phase::AwaitSaslContinue: result = on_sasl_continue(message, out); break;
        case Phase::AwaitSaslFinal: result = on_sasl_final(message); break;
        case Phase::ReadInfo: result = on_info(message); break;
        // Nothing may be fed before start(), after the end or after a failure.
        case Phase::Initial:
        case Phase::Done:
        case Phase::Failed: result = Error::unexpected_message(); break;
    }
    // Every error, whether from a handler or from a phase that takes no messages, is final.
    if (!result) phase_ = Phase::Failed;
    return result;
}

WireResult<void> Startup::check_channel_binding_skip() const {
    // Only the Require policy turns a run without channel binding into a failure.
    if (channel_binding_ == ChannelBinding::Require) return channel_binding_skipped_error();
    return {};
}

WireResult<std::string_view> Startup::password() const {
    if (!password_) return password_missing_error();
    return std::string_view(*password_);
}

WireResult<Startup::Status> Startup::on_auth_request(const Message& message, BytesMut& out) {
    // An immediate AuthenticationOk means no exchange ran, so nothing was bound; under Require
    // this is refused.
    if (as<AuthenticationOk>(message)) {
        if (auto skipped = check_channel_binding_skip(); !skipped) return std::move(skipped).error();
        phase_ = Phase::ReadInfo;
        return Status::NeedMessage;
    }
    if (as<AuthenticationCleartextPassword>(message)) {
        // Cleartext and MD5 never bind to the channel, so they pass the same policy check before
        // any password is sent.
        if (auto skipped = check_channel_binding_skip(); !skipped) return std::move(skipped).error();
        auto pass = password();
        if (!pass) return std::move(pass).error();
        if (auto sent = frontend::password_message(*pass, out); !sent) return std::move(sent).error();
        phase_ = Phase::AwaitAuthOk;
        return Status::NeedMessage;
    }
    if (const auto* md5 = as<AuthenticationMd5Password>(message)) {
        if (auto skipped = check_channel_binding_skip(); !skipped) return std::move(skipped).error();
        auto pass = password();
        if (!pass) return std::move(pass).error();
        auto hash = md5_password_hash(*pass, user_, md5->salt);
        if (!hash) return Error::authentication(std::make_unique<IoError>(std::move(hash).error()));
        if (auto sent = frontend::password_message(*hash, out); !sent) return std::move(sent).error();
        phase_ = Phase::AwaitAuthOk;
        return Status::NeedMessage;
    }
    if (const auto* sasl = as<AuthenticationSasl>(message)) return start_sasl(*sasl, out);
    // These methods are recognised but not handled here, so they get their own error rather than
    // "unexpected message".
    if (as<AuthenticationKerberosV5>(message) || as<AuthenticationGss>(message) ||
        as<AuthenticationScmCredential>(message) || as<AuthenticationSspi>(message)) {
        return Error::authentication(make_message_error("unsupported authentication method"));
    }
    return unexpected(message);
}

WireResult<Startup::Status> Startup::start_sasl(const AuthenticationSasl& request, BytesMut& out) {
    // The password is checked first, so a missing password fails with kind Config even when no
    // offered mechanism is usable.
    auto pass = password();
    if (!pass) return std::move(pass).error();

    SaslOffer offer;
    SaslMechanisms mechanisms = request.mechanisms();
    // next() reports the end of the list with false; a malformed list yields an error, which
    // becomes kind Parse.
    for (;;) {
        std::string_view name;
        auto more = mechanisms.next(name);
        if (!more) return Error::parse(std::move(more).error());
        if (!*more) break;
        offer.add(name);
    }

    // Example: if -PLUS is offered and binding data is present, the result is SCRAM-SHA-256-PLUS
    // with a "p" header. The same offer without data gives SCRAM-SHA-256, "n" and binding_skipped,
    // which fails just below under Require.
    auto choice = choose_sasl_mechanism(offer, binding_data_);
    if (!choice) return std::move(choice).error();
    if (choice->binding_skipped) {
        if (auto skipped = check_channel_binding_skip(); !skipped) return std::move(skipped).error();
    }

    auto scram = ScramSha256::start(*pass, std::move(choice->binding));
    if (!scram) return scram_step_error(std::move(scram).error());
    // scram_ carries the exchange across messages; on_sasl_continue and on_sasl_final dereference
    // it, and they run only in phases set after this point.
    scram_.emplace(std::move(scram).value());
    if (auto sent = frontend::sasl_initial_response(choice->mechanism, scram_->message(), out); !sent) {
        return std::move(sent).error();
    }
    phase_ = Phase::AwaitSaslContinue;
    return Status::NeedMessage;
}

WireResult<Startup::Status> Startup::on_sasl_continue(const Message& message, BytesMut& out) {
    const auto* next = as<AuthenticationSaslContinue>(message);
    if (!next) return unexpected(message);
    // On failure the SCRAM client has already wiped its password and marked itself Failed; the
    // rejection becomes kind Authentication.
    if (auto stepped = scram_->update(next->data.view()); !stepped) {
        return scram_step_error(std::move(stepped).error());
    }
    if (auto sent = frontend::sasl_response(scram_->message(), out); !sent) return std::move(sent).error();
    phase_ = Phase::AwaitSaslFinal;
    return Status::NeedMessage;
}

WireResult<Startup::Status> Startup::on_sasl_final(const Message& message) {
    const auto* final_message = as<AuthenticationSaslFinal>(message);
    if (!final_message) return unexpected(message);
    if (auto checked = scram_->finish(final_message->data.view()); !checked) {
        return scram_step_error(std::move(checked).error());
    }
    // The checked exchange is dropped, but the server still has to send AuthenticationOk, so this
    // path waits for it like the password methods.
    scram_.reset();
    phase_ = Phase::AwaitAuthOk;
    return Status::NeedMessage;
}

WireResult<Startup::Status> Startup::on_auth_ok(const Message& message) {
    if (!as<AuthenticationOk>(message)) return unexpected(message);
    phase_ = Phase::ReadInfo;
    return Status::NeedMessage;
}

WireResult<Startup::Status> Startup::on_info(const Message& message) {
    if (const auto* key = as<BackendKeyData>(message)) {
        process_id_ = key->process_id;
        secret_key_ = key->secret_key;
        return Status::NeedMessage;
    }
    if (const auto* parameter = as<ParameterStatus>(message)) {
        auto name = decode_utf8_text(parameter->name.view());
        if (!name) return Error::parse(std::move(name).error());
        auto value = decode_utf8_text(parameter->value.view());
        if (!value) return Error::parse(std::move(value).error());
        // A repeated parameter name replaces the earlier value.
        parameters_.insert_or_assign(std::string(*name), std::string(*value));
        return Status::NeedMessage;
    }
    if (as<NoticeResponse>(message)) {
        // Notices are kept whole and in arrival order for take_held_back().
        held_back_.emplace_back(BackendMessage::Async{message});
        return Status::NeedMessage;
    }
    if (as<ReadyForQuery>(message)) {
        // Its status byte is not looked at: a fresh connection starts idle.
        phase_ = Phase::Done;
        return Status::Done;
    }
    // Any other message, an ErrorResponse included, ends the start-up.
    return unexpected(message);
}

}  // namespace zun::wire
