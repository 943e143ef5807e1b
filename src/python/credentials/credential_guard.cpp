#include "python/credentials/credential_guard.hpp"

#include "core/credentials/credential_renewal.hpp"
#include "python/conversions/errors_to_py.hpp"

#include <string>
#include <string_view>

namespace zun::py {

namespace {

}  // namespace

bool refuse_provider_reentry(const core::CredentialState* state) {
    // The provider itself is calling: its own refresh holds the refresh
    // mutex further out on this thread, and a checkout may need a refresh.
    if (state == nullptr || !state->refreshing_on_this_thread()) return true;
    raise_text(PyExc_RuntimeError, core::kProviderReentered);
    return false;
}

bool renew_expired_credential(core::CredentialState* state) {
    if (state == nullptr) return true;
    if (!refuse_provider_reentry(state)) return false;
    // The fast path of every call: one read-locked clock comparison.
    if (!state->credential_expired()) return true;
    Result<void, std::string> usable;
    {
        GilRelease released;
        usable = core::renew_expired_credential(*state);
    }
    if (!usable) {
        raise_text(PyExc_ConnectionError, usable.error());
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
