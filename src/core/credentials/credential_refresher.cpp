#include "core/credentials/credential_refresher.hpp"

#include "common/oneshot.hpp"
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

using RefreshResult = Result<void, std::string>;

asio::awaitable<RefreshResult> spawn_refresh_blocking(std::shared_ptr<CredentialState> state) {
    return run_on_blocking_pool(std::move(state),
                                [](CredentialState& s) -> RefreshResult { return s.refresh_credential(); });
}

asio::awaitable<RefreshResult> run_on_blocking_pool(std::shared_ptr<CredentialState> state,
                                                    RefreshResult (*step)(CredentialState&)) {
    Runtime& runtime = runtime_here();
    auto [sender, receiver] = make_oneshot<RefreshResult>();
    runtime.spawn_blocking([state = std::move(state), step, sender = std::move(sender)]() mutable {
        RefreshResult result = step(*state);
        // Refused when the waiter is gone; the outcome is in the state anyway.
        sender.send(std::move(result));
    });
    auto [ec, result] = co_await receiver.receive(asio::as_tuple(asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
    if (!result) co_return std::string("the credential refresh ended without a result");
    co_return std::move(*result);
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
            // A failure is already recorded in the state.
            (void)co_await spawn_refresh_blocking(std::move(state));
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
