#pragma once
// An exception raised by user code the driver called (a credential
// provider) that is no failure for the driver to put into its own words: an
// interrupt or an exit request. It travels through the core unopened, so
// that the binding layer raises the very same object again at the caller.
// The core only moves, copies and drops it; the binding layer defines what
// it holds, and makes dropping it safe on any thread.

#include "common/error_source.hpp"

#include <memory>
#include <string>
#include <utility>

namespace zun {

class ForeignException {
public:
    virtual ~ForeignException() = default;
};

using ForeignExceptionPtr = std::shared_ptr<const ForeignException>;

// A link of an error's cause chain that carries such an exception through
// layers that pass only errors (a connection factory's to its pool's
// checkout), so that whoever makes the caller's exception of the error
// raises the carried one instead. Its text names the exception.
class ForeignExceptionError final : public ErrorSource {
public:
    ForeignExceptionError(std::string text, ForeignExceptionPtr carried, BoxedError cause = nullptr) noexcept
        : text_(std::move(text)), carried_(std::move(carried)), cause_(std::move(cause)) {}
    std::string to_string() const override { return text_; }
    const ErrorSource* source() const noexcept override { return cause_.get(); }
    const ForeignExceptionPtr& carried() const noexcept { return carried_; }

private:
    std::string text_;
    ForeignExceptionPtr carried_;
    BoxedError cause_;
};

// The exception the first ForeignExceptionError of `error`'s cause chain
// carries, or null.
inline ForeignExceptionPtr carried_foreign_exception(const ErrorSource& error) noexcept {
    for (const ErrorSource* link = &error; link != nullptr; link = link->source()) {
        if (const auto* carrier = dynamic_cast<const ForeignExceptionError*>(link)) return carrier->carried();
    }
    return nullptr;
}

}  // namespace zun
