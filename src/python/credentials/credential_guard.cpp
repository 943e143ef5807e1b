#include "python/credentials/credential_guard.hpp"

#include "core/credentials/credential_renewal.hpp"
#include "python/blocking/signal_probe.hpp"
#include "python/conversions/carried_exception.hpp"
#include "python/conversions/errors_to_py.hpp"

#include <string>
#include <string_view>

namespace zun::py {

bool refuse_provider_reentry(const core::CredentialState* state) {
    // The provider itself is calling: its own refresh is in flight further
    // out on this thread, and a checkout may need a refresh, which would wait
    // for that one to end.
    if (state == nullptr || !state->refreshing_on_this_thread()) return true;
    raise_text(PyExc_RuntimeError, core::kProviderReentered);
    return false;
}

bool renew_expired_credential(core::CredentialState* state) {
    if (state == nullptr) return true;
    if (!refuse_provider_reentry(state)) return false;
    // The fast path of every call: one read-locked clock comparison.
    if (!state->credential_expired()) return true;
    // The renewal may wait for another caller's provider call that never
    // returns: on the thread that runs signal handlers, Ctrl-C ends that
    // wait as it ends a statement's.
    const SignalThread thread = signal_thread();
    if (thread == SignalThread::raised) return false;
    SignalProbe probe;
    core::RefreshResult usable;
    try {
        GilRelease released;
        usable = core::renew_expired_credential(*state, thread == SignalThread::yes ? &probe : nullptr);
    } catch (const core::BlockInterrupted&) {
        return false;  // with the handler's exception set
    }
    if (!usable) {
        const core::CredentialFailure& failure = usable.error();
        if (failure.escaped) {
            raise_carried(*failure.escaped);
        } else {
            raise_text(PyExc_ConnectionError, failure.text);
        }
        return false;
    }
    return true;
}

PyRef credential_error_of(const core::CredentialState* state) {
    if (state != nullptr) {
        if (std::optional<std::string> text = state->last_error()) {
            return PyRef::steal(
                PyUnicode_DecodeUTF8(text->data(), static_cast<Py_ssize_t>(text->size()), "replace"));
        }
    }
    return PyRef::borrow(Py_None);
}

}  // namespace zun::py
