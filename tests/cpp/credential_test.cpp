// The credential cache against a hand-driven clock and a scripted provider:
// when a fetch is due (stated expiry, ttl, failures and their spacing), the
// forced-refresh backoff, renewal of an expired credential with its texts, a
// provider calling back into its own refresh, stopping (which waits for no
// provider call in flight and keeps any later one from beginning), a wait
// behind another thread's call, and expiry timestamps with their refusals.

#include "core/credentials/credential_clock.hpp"
#include "core/credentials/credential_expiry.hpp"
#include "core/credentials/credential_refresher.hpp"
#include "core/credentials/credential_renewal.hpp"
#include "core/credentials/credential_schedule.hpp"
#include "core/credentials/credential_state.hpp"
#include "core/credentials/usable_credential.hpp"
#include "core/runtime/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zun::core {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

class ManualClock final : public CredentialClock {
public:
    SteadyTime steady_now() const override { return steady; }
    WallTime wall_now() const override { return wall; }

    // Both clocks move together unless a test moves one alone.
    void advance(nanoseconds by) {
        steady += by;
        wall += std::chrono::duration_cast<WallTime::duration>(by);
    }

    SteadyTime steady{std::chrono::hours(1000)};
    WallTime wall{std::chrono::seconds(1'700'000'000)};
};

// Stands for an interrupt the user's code raised inside the provider.
struct TestEscape final : ForeignException {};

// Answers from a script, then with the fallback; counts the calls that
// passed the gate. `before_gate` runs first, where a stop may still land
// after every check refresh_credential makes. While `escapes` holds
// something, a call lets the next one through instead of answering.
class ScriptedProvider final : public CredentialProvider {
public:
    Result<Credential, CredentialFailure> call(const CredentialContext& context, ProviderCallGate& gate) override {
        if (before_gate) before_gate();
        if (!gate.enter()) return CredentialFailure::because("not begun: the gate is closed");
        ++calls;
        last_context = context;
        if (during_call) during_call();
        if (!escapes.empty()) {
            ForeignExceptionPtr next = std::move(escapes.front());
            escapes.pop_front();
            return CredentialFailure::escape(std::move(next), "escaped");
        }
        if (script.empty()) return Credential{"fallback", std::nullopt, std::nullopt};
        auto next = std::move(script.front());
        script.pop_front();
        if (!next) return CredentialFailure::because(std::move(next).error());
        return std::move(next).value();
    }

    void report_unraised(const ForeignException& escaped) override { reported.push_back(&escaped); }

    std::deque<Result<Credential, std::string>> script;
    std::deque<ForeignExceptionPtr> escapes;
    std::vector<const ForeignException*> reported;
    std::function<void()> before_gate;
    std::function<void()> during_call;
    int calls = 0;
    CredentialContext last_context;
};

Credential plain(std::string password) { return Credential{std::move(password), std::nullopt, std::nullopt}; }

struct Fixture {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();

    std::shared_ptr<CredentialState> make(Credential first, nanoseconds ttl = 600s) {
        return CredentialState::create(CredentialContext{"db.example", 5432, "app", "main"}, ttl, provider,
                                       std::move(first), clock->steady, clock);
    }
    WallTime in(nanoseconds from_now) const {
        return clock->wall + std::chrono::duration_cast<WallTime::duration>(from_now);
    }
};

// ---- schedule arithmetic -------------------------------------------------------

struct DelayCase {
    std::optional<nanoseconds> expires_in;  // none: no stated expiry
    nanoseconds ttl;
    nanoseconds expected;
};

class NextRefreshDelay : public ::testing::TestWithParam<DelayCase> {};

TEST_P(NextRefreshDelay, FollowsTheExpiryOrTheTtl) {
    const DelayCase& c = GetParam();
    const WallTime now{std::chrono::seconds(1'700'000'000)};
    std::optional<WallTime> expires;
    if (c.expires_in) expires = now + std::chrono::duration_cast<WallTime::duration>(*c.expires_in);
    EXPECT_EQ(next_refresh_delay(expires, c.ttl, now), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NextRefreshDelay,
    ::testing::Values(DelayCase{std::nullopt, 600s, 600s},           // the ttl unchanged
                      DelayCase{std::nullopt, 1ms, 1ms},             // no floor without expiry
                      DelayCase{900s, 600s, 600s},                   // 300 s before expiry
                      DelayCase{300s, 600s, 5s},                     // exactly the margin left: floor
                      DelayCase{200s, 600s, 100s},                   // half of what is left
                      DelayCase{nanoseconds(299'999'999'999), 600s, nanoseconds(149'999'999'999)},
                      DelayCase{8s, 600s, 5s},                       // 4 s would be under the floor
                      DelayCase{10500ms, 600s, 5250ms},
                      DelayCase{-30s, 600s, 5s}));                   // already past

TEST(AuthFailureBackoff, DoublesFromTheTtlOrFiveSecondsUpToTheCap) {
    const nanoseconds long_ttl[] = {5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s, 300s};
    const nanoseconds one_second_ttl[] = {1s, 2s, 4s, 8s, 16s, 32s, 64s, 64s, 64s};
    for (std::uint32_t forced = 0; forced < 9; ++forced) {
        EXPECT_EQ(auth_failure_backoff(600s, forced), long_ttl[forced]) << forced;
        EXPECT_EQ(auth_failure_backoff(1s, forced), one_second_ttl[forced]) << forced;
    }
    EXPECT_EQ(auth_failure_backoff(600s, std::numeric_limits<std::uint32_t>::max()), 300s);
}

TEST(ProviderCallSpacing, CountsWholeSeconds) {
    const SteadyTime t{std::chrono::hours(5)};
    EXPECT_TRUE(provider_call_too_soon(t, t));
    EXPECT_TRUE(provider_call_too_soon(t, t + 4999ms));
    EXPECT_FALSE(provider_call_too_soon(t, t + 5s));
    EXPECT_TRUE(provider_call_too_soon(t, t - 1s));  // a clock that reads earlier
}

TEST(RefresherWait, ClampsBetweenOneSecondAndAMinute) {
    const SteadyTime now{std::chrono::hours(5)};
    EXPECT_EQ(refresher_wait(now - 10s, now), 1s);
    EXPECT_EQ(refresher_wait(now + 300ms, now), 1s);
    EXPECT_EQ(refresher_wait(now + 42s, now), 42s);
    EXPECT_EQ(refresher_wait(now + 600s, now), 60s);
}

TEST(Saturation, SumsStopAtTheEndOfTheClock) {
    EXPECT_EQ(saturating_add(SteadyTime::max() - 1s, 10s), SteadyTime::max());
    EXPECT_EQ(saturating_add(WallTime{}, nanoseconds::max()), WallTime::max());
    EXPECT_EQ(credential_ttl_from_seconds(1e300), nanoseconds::max());
    EXPECT_EQ(credential_ttl_from_seconds(1.5), 1500ms);
    // An expiry at the end of the clock: the next fetch is as far away as
    // the clock allows, not an overflowed instant in the past.
    const WallTime now{std::chrono::seconds(1'700'000'000)};
    EXPECT_GT(next_refresh_delay(WallTime::max(), 600s, now), std::chrono::hours(24 * 365 * 100));
}

// ---- the state -----------------------------------------------------------------

TEST(CredentialState, WithoutExpiryTheTtlDecidesTheNextFetch) {
    Fixture f;
    auto state = f.make(plain("one"));
    EXPECT_FALSE(state->refresh_deadline());
    f.clock->advance(599s);
    EXPECT_FALSE(state->refresh_due());
    ASSERT_TRUE(state->refresh_credential());
    EXPECT_EQ(f.provider->calls, 0);
    f.clock->advance(1s);
    EXPECT_TRUE(state->refresh_due());
    ASSERT_TRUE(state->refresh_credential());
    EXPECT_EQ(f.provider->calls, 1);
    EXPECT_EQ(*state->snapshot().password, "fallback");
    EXPECT_EQ(state->next_refresh(), f.clock->steady + 600s);
    // The provider is told the configured coordinates.
    EXPECT_EQ(f.provider->last_context.host, "db.example");
    EXPECT_EQ(f.provider->last_context.port, 5432);
    EXPECT_EQ(f.provider->last_context.user, "app");
    EXPECT_EQ(f.provider->last_context.dbname, "main");
}

TEST(CredentialState, AStatedExpirySetsBothDuePoints) {
    Fixture f;
    auto state = f.make(Credential{"one", "alice", f.in(900s)});
    EXPECT_EQ(state->next_refresh(), f.clock->steady + 600s);
    EXPECT_EQ(state->refresh_deadline(), f.in(600s));
    EXPECT_EQ(*state->snapshot().username, "alice");
    // The wall clock alone reaching the deadline (a suspended machine) is enough.
    f.clock->wall += 600s;
    EXPECT_TRUE(state->refresh_due());
}

TEST(CredentialState, AFailedFetchKeepsTheOldCredentialAndRetriesAfterFiveSeconds) {
    Fixture f;
    auto state = f.make(plain("one"), 10s);
    f.provider->script.push_back(std::string("token service down"));
    f.clock->advance(10s);
    auto failed = state->refresh_credential();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "token service down");
    EXPECT_EQ(state->last_error(), "token service down");
    EXPECT_EQ(*state->snapshot().password, "one");

    f.clock->advance(4s);
    ASSERT_TRUE(state->refresh_credential());  // nothing due yet
    EXPECT_EQ(f.provider->calls, 1);
    f.clock->advance(1s);
    ASSERT_TRUE(state->refresh_credential());
    EXPECT_EQ(f.provider->calls, 2);
    EXPECT_EQ(state->last_error(), std::nullopt);
    EXPECT_EQ(*state->snapshot().password, "fallback");
}

TEST(CredentialState, DueThroughTheWallClockButTooSoonAfterAFailureReturnsThatFailure) {
    Fixture f;
    auto state = f.make(plain("one"), 10s);
    f.provider->script.push_back(std::string("down"));
    f.clock->advance(10s);
    ASSERT_FALSE(state->refresh_credential());
    f.clock->steady += 3s;
    f.clock->wall += 6s;  // past the 5 s deadline on the wall clock only
    ASSERT_TRUE(state->refresh_due());
    auto again = state->refresh_credential();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, "down");
    EXPECT_EQ(f.provider->calls, 1);
}

TEST(CredentialState, ALaterCredentialWithoutUserNameFallsBackToTheConfiguredUser) {
    Fixture f;
    auto state = f.make(Credential{"one", "alice", std::nullopt}, 1s);
    f.clock->advance(1s);
    ASSERT_TRUE(state->refresh_credential());
    EXPECT_EQ(state->snapshot().username, nullptr);
}

TEST(CredentialState, SnapshotsCompareByContent) {
    const auto text = [](const char* s) { return std::make_shared<const std::string>(s); };
    const CredentialSnapshot a{text("pw"), nullptr};
    EXPECT_FALSE(a.differs_from(CredentialSnapshot{text("pw"), nullptr}));
    EXPECT_TRUE(a.differs_from(CredentialSnapshot{text("other"), nullptr}));
    EXPECT_TRUE(a.differs_from(CredentialSnapshot{text("pw"), text("bob")}));
    const CredentialSnapshot bob{text("pw"), text("bob")};
    EXPECT_FALSE(bob.differs_from(CredentialSnapshot{text("pw"), text("bob")}));
    EXPECT_TRUE(bob.differs_from(CredentialSnapshot{text("pw"), text("eve")}));
}

TEST(CredentialState, ForcedRefreshesWaitForTheBackoffSinceTheCredentialWasObtained) {
    Fixture f;
    auto state = f.make(plain("one"));
    f.clock->advance(4s);
    EXPECT_FALSE(state->note_auth_failure());  // too fresh to blame
    f.clock->advance(1s);
    ASSERT_TRUE(state->note_auth_failure());
    EXPECT_EQ(state->forced_refreshes(), 1u);
    EXPECT_TRUE(state->refresh_due());
    EXPECT_EQ(state->refresh_deadline(), std::nullopt);
    ASSERT_TRUE(state->refresh_credential());
    EXPECT_EQ(f.provider->calls, 1);
    // The next one waits 10 s after this credential.
    f.clock->advance(9s);
    EXPECT_FALSE(state->note_auth_failure());
    f.clock->advance(1s);
    EXPECT_TRUE(state->note_auth_failure());
    EXPECT_EQ(state->forced_refreshes(), 2u);
    state->note_connected();
    EXPECT_EQ(state->forced_refreshes(), 0u);
}

TEST(CredentialState, AForcedRefreshIsNotHeldBackByARecentFailure) {
    Fixture f;
    auto state = f.make(plain("one"), 10s);
    f.provider->script.push_back(std::string("down"));
    f.clock->advance(10s);
    ASSERT_FALSE(state->refresh_credential());
    f.clock->advance(1s);
    ASSERT_TRUE(state->note_auth_failure());
    EXPECT_EQ(state->last_error(), std::nullopt);
    ASSERT_TRUE(state->refresh_credential());
    EXPECT_EQ(f.provider->calls, 2);
}

// ---- renewal at the call -------------------------------------------------------

TEST(RenewExpiredCredential, ExpiryWithFailingRenewals) {
    Fixture f;
    auto state = f.make(Credential{"one", std::nullopt, f.in(10s)});
    // Fresh: the fast path calls nothing.
    ASSERT_TRUE(renew_expired_credential(*state));
    EXPECT_EQ(f.provider->calls, 0);

    f.provider->script.push_back(std::string("first failure"));
    f.provider->script.push_back(std::string("second failure"));
    f.clock->advance(10s);
    auto failed = renew_expired_credential(*state);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text,
              "django_zun: the database credential expired and could not be renewed: first failure");
    EXPECT_EQ(f.provider->calls, 1);

    // Within 5 s nothing is due: no call, and the text still names the
    // failure that left the credential expired.
    f.clock->advance(4s);
    auto waiting = renew_expired_credential(*state);
    ASSERT_FALSE(waiting);
    EXPECT_EQ(waiting.error().text,
              "django_zun: the database credential expired and could not be renewed: first failure");
    EXPECT_EQ(f.provider->calls, 1);

    f.clock->advance(1s);
    auto second = renew_expired_credential(*state);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text,
              "django_zun: the database credential expired and could not be renewed: second failure");
    EXPECT_EQ(f.provider->calls, 2);

    f.clock->advance(5s);
    ASSERT_TRUE(renew_expired_credential(*state));
    EXPECT_EQ(*state->snapshot().password, "fallback");
}

constexpr const char* kAnsweredExpired =
    "django_zun: the database credential is past its stated expiry and the provider returned another expired one";

TEST(RenewExpiredCredential, AnAlreadyExpiredAnswerIsRefusedAndRetriedAfterFiveSeconds) {
    Fixture f;
    auto state = f.make(Credential{"one", std::nullopt, f.in(-1s)});
    EXPECT_EQ(state->next_refresh(), f.clock->steady + 5s);
    auto refused = renew_expired_credential(*state);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, kAnsweredExpired);
    EXPECT_EQ(f.provider->calls, 0);
}

// A call that finds the credential expired while no fetch is due names what
// the provider really did: a good answer that has expired since is not "an
// expired one returned", and the call says when the provider will be asked.
TEST(RenewExpiredCredential, TheTextTellsAnAnswerThatExpiredLaterFromAnExpiredAnswer) {
    Fixture f;
    // Two seconds left: the next fetch is due after five.
    auto state = f.make(Credential{"one", std::nullopt, f.in(2s)});
    f.clock->advance(2s + 600ms);
    auto waiting = renew_expired_credential(*state);
    ASSERT_FALSE(waiting);
    EXPECT_EQ(waiting.error().text,
              "django_zun: the database credential is past its stated expiry; the provider will next be asked for "
              "one in 2.4 s");
    EXPECT_EQ(f.provider->calls, 0);

    // Once due, the provider is asked; this time it answers with one
    // already expired, and until the next fetch that is what calls say.
    f.provider->script.push_back(Credential{"two", std::nullopt, f.in(-1s)});
    f.clock->advance(2400ms);
    auto answered = renew_expired_credential(*state);
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error().text, kAnsweredExpired);
    EXPECT_EQ(f.provider->calls, 1);
    f.clock->advance(4s);
    auto still = renew_expired_credential(*state);
    ASSERT_FALSE(still);
    EXPECT_EQ(still.error().text, kAnsweredExpired);
    EXPECT_EQ(f.provider->calls, 1);

    // A good one again (a second left when it comes), which expires long
    // before its next fetch is due.
    f.provider->script.push_back(Credential{"three", std::nullopt, f.in(2s)});
    f.clock->advance(1s);
    ASSERT_TRUE(renew_expired_credential(*state));
    EXPECT_EQ(f.provider->calls, 2);
    f.clock->advance(4s + 950ms);
    auto later = renew_expired_credential(*state);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().text,
              "django_zun: the database credential is past its stated expiry; the provider will next be asked for "
              "one in 0.1 s");
    EXPECT_EQ(f.provider->calls, 2);
}

TEST(RenewExpiredCredential, AnOperationTaskRenewsOnTheBlockingPool) {
    Fixture f;
    auto state = f.make(Credential{"one", std::nullopt, f.in(10s)});
    std::thread::id provider_thread;
    f.provider->during_call = [&] { provider_thread = std::this_thread::get_id(); };
    Runtime runtime(1);
    ASSERT_TRUE(*runtime.block_on(renew_expired_credential_async(state, nullptr)));  // fresh: nothing to do
    EXPECT_EQ(f.provider->calls, 0);

    f.clock->advance(10s);
    f.provider->script.push_back(std::string("down"));
    auto failed = *runtime.block_on(renew_expired_credential_async(state, nullptr));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "django_zun: the database credential expired and could not be renewed: down");
    EXPECT_EQ(f.provider->calls, 1);
    EXPECT_NE(provider_thread, std::this_thread::get_id());
}

// ---- re-entry and stop ---------------------------------------------------------

TEST(CredentialState, AProviderCallingBackIntoItsOwnRefreshIsRefusedNotDeadlocked) {
    Fixture f;
    auto state = f.make(plain("one"), 1s);
    std::optional<RefreshResult> inner;
    bool inside = false;
    f.provider->during_call = [&] {
        inside = state->refreshing_on_this_thread();
        inner.emplace(state->refresh_credential());
    };
    f.clock->advance(1s);
    ASSERT_TRUE(state->refresh_credential());
    EXPECT_TRUE(inside);
    ASSERT_TRUE(inner.has_value());
    ASSERT_FALSE(*inner);
    EXPECT_EQ(inner->error().text, kProviderReentered);
    EXPECT_FALSE(state->refreshing_on_this_thread());
    EXPECT_EQ(state->last_error(), std::nullopt);  // the refusal is not recorded
}

TEST(CredentialState, ProvidersOfOtherStatesMayNest) {
    Fixture f;
    auto outer = f.make(plain("one"), 1s);
    auto other_provider = std::make_shared<ScriptedProvider>();
    auto inner = CredentialState::create(CredentialContext{}, 1s, other_provider, plain("x"), f.clock->steady,
                                         f.clock);
    f.provider->during_call = [&] { EXPECT_TRUE(inner->refresh_credential()); };
    f.clock->advance(1s);
    ASSERT_TRUE(outer->refresh_credential());
    EXPECT_EQ(other_provider->calls, 1);
}

TEST(CredentialState, NothingIsFetchedOnceStopped) {
    Fixture f;
    auto state = f.make(plain("one"), 1s);
    state->stop_refresher();
    f.clock->advance(10s);
    ASSERT_TRUE(state->refresh_credential());
    EXPECT_EQ(f.provider->calls, 0);
}

TEST(CredentialState, AStopAfterTheChecksButBeforeTheProviderCallKeepsTheCallFromBeginning) {
    Fixture f;
    auto state = f.make(plain("one"), 1s);
    f.provider->script.push_back(plain("fetched after the stop"));
    // The stop lands after refresh_credential found a refresh due and the
    // refresher running, as a close on another thread may.
    f.provider->before_gate = [&] { state->stop_refresher(); };
    f.clock->advance(1s);
    ASSERT_TRUE(state->refresh_credential());
    EXPECT_EQ(f.provider->calls, 0);
    EXPECT_EQ(state->last_error(), std::nullopt);
    EXPECT_EQ(*state->snapshot().password, "one");
}

// A provider call that blocks on the test's word, on a thread of its own.
class HeldCall {
public:
    HeldCall(Fixture& f, const std::shared_ptr<CredentialState>& state) {
        auto released = release_.get_future().share();
        f.provider->during_call = [this, released] {
            entered_.set_value();
            released.wait();
        };
        refresh_ = std::async(std::launch::async, [state] { return state->refresh_credential(); });
        entered_.get_future().wait();
    }
    ~HeldCall() { release(); }

    void release() {
        if (!released_) release_.set_value();
        released_ = true;
    }
    RefreshResult result() {
        release();
        return refresh_.get();
    }

private:
    std::promise<void> entered_;
    std::promise<void> release_;
    bool released_ = false;
    std::future<RefreshResult> refresh_;
};

TEST(CredentialState, StopLeavesTheProviderCallInFlightAndDropsItsAnswer) {
    Fixture f;
    auto state = f.make(plain("one"), 1s);
    f.provider->script.push_back(std::string("answered after the stop"));
    f.clock->advance(1s);
    HeldCall held(f, state);

    auto stopping = std::async(std::launch::async, [&] { state->stop_refresher(); });
    const bool stopped_at_once = stopping.wait_for(5s) == std::future_status::ready;
    held.release();
    EXPECT_TRUE(stopped_at_once);
    EXPECT_TRUE(held.result());
    EXPECT_EQ(state->last_error(), std::nullopt);
    EXPECT_EQ(*state->snapshot().password, "one");
}

// Asked about giving up; says yes at its `yes_at`-th question.
struct CountingInterrupt final : BlockInterrupt {
    explicit CountingInterrupt(int yes) : yes_at(yes) {}
    bool interrupted() override { return ++asked >= yes_at; }
    int yes_at;
    int asked = 0;
};

TEST(CredentialState, AWaitBehindAProviderCallInFlightEndsAtAnInterruptOrAStop) {
    Fixture f;
    auto state = f.make(Credential{"one", std::nullopt, f.in(1s)});
    f.clock->advance(5s);  // expired, and a refresh due
    HeldCall held(f, state);

    CountingInterrupt interrupt(2);
    EXPECT_THROW((void)renew_expired_credential(*state, &interrupt), BlockInterrupted);
    EXPECT_EQ(interrupt.asked, 2);

    // A waiter without an interrupt ends when the refresher is stopped.
    auto waiting = std::async(std::launch::async, [&] { return state->refresh_credential(); });
    EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
    state->stop_refresher();
    const bool ended = waiting.wait_for(5s) == std::future_status::ready;
    held.release();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(waiting.get());
    EXPECT_EQ(f.provider->calls, 1);
}

// ---- one refresh in flight ------------------------------------------------------

constexpr const char* kClosedText = "pool error: Pool has been closed";

// A provider call held until the test lets every held call go.
struct Hold {
    explicit Hold(ScriptedProvider& provider) {
        provider.during_call = [this] {
            if (entered.fetch_add(1) == 0) first_entered.set_value();
            released.wait();
        };
    }
    ~Hold() { release(); }
    void wait_entered() { first_entered.get_future().wait(); }
    void release() {
        if (!let_go) release_all.set_value();
        let_go = true;
    }

    std::atomic<int> entered{0};
    std::promise<void> first_entered;
    std::promise<void> release_all;
    std::shared_future<void> released = release_all.get_future().share();
    bool let_go = false;
};

std::size_t process_threads() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// Polls `done` for up to `limit`.
bool becomes_true(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Runs `lead` on a thread of its own, whose provider call lets `raised`
// through once it is let go, and a blocking renewal that comes behind that
// call while it is held. Returns the leader's result and the renewal's.
std::pair<RefreshResult, RefreshResult> escape_with_a_waiter(Fixture& f, CredentialState& state,
                                                              ForeignExceptionPtr raised,
                                                              const std::function<RefreshResult()>& lead) {
    f.provider->escapes.push_back(std::move(raised));
    Hold hold(*f.provider);
    auto leader = std::async(std::launch::async, lead);
    hold.wait_entered();
    auto waiter = std::async(std::launch::async, [&] { return renew_expired_credential(state); });
    EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
    hold.release();
    RefreshResult led = leader.get();
    RefreshResult behind = waiter.get();
    f.provider->during_call = nullptr;  // it refers to `hold`
    return {std::move(led), std::move(behind)};
}

TEST(RefreshFlight, AnEscapeGoesToItsCallerAloneIsNotRecordedAndHoldsNothingBack) {
    Fixture f;
    auto state = f.make(Credential{"one", std::nullopt, f.in(1s)});
    f.clock->advance(5s);  // expired, and a refresh due
    auto raised = std::make_shared<const TestEscape>();
    // A caller behind the escaping call asks again, and calls the provider itself.
    auto [escaped, waited] = escape_with_a_waiter(f, *state, raised, [&] { return renew_expired_credential(*state); });
    ASSERT_FALSE(escaped);
    EXPECT_EQ(escaped.error().escaped, raised);
    EXPECT_TRUE(waited);
    EXPECT_EQ(f.provider->calls, 2);
    EXPECT_EQ(state->last_error(), std::nullopt);
    EXPECT_EQ(*state->snapshot().password, "fallback");

    // Nor is a lone escape spaced: the next call asks the provider at once.
    auto again = f.make(Credential{"one", std::nullopt, f.in(1s)});
    f.clock->advance(5s);
    f.provider->escapes.push_back(raised);
    ASSERT_FALSE(renew_expired_credential(*again));
    EXPECT_TRUE(again->refresh_due());
    EXPECT_TRUE(renew_expired_credential(*again));
    EXPECT_EQ(f.provider->calls, 4);
}

TEST(RefreshFlight, AnEscapeOfACallRunForNobodyIsAFailureReportedOnce) {
    Fixture f;
    auto state = f.make(Credential{"one", std::nullopt, f.in(1s)});
    f.clock->advance(5s);  // expired, and a refresh due
    auto raised = std::make_shared<const TestEscape>();
    CredentialState::RefreshTurn turn = state->take_refresh_turn();
    ASSERT_TRUE(turn.leads);
    // A caller behind it shares its outcome instead of asking again.
    auto [failed, shared] = escape_with_a_waiter(
        f, *state, raised, [&] { return state->lead_refresh(turn.flight, EscapeOwner::nobody); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().escaped, nullptr);
    EXPECT_EQ(failed.error().text, "escaped");
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error().text, "django_zun: the database credential expired and could not be renewed: escaped");
    EXPECT_EQ(f.provider->calls, 1);
    EXPECT_EQ(f.provider->reported, std::vector<const ForeignException*>{raised.get()});
    EXPECT_EQ(state->last_error(), "escaped");
    // Spaced like any failure.
    EXPECT_FALSE(state->refresh_due());
    f.clock->advance(5s);
    EXPECT_TRUE(state->refresh_due());
}

TEST(RefreshFlight, TasksWaitForTheOneCallInFlightWithoutHoldingThreads) {
    Fixture f;
    auto state = f.make(Credential{"one", std::nullopt, f.in(1s)});
    f.clock->advance(5s);
    Hold hold(*f.provider);
    Runtime runtime(1);
    const std::size_t threads_before = process_threads();

    constexpr int kTasks = 300;
    std::atomic<int> renewed{0};
    std::atomic<int> ended{0};
    for (int i = 0; i < kTasks; ++i) {
        runtime.spawn([&]() -> boost::asio::awaitable<void> {
            std::optional<RefreshResult> result = co_await renew_expired_credential_async(state, nullptr);
            if (result && *result) renewed.fetch_add(1);
            ended.fetch_add(1);
        });
    }
    hold.wait_entered();
    // One waiter's cancel ends its wait at once, the call still held.
    auto cell = std::make_shared<CancelCell>();
    std::atomic<bool> cancelled_wait_ended{false};
    std::optional<RefreshResult> cancelled_result{CredentialFailure::because("not ended")};
    runtime.spawn([&]() -> boost::asio::awaitable<void> {
        cancelled_result = co_await renew_expired_credential_async(state, cell);
        cancelled_wait_ended = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(cancelled_wait_ended);
    (void)cell->mark_cancelled();
    EXPECT_TRUE(becomes_true([&] { return cancelled_wait_ended.load(); }));
    EXPECT_FALSE(cancelled_result.has_value());

    // The one provider call holds one blocking thread; the waiters hold none.
    EXPECT_LE(process_threads(), threads_before + 2);
    EXPECT_EQ(ended, 0);
    hold.release();
    EXPECT_TRUE(becomes_true([&] { return ended.load() == kTasks; }));
    EXPECT_EQ(renewed, kTasks);
    EXPECT_EQ(f.provider->calls, 1);
}

// A receiver-mode task: spawned with its own end of the channel.
void spawn_delivery(Runtime& runtime, const std::shared_ptr<CredentialState>& state, std::atomic<bool>& ran,
                    std::atomic<bool>& ended, OneshotSender<QueryOutcome> sender) {
    auto operation = [](std::atomic<bool>& flag) -> boost::asio::awaitable<QueryOutcome> {
        flag = true;
        co_return QueryOutcome::Version{150000};
    };
    auto delivery = deliver_with_usable_credential(state, operation(ran), std::move(sender));
    // A callable, which the runtime keeps alive while its coroutine runs.
    runtime.spawn([&ended, delivery = std::move(delivery)]() mutable -> boost::asio::awaitable<void> {
        co_await std::move(delivery);
        ended = true;
    });
}

TEST(RefreshFlight, AReceiverModeTaskStopsWaitingOnceItsReceivingEndIsGone) {
    Fixture f;
    auto state = f.make(Credential{"one", std::nullopt, f.in(1s)});
    f.clock->advance(5s);
    Hold hold(*f.provider);
    Runtime runtime(1);

    std::atomic<bool> dropped_ran{false};
    std::atomic<bool> dropped_ended{false};
    {
        auto [sender, receiver] = make_oneshot<QueryOutcome>();
        spawn_delivery(runtime, state, dropped_ran, dropped_ended, std::move(sender));
        hold.wait_entered();
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(dropped_ended);
    }  // the awaitable cancelled: its receiving end dropped
    EXPECT_TRUE(becomes_true([&] { return dropped_ended.load(); }));
    EXPECT_FALSE(dropped_ran);

    // One whose receiving end stays gets the operation's outcome once the
    // call answers.
    std::atomic<bool> kept_ran{false};
    std::atomic<bool> kept_ended{false};
    auto [sender, receiver] = make_oneshot<QueryOutcome>();
    spawn_delivery(runtime, state, kept_ran, kept_ended, std::move(sender));
    hold.release();
    auto [ec, outcome] = runtime.block_on(receiver.receive(boost::asio::as_tuple(boost::asio::use_awaitable)));
    ASSERT_FALSE(ec);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_NE(outcome->get_if<QueryOutcome::Version>(), nullptr);
    EXPECT_TRUE(kept_ran);
    EXPECT_TRUE(becomes_true([&] { return kept_ended.load(); }));
    EXPECT_EQ(f.provider->calls, 1);
}

TEST(RenewExpiredCredential, OnceStoppedEveryCallAndEveryWaiterIsToldTheDriverIsClosed) {
    Fixture f;
    auto state = f.make(Credential{"one", std::nullopt, f.in(1s)});
    f.clock->advance(5s);
    Hold hold(*f.provider);
    auto leader = std::async(std::launch::async, [&] { return renew_expired_credential(*state); });
    hold.wait_entered();
    auto waiter = std::async(std::launch::async, [&] { return renew_expired_credential(*state); });
    Runtime runtime(1);
    std::atomic<bool> task_ended{false};
    std::optional<RefreshResult> task_result;
    runtime.spawn([&]() -> boost::asio::awaitable<void> {
        task_result = *co_await renew_expired_credential_async(state, nullptr);
        task_ended = true;
    });
    EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);

    state->stop_refresher();
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    RefreshResult woken = waiter.get();
    ASSERT_FALSE(woken);
    EXPECT_EQ(woken.error().text, kClosedText);
    ASSERT_TRUE(becomes_true([&] { return task_ended.load(); }));
    ASSERT_TRUE(task_result.has_value());
    ASSERT_FALSE(*task_result);
    EXPECT_EQ(task_result->error().text, kClosedText);

    // A later call says the same without asking anybody, as does one made
    // while nothing is due (which used to blame the credential's expiry).
    RefreshResult later = renew_expired_credential(*state);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().text, kClosedText);
    auto fresh_failure = f.make(Credential{"one", std::nullopt, f.in(-1s)});
    fresh_failure->stop_refresher();
    RefreshResult not_due = renew_expired_credential(*fresh_failure);
    ASSERT_FALSE(not_due);
    EXPECT_EQ(not_due.error().text, kClosedText);

    hold.release();
    RefreshResult dropped = leader.get();  // the late answer is dropped: closed
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().text, kClosedText);
    EXPECT_EQ(f.provider->calls, 1);
    EXPECT_EQ(*state->snapshot().password, "one");
}

TEST(CredentialRefresher, StartsOncePerStateAndStopsAtOnce) {
    Fixture f;
    auto state = f.make(plain("one"));
    spawn_credential_refresher(state);
    EXPECT_FALSE(state->mark_started());
    spawn_credential_refresher(state);  // does nothing
    state->stop_refresher();            // the sleeping refresher ends without a call
    EXPECT_EQ(f.provider->calls, 0);
}

TEST(CredentialRefresher, EndsWhenTheStateIsGone) {
    Runtime runtime(1);
    auto weak = std::weak_ptr<CredentialState>();
    {
        Fixture f;
        weak = f.make(plain("one"));
    }
    // Nothing to sleep for: the first look at the state finds it gone.
    runtime.block_on(credential_refresher(weak));
}

// ---- expiry timestamps ---------------------------------------------------------

struct ExpiryCase {
    double seconds;
    const char* error;  // nullptr: accepted
};

class ExpiresAt : public ::testing::TestWithParam<ExpiryCase> {};

TEST_P(ExpiresAt, IsCheckedAndConverted) {
    const ExpiryCase& c = GetParam();
    auto converted = expires_at_to_system_time(c.seconds);
    if (c.error == nullptr) {
        ASSERT_TRUE(converted) << converted.error();
    } else {
        ASSERT_FALSE(converted);
        EXPECT_EQ(converted.error(), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExpiresAt,
    ::testing::Values(
        ExpiryCase{0.0, nullptr}, ExpiryCase{-0.0, nullptr}, ExpiryCase{1.7e9, nullptr},
        ExpiryCase{1e18, nullptr},  // beyond the clock: its end
        ExpiryCase{-5.0, "expires_at is not a usable timestamp (-5): cannot convert float seconds to Duration: "
                         "value is negative"},
        ExpiryCase{-INFINITY, "expires_at is not a usable timestamp (-inf): cannot convert float seconds to "
                              "Duration: value is negative"},
        ExpiryCase{INFINITY, "expires_at is not a usable timestamp (inf): cannot convert float seconds to "
                             "Duration: value is either too big or NaN"},
        ExpiryCase{NAN, "expires_at is not a usable timestamp (NaN): cannot convert float seconds to Duration: "
                        "value is either too big or NaN"},
        ExpiryCase{1e20, "expires_at is not a usable timestamp (100000000000000000000): cannot convert float "
                         "seconds to Duration: value is either too big or NaN"},
        ExpiryCase{1e19, "expires_at is out of range: 10000000000000000000"}));

TEST(ExpiresAtConversion, RoundsToTheNearestNanosecond) {
    EXPECT_EQ(*expires_at_to_system_time(0.0), WallTime{});
    EXPECT_EQ(*expires_at_to_system_time(1.5), WallTime{} + 1500ms);
    EXPECT_EQ(*expires_at_to_system_time(1e-10), WallTime{});
    EXPECT_EQ(*expires_at_to_system_time(1e18), WallTime::max());
    EXPECT_EQ(plain_decimal(3.0), "3");
    EXPECT_EQ(plain_decimal(0.1), "0.1");
}

}  // namespace
}  // namespace zun::core
