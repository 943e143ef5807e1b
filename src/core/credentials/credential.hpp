#pragma once
// One credential as a provider hands it over, the endpoint the provider is
// asked about, and the provider itself as the core sees it: something that
// can be called from any thread and answers with a credential, a text, or
// an exception it lets through unopened.
//
// The core never holds a Python object: the binding layer implements
// CredentialProvider around the user's callable.

#include "common/foreign_exception.hpp"
#include "common/result.hpp"
#include "core/credentials/provider_call_gate.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace zun::core {

using WallTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

struct Credential {
    std::string password;
    // A user name to log in as instead of the configured one.
    std::optional<std::string> username;
    // When the credential stops being accepted, as the provider states it.
    std::optional<WallTime> expires_at;
};

// What the provider is told on every call: always the configured
// coordinates, never a user name an earlier credential carried.
struct CredentialContext {
    std::string host;
    std::uint16_t port = 0;
    std::string user;
    std::string dbname;
};

// Why no credential came. Either a text (which never carries a secret the
// provider returned), or an exception that ended the provider's call and is
// no failure of the provider's: an interrupt or an exit request, which
// belongs to whoever ran the call. Such an escape is not recorded as a
// failure and starts no spacing; it goes back, unopened, to that caller.
// Its text names it, for when there is none (see EscapeOwner).
struct CredentialFailure {
    std::string text;
    ForeignExceptionPtr escaped;

    static CredentialFailure because(std::string text) { return CredentialFailure{std::move(text), nullptr}; }
    static CredentialFailure escape(ForeignExceptionPtr raised, std::string text) {
        return CredentialFailure{std::move(text), std::move(raised)};
    }
};

// Whom a provider call runs for, and so who raises its escape: a caller (a
// renewal at a call, a forced refresh for a checkout), or nobody (the
// background refresh, a forced refresh for the pool's warm-up). Nobody can
// raise an escape of a call of the second kind: it counts as the
// provider's failure, recorded under its text and spaced like any other,
// and is reported once through CredentialProvider::report_unraised.
enum class EscapeOwner : std::uint8_t { caller, nobody };

class CredentialProvider {
public:
    virtual ~CredentialProvider() = default;

    // Fetches one credential. Blocking; may run on any thread. Passes `gate`
    // right before its own code begins and, when the gate is closed, answers
    // with a text at once instead of fetching.
    virtual Result<Credential, CredentialFailure> call(const CredentialContext& context, ProviderCallGate& gate) = 0;

    // Reports an escape of one of its calls that nobody can raise, as the
    // provider's language reports an exception it cannot raise. Blocking;
    // may run on any thread.
    virtual void report_unraised(const ForeignException& escaped) = 0;
};

}  // namespace zun::core
