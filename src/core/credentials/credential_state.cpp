#include "core/credentials/credential_state.hpp"

#include "core/credentials/credential_schedule.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace zun::core {

namespace {

// The states whose provider this thread is calling, innermost first: a
// provider may use another driver, whose own refresh then nests here.
struct ThreadFrame {
    const CredentialState* state;
    const ThreadFrame* outer;
};

thread_local const ThreadFrame* innermost_frame = nullptr;

class FrameScope {
public:
    explicit FrameScope(const CredentialState* state) noexcept : frame_{state, innermost_frame} {
        innermost_frame = &frame_;
    }
    // Also left by a forced unwind, when the interpreter ends this thread
    // inside the provider call.
    ~FrameScope() { innermost_frame = frame_.outer; }
    FrameScope(const FrameScope&) = delete;
    FrameScope& operator=(const FrameScope&) = delete;

private:
    ThreadFrame frame_;
};

SharedText share(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

}  // namespace

bool CredentialSnapshot::differs_from(const CredentialSnapshot& other) const noexcept {
    const auto same_text = [](const SharedText& a, const SharedText& b) {
        if (a == b) return true;
        if (!a || !b) return false;
        return *a == *b;
    };
    return !same_text(password, other.password) || !same_text(username, other.username);
}

CredentialState::CredentialState(CredentialContext context, std::chrono::nanoseconds ttl,
                                 std::shared_ptr<CredentialProvider> provider,
                                 std::shared_ptr<const CredentialClock> clock)
    : context_(std::move(context)), ttl_(ttl), provider_(std::move(provider)), clock_(std::move(clock)) {}

std::shared_ptr<CredentialState> CredentialState::create(CredentialContext context, std::chrono::nanoseconds ttl,
                                                         std::shared_ptr<CredentialProvider> provider,
                                                         Credential first, SteadyTime obtained_at,
                                                         std::shared_ptr<const CredentialClock> clock) {
    std::shared_ptr<CredentialState> state(
        new CredentialState(std::move(context), ttl, std::move(provider), std::move(clock)));
    const WallTime wall = state->clock_->wall_now();
    const std::chrono::nanoseconds delay = next_refresh_delay(first.expires_at, ttl, wall);
    state->password_ = share(std::move(first.password));
    if (first.username) state->username_ = share(std::move(*first.username));
    state->expires_at_ = first.expires_at;
    state->answered_expired_ = first.expires_at && wall >= *first.expires_at;
    state->minted_at_ = obtained_at;
    state->last_provider_call_ = obtained_at;
    state->next_refresh_ = saturating_add(obtained_at, delay);
    if (first.expires_at) state->refresh_deadline_ = saturating_add(wall, delay);
    return state;
}

bool CredentialState::refresh_due_locked() const {
    if (clock_->steady_now() >= next_refresh_) return true;
    return refresh_deadline_ && clock_->wall_now() >= *refresh_deadline_;
}

bool CredentialState::refresh_due() const {
    std::shared_lock read(lock_);
    return refresh_due_locked();
}

bool CredentialState::credential_expired() const {
    std::shared_lock read(lock_);
    return expires_at_ && clock_->wall_now() >= *expires_at_;
}

bool CredentialState::refreshing_on_this_thread() const noexcept {
    for (const ThreadFrame* frame = innermost_frame; frame != nullptr; frame = frame->outer) {
        if (frame->state == this) return true;
    }
    return false;
}

RefreshResult CredentialState::refresh_credential(BlockInterrupt* interrupt) {
    // This very thread leads the refresh in flight further out: waiting for
    // its end would never end.
    if (refreshing_on_this_thread()) return CredentialFailure::because(kProviderReentered);
    for (;;) {
        RefreshTurn turn = take_refresh_turn();
        if (!turn.flight) return std::move(turn.now);
        if (turn.leads) return lead_refresh(turn.flight);
        RefreshFlight::End end = turn.flight->wait(interrupt);
        if (!end.again) return std::move(end.result);
    }
}

CredentialState::RefreshTurn CredentialState::take_refresh_turn() {
    if (stopped() || !refresh_due()) return {};
    std::lock_guard slot(flight_mutex_);
    if (flight_) return RefreshTurn{flight_, false, {}};
    // Checked again under the slot's lock: a refresh that ended meanwhile
    // has made nothing due, or recorded a failure.
    if (stopped() || !refresh_due()) return {};
    {
        std::shared_lock read(lock_);
        if (last_error_ && provider_call_too_soon(last_provider_call_, clock_->steady_now()))
            return RefreshTurn{nullptr, false, CredentialFailure::because(*last_error_)};
    }
    flight_ = std::make_shared<RefreshFlight>();
    return RefreshTurn{flight_, true, {}};
}

void CredentialState::end_flight(const std::shared_ptr<RefreshFlight>& flight, RefreshFlight::End end) {
    {
        // Cleared first, so that a waiter that asks again finds a new turn.
        std::lock_guard slot(flight_mutex_);
        if (flight_ == flight) flight_.reset();
    }
    flight->finish(std::move(end));
}

void CredentialState::abandon_refresh(const std::shared_ptr<RefreshFlight>& flight) {
    end_flight(flight, RefreshFlight::End{{}, true});
}

namespace {

// Ends the leader's flight however the leader leaves. A flight ended with
// the leader's result is not changed by this; one the leader unwinds from
// (the provider threw, or the interpreter ended the thread inside the call)
// ends as led by nobody.
class FlightLease {
public:
    FlightLease(const std::shared_ptr<RefreshFlight>& flight, CredentialState& state) noexcept
        : flight_(flight), state_(state) {}
    FlightLease(const FlightLease&) = delete;
    FlightLease& operator=(const FlightLease&) = delete;
    ~FlightLease() { state_.abandon_refresh(flight_); }

private:
    const std::shared_ptr<RefreshFlight>& flight_;
    CredentialState& state_;
};

}  // namespace

RefreshResult CredentialState::lead_refresh(const std::shared_ptr<RefreshFlight>& flight, EscapeOwner owner) {
    FlightLease lease(flight, *this);
    Result<Credential, CredentialFailure> fetched = [&] {
        FrameScope frame(this);
        return provider_->call(context_, call_gate_);
    }();
    // Nobody can raise it: from here on it is the provider's failure.
    ForeignExceptionPtr unraised;
    if (!fetched && owner == EscapeOwner::nobody) unraised = std::exchange(fetched.error().escaped, nullptr);
    RefreshResult result = settle_flight(flight, std::move(fetched));
    // Once the flight has ended: nobody waits for the report, which runs the
    // user's own hook.
    if (unraised) provider_->report_unraised(*unraised);
    return result;
}

RefreshResult CredentialState::settle_flight(const std::shared_ptr<RefreshFlight>& flight,
                                             Result<Credential, CredentialFailure> fetched) {
    const bool escaped = !fetched && fetched.error().escaped;
    // Stopped while the provider ran, or before it passed the gate: the stop
    // ended the flight and nobody waits for this answer any more; an escape
    // still belongs to the leader.
    if (stopped()) {
        end_flight(flight, RefreshFlight::End{});
        if (escaped) return std::move(fetched).error();
        return {};
    }
    // An interrupt or an exit request is no failure of the provider's:
    // nothing is recorded, nothing is held back, and the waiters ask again.
    if (escaped) {
        end_flight(flight, RefreshFlight::End{fetched.error(), true});
        return std::move(fetched).error();
    }
    const SteadyTime now = clock_->steady_now();
    const WallTime wall = clock_->wall_now();

    RefreshResult result;
    {
        std::unique_lock write(lock_);
        last_provider_call_ = now;
        if (!fetched) {
            next_refresh_ = saturating_add(now, kMinRefreshDelay);
            refresh_deadline_ = saturating_add(wall, kMinRefreshDelay);
            last_error_ = fetched.error().text;
            result = CredentialFailure::because(std::move(fetched).error().text);
        } else {
            Credential& credential = *fetched;
            const std::chrono::nanoseconds delay = next_refresh_delay(credential.expires_at, ttl_, wall);
            password_ = share(std::move(credential.password));
            username_ = credential.username ? share(std::move(*credential.username)) : nullptr;
            next_refresh_ = saturating_add(now, delay);
            refresh_deadline_.reset();
            if (credential.expires_at) refresh_deadline_ = saturating_add(wall, delay);
            expires_at_ = credential.expires_at;
            answered_expired_ = credential.expires_at && wall >= *credential.expires_at;
            last_error_.reset();
            minted_at_ = now;
        }
    }
    end_flight(flight, RefreshFlight::End{result, false});
    return result;
}

bool CredentialState::note_auth_failure() {
    std::unique_lock write(lock_);
    const std::chrono::nanoseconds backoff = auth_failure_backoff(ttl_, forced_refreshes_);
    const SteadyTime now = clock_->steady_now();
    const std::chrono::nanoseconds elapsed =
        now > minted_at_ ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - minted_at_)
                         : std::chrono::nanoseconds::zero();
    if (elapsed < backoff) return false;
    if (forced_refreshes_ != std::numeric_limits<std::uint32_t>::max()) ++forced_refreshes_;
    next_refresh_ = now;
    refresh_deadline_.reset();
    last_error_.reset();
    // The provider-call spacing after a failure must not hold this refresh back.
    last_provider_call_ = now - kMinRefreshDelay;
    return true;
}

void CredentialState::note_connected() {
    std::unique_lock write(lock_);
    forced_refreshes_ = 0;
}

CredentialSnapshot CredentialState::snapshot() const {
    std::shared_lock read(lock_);
    return CredentialSnapshot{password_, username_};
}

std::optional<std::string> CredentialState::last_error() const {
    std::shared_lock read(lock_);
    return last_error_;
}

CredentialState::Standing CredentialState::standing() const {
    std::shared_lock read(lock_);
    const auto left = [](auto due, auto now) {
        return due > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(due - now)
                         : std::chrono::nanoseconds::zero();
    };
    std::chrono::nanoseconds next = left(next_refresh_, clock_->steady_now());
    if (refresh_deadline_) next = std::min(next, left(*refresh_deadline_, clock_->wall_now()));
    return Standing{last_error_, answered_expired_, next};
}

SteadyTime CredentialState::next_refresh() const {
    std::shared_lock read(lock_);
    return next_refresh_;
}

std::optional<WallTime> CredentialState::refresh_deadline() const {
    std::shared_lock read(lock_);
    return refresh_deadline_;
}

std::uint32_t CredentialState::forced_refreshes() const {
    std::shared_lock read(lock_);
    return forced_refreshes_;
}

void CredentialState::adopt_refresher(TaskHandle task) {
    std::lock_guard guard(refresher_mutex_);
    refresher_ = std::move(task);
    // Stopped before the task was handed over: stop it now.
    if (stopped()) refresher_.stop();
}

void CredentialState::stop_refresher() {
    // A provider call in flight is not waited for: it may never return, and
    // closing a driver must not hang with it. What it answers is dropped. The
    // gate only keeps calls that have not begun from beginning.
    call_gate_.close();
    // Every wait for the refresh in flight ends now; its leader's answer,
    // whenever it comes, is dropped.
    std::shared_ptr<RefreshFlight> flight;
    {
        std::lock_guard slot(flight_mutex_);
        flight = std::move(flight_);
    }
    if (flight) flight->finish(RefreshFlight::End{});
    std::lock_guard guard(refresher_mutex_);
    refresher_.stop();
}

}  // namespace zun::core
