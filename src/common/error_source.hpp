#pragma once
// The interface every error value in the driver shares: a text of its own and
// an optional source (the error that caused it). Walking `source()` from any
// error gives its whole cause chain; each link's text names only its own step.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace zun {

class ErrorSource {
public:
    virtual ~ErrorSource() = default;
    virtual std::string to_string() const = 0;
    // The error that caused this one, or nullptr at the end of the chain.
    virtual const ErrorSource* source() const noexcept { return nullptr; }
};

using BoxedError = std::unique_ptr<ErrorSource>;

// An error that is only a text, optionally caused by another error. Used where
// a step reports an owned message (value codecs, configuration, TLS set-up).
class MessageError final : public ErrorSource {
public:
    explicit MessageError(std::string text, BoxedError cause = nullptr)
        : text_(std::move(text)), cause_(std::move(cause)) {}
    std::string to_string() const override { return text_; }
    const ErrorSource* source() const noexcept override { return cause_.get(); }
    const std::string& text() const noexcept { return text_; }

private:
    std::string text_;
    BoxedError cause_;
};

// A link that stands for an error shared by several chains: the failure of
// a connection, told to every answer it left unfinished.
class SharedErrorSource final : public ErrorSource {
public:
    explicit SharedErrorSource(std::shared_ptr<const ErrorSource> shared) noexcept : shared_(std::move(shared)) {}
    std::string to_string() const override { return shared_->to_string(); }
    const ErrorSource* source() const noexcept override { return shared_->source(); }

private:
    std::shared_ptr<const ErrorSource> shared_;
};

inline BoxedError make_message_error(std::string text, BoxedError cause = nullptr) {
    return std::make_unique<MessageError>(std::move(text), std::move(cause));
}

}  // namespace zun
