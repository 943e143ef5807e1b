// What a fired cancel hook does: it gives up the checkout its ticket names
// and sends the CancelRequest once, from one task that it hands to the
// ticket's target (the connection's pool, whose close ends it); a hook
// without a token only gives the checkout up.

#include "core/runtime/cancel_cell.hpp"
#include "support/connect_runtime.hpp"
#include "support/fake_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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
};

std::shared_ptr<const wire::CancelToken> loopback_token(std::uint16_t port) {
    wire::CancelToken token;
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

TEST(CancelHook, FiringGivesTheCheckoutUpAndSendsOneRequestFromATrackedTask) {
    test::LoopbackListener listener;
    auto target = std::make_shared<RecordingTarget>();
    CancelCell cell;
    ASSERT_FALSE(install_cancel_hook(cell, loopback_token(listener.port()), test::plain_connector(),
                                     GiveUpTicket{target, 7}));
    std::optional<CancelHook> hook = cell.mark_cancelled();
    ASSERT_TRUE(hook.has_value());
    fire_cancel_hook(std::move(*hook));

    test::FakeServer server = listener.accept();
    server.expect(kCancelBytes);
    EXPECT_TRUE(server.expect_eof());
    EXPECT_EQ(target->given_up(), std::vector<std::uint64_t>{7});
    const std::vector<TaskHandle> cancels = target->cancels();
    ASSERT_EQ(cancels.size(), 1u);
    ASSERT_TRUE(finishes(cancels[0]));
    // The only task is over, and nothing else came.
    EXPECT_FALSE(listener.pending());
    EXPECT_FALSE(cell.mark_cancelled().has_value());
}

TEST(CancelHook, AHookWithoutATokenOnlyGivesTheCheckoutUp) {
    auto target = std::make_shared<RecordingTarget>();
    CancelCell cell;
    ASSERT_FALSE(install_cancel_hook(cell, nullptr, test::plain_connector(), GiveUpTicket{target, 3}));
    std::optional<CancelHook> hook = cell.mark_cancelled();
    ASSERT_TRUE(hook.has_value());
    fire_cancel_hook(std::move(*hook));
    EXPECT_EQ(target->given_up(), std::vector<std::uint64_t>{3});
    EXPECT_TRUE(target->cancels().empty());
}

}  // namespace
}  // namespace zun::core
