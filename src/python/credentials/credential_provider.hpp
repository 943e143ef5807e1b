#pragma once
// The user's credential_provider as the core calls it: any Python object,
// called with one dictionary describing the endpoint, answering with a
// password or with a mapping of password, user name and expiry.
//
// Every failure of the call or of its answer becomes one text. No text ever
// shows a value the provider returned, only its type (the answer may well be
// a secret in the wrong place); an unrecognised key is shown by name. An
// interrupt or an exit request is no failure: it is carried back as it is.

#include "core/credentials/credential.hpp"
#include "python/capi/py_ref.hpp"

#include <string>

namespace zun::py {

class PyCredentialProvider final : public core::CredentialProvider {
public:
    // Takes a new reference to `callable`. Requires the interpreter lock.
    explicit PyCredentialProvider(PyObject* callable) : callable_(PyRef::borrow(callable)) {}

    // Runs on any thread, holding the interpreter lock or not: takes it
    // through the thread-state interface for the call and the conversion of
    // its answer. Refused with a text while the interpreter finalises, and
    // when `gate` is closed by the time the lock is held. An exception that
    // is no Exception (KeyboardInterrupt, SystemExit, GeneratorExit), raised
    // anywhere in the user's code during the call, is its escape.
    Result<core::Credential, core::CredentialFailure> call(const core::CredentialContext& context,
                                                           core::ProviderCallGate& gate) override;

    // Hands the escape to sys.unraisablehook (with the provider as the
    // object it was raised in), as the interpreter reports an exception it
    // cannot raise; nothing while the interpreter finalises. Takes the
    // interpreter lock as call() does.
    void report_unraised(const ForeignException& escaped) override;

private:
    PyRef callable_;
};

}  // namespace zun::py
