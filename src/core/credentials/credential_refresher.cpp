#include "core/credentials/credential_refresher.hpp"

#include "core/credentials/credential_schedule.hpp"
#include "core/runtime/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <optional>
#include <utility>

namespace zun::core {

namespace asio = boost::asio;

asio::awaitable<std::optional<RefreshResult>> refresh_credential_async(std::shared_ptr<CredentialState> state,
                                                                       std::shared_ptr<CancelCell> cell,
                                                                       EscapeOwner owner) {
    for (;;) {
        CredentialState::RefreshTurn turn = state->take_refresh_turn();
        if (!turn.flight) co_return std::move(turn.now);
        if (turn.leads) {
            // The job owns its handles; dropped unrun (no thread could be
            // had), it ends the flight as led by nobody.
            struct Lead {
                std::shared_ptr<CredentialState> state;
                std::shared_ptr<RefreshFlight> flight;
                EscapeOwner owner;
                Lead(std::shared_ptr<CredentialState> s, std::shared_ptr<RefreshFlight> f, EscapeOwner o)
                    : state(std::move(s)), flight(std::move(f)), owner(o) {}
                Lead(Lead&& other) noexcept = default;
                Lead& operator=(Lead&&) = delete;
                ~Lead() {
                    if (state) state->abandon_refresh(flight);
                }
                void operator()() && {
                    std::shared_ptr<CredentialState> held = std::move(state);
                    (void)held->lead_refresh(flight, owner);
                }
            };
            runtime_here().spawn_blocking(Lead(state, turn.flight, owner));
        }
        std::optional<RefreshFlight::End> end = co_await RefreshFlight::wait_async(turn.flight, cell);
        if (!end) co_return std::nullopt;
        if (!end->again) co_return std::move(end->result);
        if (turn.leads) {
            // This task's own call: its escape is this task's to raise; a job
            // that ended without an answer is not tried again from here.
            if (!end->result) co_return std::move(end->result);
            co_return CredentialFailure::because("the credential refresh ended without a result");
        }
    }
}

asio::awaitable<void> credential_refresher(std::weak_ptr<CredentialState> weak) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        {
            std::shared_ptr<CredentialState> state = weak.lock();
            if (!state || state->stopped()) co_return;
            timer.expires_after(refresher_wait(state->next_refresh(), state->clock().steady_now()));
        }
        // A stop request cancels this wait (and the refresh below) at once.
        co_await timer.async_wait(asio::use_awaitable);
        std::shared_ptr<CredentialState> state = weak.lock();
        if (!state || state->stopped()) co_return;
        try {
            // A failure is already recorded in the state, an escape too.
            (void)co_await refresh_credential_async(std::move(state), nullptr, EscapeOwner::nobody);
        } catch (const boost::system::system_error&) {
            throw;  // stopped: end the task
        } catch (const std::exception&) {
            // An unexpected failure of one refresh does not end the refresher.
        }
    }
}

void spawn_credential_refresher(const std::shared_ptr<CredentialState>& state) {
    if (!state->mark_started()) return;
    Runtime& runtime = shared_runtime();
    TaskHandle task = TaskHandle::spawn(asio::make_strand(runtime.executor()),
                                        credential_refresher(std::weak_ptr<CredentialState>(state)));
    state->adopt_refresher(std::move(task));
}

}  // namespace zun::core
