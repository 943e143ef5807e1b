#include "core/runtime/task_inbox.hpp"

#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "common/forced_unwind.hpp"

namespace zun::core {

namespace asio = boost::asio;

void start_detached(asio::io_context& ctx, asio::awaitable<void> task) {
    // Nobody holds the task's completion, so an escaping failure has nowhere
    // to go: it is dropped with the task's frame.
    asio::co_spawn(ctx, std::move(task), [](const std::exception_ptr&) {});
}

void TaskInbox::discard_all() noexcept {
    while (Node* node = head_.exchange(nullptr, std::memory_order_acquire)) {
        while (node != nullptr) delete std::exchange(node, node->next);
    }
}

void TaskInbox::push(asio::awaitable<void> task) {
    auto* node = new Node{std::move(task)};
    node->next = head_.load(std::memory_order_relaxed);
    // Sequentially consistent, like the count of polling workers the pushing
    // thread reads next: either a polling worker's last look finds this
    // task, or the pusher finds no worker polling and wakes one.
    while (!head_.compare_exchange_weak(node->next, node, std::memory_order_seq_cst, std::memory_order_relaxed)) {
    }
}

std::size_t TaskInbox::start_all(asio::io_context& ctx) {
    Node* newest = head_.exchange(nullptr, std::memory_order_seq_cst);
    Node* oldest = nullptr;
    std::size_t taken = 0;
    while (newest != nullptr) {
        Node* next = newest->next;
        newest->next = oldest;
        oldest = newest;
        newest = next;
        ++taken;
    }
    while (oldest != nullptr) {
        std::unique_ptr<Node> node(std::exchange(oldest, oldest->next));
        try {
            start_detached(ctx, std::move(node->task));
        } catch (...) {
            // A thread ended while it starts tasks takes the rest with it.
            rethrow_if_forced_unwind([&] {
                while (oldest != nullptr) delete std::exchange(oldest, oldest->next);
            });
            // co_spawn took the task, and destroyed it with its failure.
        }
    }
    return taken;
}

}  // namespace zun::core
