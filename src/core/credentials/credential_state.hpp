#pragma once
// The credential of a driver built with a credential provider: the current
// password and user name, when the next fetch is due, and why the last one
// failed.
//
// Shared by the driver, the pool's CredentialConnector, every connection
// attempt and every refresh in flight; the background refresher holds it
// only weakly. One refresh at a time may call the provider: the one that
// leads the state's RefreshFlight; every other caller waits for that
// flight's end. Locks, always taken in this order: the flight slot's
// mutex, then the read-write lock, each held only for short reads and
// writes (never across a provider call, a connect, an await or a sleep).
// The provider-call gate is innermost: held only to check it or close it,
// with nothing taken under it.

#include "common/result.hpp"
#include "core/credentials/credential.hpp"
#include "core/credentials/credential_clock.hpp"
#include "core/credentials/refresh_flight.hpp"
#include "core/runtime/block_interrupt.hpp"
#include "core/runtime/task_handle.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace zun::core {

using SharedText = std::shared_ptr<const std::string>;

// The credential one connection attempt uses: handles on immutable texts, so
// a later refresh replaces them without disturbing the attempt.
struct CredentialSnapshot {
    SharedText password;
    SharedText username;  // null: log in as the configured user

    // Whether `other` names a different password or user name.
    bool differs_from(const CredentialSnapshot& other) const noexcept;
};

// The text of the refusal below, returned by refresh_credential when the
// provider of a state calls back into a driver operation that would refresh
// that same state on the same thread.
inline constexpr const char* kProviderReentered =
    "django_zun: the credential_provider called back into the driver whose credential it is renewing; a "
    "provider must not use that driver";

class CredentialState {
public:
    // After a first successful provider call that returned at `obtained_at`
    // (read from `clock`).
    static std::shared_ptr<CredentialState> create(CredentialContext context, std::chrono::nanoseconds ttl,
                                                   std::shared_ptr<CredentialProvider> provider, Credential first,
                                                   SteadyTime obtained_at,
                                                   std::shared_ptr<const CredentialClock> clock);

    CredentialState(const CredentialState&) = delete;
    CredentialState& operator=(const CredentialState&) = delete;

    // The next monotonic instant, or the wall-clock deadline, has passed.
    bool refresh_due() const;
    // The current credential's stated expiry has passed.
    bool credential_expired() const;

    // Fetches a new credential when one is due. Blocking: leads a refresh
    // (calls the provider on this thread) when none is in flight, else waits
    // on this thread for the end of the one in flight and takes its result.
    // A failure is recorded (the old credential stays in use) and returned;
    // within the provider-call spacing after a failure, that failure is
    // returned again without a call. An escape (CredentialFailure::escaped)
    // is returned to the leader alone, recorded nowhere; its waiters ask
    // again. Once the refresher is stopped, nothing more is fetched, every
    // wait for a refresh in flight ends, and the answer of a call still in
    // flight is dropped. Refused with kProviderReentered on a thread that is
    // already inside this state's provider call.
    //
    // Another thread's provider call may take as long as the provider likes.
    // While this waits for it, `interrupt` (when given) is asked every
    // kInterruptPollPeriod whether to give up; on its yes this throws
    // BlockInterrupted, as block_on does, having fetched nothing.
    RefreshResult refresh_credential(BlockInterrupt* interrupt = nullptr);

    // A caller's turn at a refresh: nothing to do (`flight` empty, `now` the
    // answer), the refresh in flight to wait for, or a new one to lead.
    struct RefreshTurn {
        std::shared_ptr<RefreshFlight> flight;
        bool leads = false;
        RefreshResult now;
    };
    RefreshTurn take_refresh_turn();

    // The leader's part of the flight take_refresh_turn handed it: calls the
    // provider on this thread, records the answer and ends the flight for
    // its waiters (also when this unwinds). Returns the leader's own result.
    // An escape of a call run for nobody is recorded as a failure under its
    // text, and reported once the flight has ended.
    RefreshResult lead_refresh(const std::shared_ptr<RefreshFlight>& flight,
                               EscapeOwner owner = EscapeOwner::caller);

    // Ends `flight` as led by nobody (its leader could not start): the
    // waiters ask again.
    void abandon_refresh(const std::shared_ptr<RefreshFlight>& flight);

    // The server rejected the current credential: true when a forced refresh
    // is granted (the backoff since the credential was obtained has passed),
    // making a refresh due at once.
    bool note_auth_failure();

    // A connection opened: the forced-refresh backoff starts over.
    void note_connected();

    CredentialSnapshot snapshot() const;
    std::optional<std::string> last_error() const;

    // Why the credential in use is what it is, read at one instant: for the
    // text of a call that finds it past its expiry.
    struct Standing {
        // The last provider call failed with this text.
        std::optional<std::string> last_error;
        // The provider's last answer was already past its stated expiry
        // when it came (rather than expiring later).
        bool answered_expired = false;
        // How long until a fetch is due, on whichever clock comes first;
        // zero when one is due now.
        std::chrono::nanoseconds next_fetch_in{0};
    };
    Standing standing() const;

    // Whether this thread is inside this state's provider call right now.
    bool refreshing_on_this_thread() const noexcept;

    // Background refresher bookkeeping. The first call of mark_started
    // returns true; adopt_refresher keeps the task so that stop_refresher can
    // wake it. stop_refresher ends every later fetch and the refresher, at
    // once and without waiting: a provider call in flight (one that passed
    // the provider-call gate) is left to finish on its thread, whenever it
    // does, and its answer is dropped; a call that has not passed the gate
    // when stop_refresher returns never begins; every wait for the refresh
    // in flight ends at once.
    bool mark_started() noexcept { return !started_.exchange(true); }
    void adopt_refresher(TaskHandle task);
    void stop_refresher();
    bool stopped() const noexcept { return call_gate_.closed(); }

    // The instant the refresher should wake at.
    SteadyTime next_refresh() const;
    std::optional<WallTime> refresh_deadline() const;
    std::uint32_t forced_refreshes() const;
    const CredentialClock& clock() const noexcept { return *clock_; }
    const CredentialContext& context() const noexcept { return context_; }

private:
    CredentialState(CredentialContext context, std::chrono::nanoseconds ttl,
                    std::shared_ptr<CredentialProvider> provider, std::shared_ptr<const CredentialClock> clock);

    // Records the provider's answer and ends the leader's flight with it.
    RefreshResult settle_flight(const std::shared_ptr<RefreshFlight>& flight,
                                Result<Credential, CredentialFailure> fetched);

    bool refresh_due_locked() const;
    // Clears the flight slot if it still holds `flight`, then ends `flight`.
    void end_flight(const std::shared_ptr<RefreshFlight>& flight, RefreshFlight::End end);

    const CredentialContext context_;
    const std::chrono::nanoseconds ttl_;
    const std::shared_ptr<CredentialProvider> provider_;
    const std::shared_ptr<const CredentialClock> clock_;

    std::mutex flight_mutex_;
    std::shared_ptr<RefreshFlight> flight_;  // the refresh in flight, under flight_mutex_

    mutable std::shared_mutex lock_;
    SharedText password_;
    SharedText username_;
    std::optional<WallTime> expires_at_;
    SteadyTime minted_at_;
    SteadyTime last_provider_call_;
    SteadyTime next_refresh_;
    std::optional<WallTime> refresh_deadline_;
    std::optional<std::string> last_error_;
    bool answered_expired_ = false;
    std::uint32_t forced_refreshes_ = 0;

    std::atomic<bool> started_{false};
    // Closed by stop_refresher; the provider passes it right before its own
    // code begins, so that a stop between refresh_credential's checks and
    // that point still keeps the call from beginning.
    ProviderCallGate call_gate_;
    std::mutex refresher_mutex_;
    TaskHandle refresher_;  // under refresher_mutex_
};

}  // namespace zun::core
