// What a fired cancel hook does: it gives up the checkout its ticket names
// and sends the CancelRequest once, from one task that it hands to the
// ticket's target (the connection's pool, whose close ends it); a hook
// without a token only gives the checkout up; a hook nested in another's
// gives the cell back to it when it ends; a hook with a gate does
// either only when its gate lets it through; a hook armed for what someone
// else has handed the connection waits until all of that is written.

#include "core/runtime/cancel_cell.hpp"
#include "support/connect_runtime.hpp"
#include "support/connection_harness.hpp"
#include "support/fake_server.hpp"
#include "wire/channel/direct_write.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zun::core {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// 16, 80877102, the process id 4711, the secret key -2: big-endian.
const std::string kCancelBytes = "\0\0\0\x10\x04\xd2\x16\x2e\0\0\x12\x67\xff\xff\xff\xfe"s;

class RecordingTarget final : public GiveUpTarget {
public:
    void give_up(std::uint64_t checkout) noexcept override {
        std::lock_guard lock(mutex_);
        given_up_.push_back(checkout);
    }
    void track_cancel(TaskHandle task) noexcept override {
        std::lock_guard lock(mutex_);
        cancels_.push_back(std::move(task));
    }
    void cancel_begins() noexcept override { in_flight_.fetch_add(1); }
    void cancel_ends() noexcept override { in_flight_.fetch_sub(1); }
    int in_flight() const { return in_flight_.load(); }
    std::vector<std::uint64_t> given_up() {
        std::lock_guard lock(mutex_);
        return given_up_;
    }
    std::vector<TaskHandle> cancels() {
        std::lock_guard lock(mutex_);
        return cancels_;
    }

private:
    std::mutex mutex_;
    std::vector<std::uint64_t> given_up_;
    std::vector<TaskHandle> cancels_;
    std::atomic<int> in_flight_{0};
};

std::shared_ptr<const wire::CancelToken> loopback_token(std::uint16_t port,
                                                        std::shared_ptr<const wire::DirectWrite> writes = nullptr) {
    wire::CancelToken token;
    token.writes = std::move(writes);
    token.socket_settings = wire::SocketSettings{wire::ServerAddr::tcp(boost::asio::ip::make_address("127.0.0.1")),
                                                 "127.0.0.1", port, 5s, {}, {}};
    token.ssl_mode = wire::SslMode::Disable;
    token.process_id = 4711;
    token.secret_key = -2;
    return std::make_shared<const wire::CancelToken>(std::move(token));
}

bool finishes(const TaskHandle& task) {
    const auto deadline = std::chrono::steady_clock::now() + test::kWatchdog;
    while (!task.is_finished()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Cancels `cell` and fires the hook it held.
void cancel_and_fire(CancelCell& cell) {
    std::optional<CancelHook> hook = cell.mark_cancelled();
    ASSERT_TRUE(hook.has_value());
    fire_cancel_hook(std::move(*hook));
}

// One CancelRequest reaches `listener`, from the one task `target` was
// handed, and then nothing else.
void expect_one_request_from_one_task(test::LoopbackListener& listener, RecordingTarget& target) {
    test::FakeServer server = listener.accept();
    server.expect(kCancelBytes);
    // On its way until the server has closed its connection: the pool keeps
    // a connection it drops meanwhile.
    EXPECT_EQ(target.in_flight(), 1);
    // Closed as a server does once it has the request; the task then ends.
    server.shutdown_write();
    EXPECT_TRUE(server.expect_eof());
    const std::vector<TaskHandle> cancels = target.cancels();
    ASSERT_EQ(cancels.size(), 1u);
    ASSERT_TRUE(finishes(cancels[0]));
    EXPECT_EQ(target.in_flight(), 0);
    // The only task is over, and nothing else came.
    EXPECT_FALSE(listener.pending());
}

TEST(CancelHook, FiringGivesTheCheckoutUpAndSendsOneRequestFromATrackedTask) {
    test::LoopbackListener listener;
    auto target = std::make_shared<RecordingTarget>();
    CancelCell cell;
    ASSERT_FALSE(install_cancel_hook(cell, loopback_token(listener.port()), test::plain_connector(),
                                     GiveUpTicket{target, 7}));
    cancel_and_fire(cell);
    expect_one_request_from_one_task(listener, *target);
    EXPECT_EQ(target->given_up(), std::vector<std::uint64_t>{7});
    EXPECT_FALSE(cell.mark_cancelled().has_value());
}

TEST(CancelHook, AHookWithoutATokenOnlyGivesTheCheckoutUp) {
    auto target = std::make_shared<RecordingTarget>();
    CancelCell cell;
    ASSERT_FALSE(install_cancel_hook(cell, nullptr, test::plain_connector(), GiveUpTicket{target, 3}));
    cancel_and_fire(cell);
    EXPECT_EQ(target->given_up(), std::vector<std::uint64_t>{3});
    EXPECT_TRUE(target->cancels().empty());
}

TEST(CancelHook, ANestedHookGivesTheCellBackToTheOneItReplaced) {
    // Checkout 1's hook is the enclosing one, checkout 2's the nested one;
    // tokenless, each only gives its checkout up. A cancel while the nested
    // one is in place fires it alone; one after it ended fires the other.
    for (const bool cancel_inside : {true, false}) {
        SCOPED_TRACE(cancel_inside ? "cancelled inside" : "cancelled after");
        auto target = std::make_shared<RecordingTarget>();
        CancelCell cell;
        ASSERT_FALSE(install_cancel_hook(cell, nullptr, test::plain_connector(), GiveUpTicket{target, 1}));
        std::optional<CancelHook> outer;
        ASSERT_FALSE(install_cancel_hook(cell, nullptr, test::plain_connector(), GiveUpTicket{target, 2}, {}, {},
                                         &outer));
        ASSERT_TRUE(outer.has_value());
        if (cancel_inside) cancel_and_fire(cell);
        restore_cancel_hook(cell, std::move(outer));
        if (!cancel_inside) cancel_and_fire(cell);
        EXPECT_EQ(target->given_up(), std::vector<std::uint64_t>{cancel_inside ? 2u : 1u});
        EXPECT_FALSE(cell.has_hook());
    }
}

// A gate that answers as told and counts the questions.
struct CountingGate final : CancelGate {
    explicit CountingGate(bool open) : open(open) {}
    bool let_cancel_through() noexcept override {
        ++asked;
        return open;
    }
    const bool open;
    std::atomic<int> asked{0};
};

TEST(CancelHook, AGateThatRefusesLeavesTheCheckoutAloneAndSendsNothing) {
    // The refused hook fires first; the one connection that arrives is the
    // other hook's, and only its checkout is given up.
    test::LoopbackListener listener;
    auto target = std::make_shared<RecordingTarget>();
    auto refused = std::make_shared<CountingGate>(false);
    auto open = std::make_shared<CountingGate>(true);
    for (const auto& [gate, checkout] : {std::pair{refused, 1}, std::pair{open, 2}}) {
        CancelCell cell;
        ASSERT_FALSE(install_cancel_hook(cell, loopback_token(listener.port()), test::plain_connector(),
                                         GiveUpTicket{target, std::uint64_t(checkout)}, StatementStart::submitted,
                                         gate));
        cancel_and_fire(cell);
    }
    expect_one_request_from_one_task(listener, *target);
    EXPECT_EQ(refused->asked, 1);
    EXPECT_EQ(open->asked, 1);
    EXPECT_EQ(target->given_up(), std::vector<std::uint64_t>{2});
}

TEST(CancelHook, AHookForWhatOthersSubmittedWaitsForEverythingSubmittedWhenItFires) {
    // Armed before anything was sent, fired after a short request (written
    // at once) and a long one (written only as the server reads): a request
    // numbered when the hook was armed would go out at once, behind the
    // short one only; this one waits for the long one too.
    test::ConnectionHarness h;
    const auto deadline = std::chrono::steady_clock::now() + test::kWatchdog;
    while (!h.direct_write()->writer_idle()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the writer never became idle";
        std::this_thread::yield();
    }
    test::LoopbackListener listener;
    CancelCell cell;
    ASSERT_FALSE(install_cancel_hook(cell, loopback_token(listener.port(), h.direct_write()), test::plain_connector(),
                                     {}, StatementStart::submitted));
    const std::string big = test::fe::query(std::string(2 << 20, 'w'));
    auto small = h.inner().send(wire::RequestMessages::single(Bytes::copy_from(test::fe::query("SELECT 1"))));
    auto large = h.inner().send(wire::RequestMessages::single(Bytes::copy_from(big)));
    ASSERT_TRUE(small.has_value());
    ASSERT_TRUE(large.has_value());
    cancel_and_fire(cell);
    // The server reads nothing yet: the long request cannot all go out.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(listener.pending());
    h.server().expect(test::fe::query("SELECT 1"));
    h.server().expect(big);
    test::FakeServer cancel = listener.accept();
    cancel.expect(kCancelBytes);
    cancel.shutdown_write();
    EXPECT_TRUE(cancel.expect_eof());
    h.server().close();
}

}  // namespace
}  // namespace zun::core
