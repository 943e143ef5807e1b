#include "python/capi/py_ref.hpp"

#include <atomic>
#include <new>

namespace zun::py {

namespace {

struct DeferredNode {
    PyObject* object;
    DeferredNode* next;
};

// A lock-free stack rather than a mutex-guarded list: a process may fork while
// a runtime thread is pushing, and the child must not inherit a held lock.
// Draining swaps the whole stack out at once, so no node is ever popped
// singly and the stack cannot suffer from ABA.
std::atomic<DeferredNode*> deferred_head{nullptr};

}  // namespace

void defer_decref(PyObject* object) noexcept {
    auto* node = new (std::nothrow) DeferredNode{object, nullptr};
    if (node == nullptr) {
        // Out of memory: leaking one reference is the only safe choice left
        // without the interpreter lock.
        return;
    }
    node->next = deferred_head.load(std::memory_order_relaxed);
    while (!deferred_head.compare_exchange_weak(node->next, node, std::memory_order_release,
                                                std::memory_order_relaxed)) {
    }
}

void release_deferred() noexcept {
    // The common case, nothing queued, costs one load.
    if (deferred_head.load(std::memory_order_relaxed) == nullptr) return;
    DeferredNode* node = deferred_head.exchange(nullptr, std::memory_order_acquire);
    // A release may run a finaliser that drops further references; those are
    // released directly, since this thread holds the lock.
    ++gil_hold_count;
    while (node != nullptr) {
        DeferredNode* next = node->next;
        Py_DECREF(node->object);
        delete node;
        node = next;
    }
    --gil_hold_count;
}

}  // namespace zun::py
