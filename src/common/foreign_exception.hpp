#pragma once
// An exception raised by user code the driver called (a credential
// provider) that is no failure for the driver to put into its own words: an
// interrupt or an exit request. It travels through the core unopened, so
// that the binding layer raises the very same object again at the caller.
// The core only moves, copies and drops it; the binding layer defines what
// it holds, and makes dropping it safe on any thread.

#include <memory>

namespace zun {

class ForeignException {
public:
    virtual ~ForeignException() = default;
};

using ForeignExceptionPtr = std::shared_ptr<const ForeignException>;

}  // namespace zun
