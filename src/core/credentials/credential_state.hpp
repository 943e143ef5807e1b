#pragma once
// The credential of a driver built with a credential provider: the current
// password and user name, when the next fetch is due, and why the last one
// failed.
//
// Shared by the driver, the pool's CredentialConnector, every connection
// attempt and every refresh in flight; the background refresher holds it
// only weakly. Two locks, always taken in this order: the refresh mutex,
// held by the one refresh that may call the provider (across the call), and
// the read-write lock, held only for short reads and writes (never across a
// provider call, a connect, an await or a sleep). No thread waits for the
// refresh mutex while holding the interpreter lock, so a provider running
// under the refresh mutex can always take that lock. The provider-call gate
// is innermost: held only to check it or close it, with nothing taken under it.

#include "common/result.hpp"
#include "core/credentials/credential.hpp"
#include "core/credentials/credential_clock.hpp"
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

    // Fetches a new credential when one is due. Blocking: calls the provider
    // on this thread under the refresh mutex. A failure is recorded (the old
    // credential stays in use) and returned; within the provider-call spacing
    // after a failure, that failure is returned again without a call. Once
    // the refresher is stopped, nothing more is fetched, a wait for another
    // thread's provider call ends, and the answer of a call still in flight
    // is dropped. Refused with kProviderReentered on a thread that is
    // already inside this state's provider call.
    //
    // Another thread's provider call may take as long as the provider likes.
    // While this waits for it, `interrupt` (when given) is asked every
    // kInterruptPollPeriod whether to give up; on its yes this throws
    // BlockInterrupted, as block_on does, having fetched nothing.
    Result<void, std::string> refresh_credential(BlockInterrupt* interrupt = nullptr);

    // The server rejected the current credential: true when a forced refresh
    // is granted (the backoff since the credential was obtained has passed),
    // making a refresh due at once.
    bool note_auth_failure();

    // A connection opened: the forced-refresh backoff starts over.
    void note_connected();

    CredentialSnapshot snapshot() const;
    std::optional<std::string> last_error() const;

    // Whether this thread is inside this state's provider call right now.
    bool refreshing_on_this_thread() const noexcept;

    // Background refresher bookkeeping. The first call of mark_started
    // returns true; adopt_refresher keeps the task so that stop_refresher can
    // wake it. stop_refresher ends every later fetch and the refresher, at
    // once and without waiting: a provider call in flight (one that passed
    // the provider-call gate) is left to finish on its thread, whenever it
    // does, and its answer is dropped; a call that has not passed the gate
    // when stop_refresher returns never begins.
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

    bool refresh_due_locked() const;
    // Takes the refresh mutex into `turn`; false when the refresher was
    // stopped meanwhile. Throws BlockInterrupted at `interrupt`'s word.
    bool wait_for_turn(std::unique_lock<std::timed_mutex>& turn, BlockInterrupt* interrupt);

    const CredentialContext context_;
    const std::chrono::nanoseconds ttl_;
    const std::shared_ptr<CredentialProvider> provider_;
    const std::shared_ptr<const CredentialClock> clock_;

    // Timed, so that a wait for it can end at a stop or an interrupt.
    std::timed_mutex refresh_mutex_;

    mutable std::shared_mutex lock_;
    SharedText password_;
    SharedText username_;
    std::optional<WallTime> expires_at_;
    SteadyTime minted_at_;
    SteadyTime last_provider_call_;
    SteadyTime next_refresh_;
    std::optional<WallTime> refresh_deadline_;
    std::optional<std::string> last_error_;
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
