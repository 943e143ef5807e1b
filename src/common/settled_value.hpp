#pragma once
// A value worked out at its first use, without a function-local static.
//
// The guard of a function-local static is held while its first caller
// computes it. A fork at that moment copies the guard into the child as
// held, by a thread the child does not have, and every thread of the child
// that reaches the static waits on it for ever. A runtime thread of the
// parent (a worker just started, say) can be in such a first use whenever
// the program forks, so what runtime threads compute once lives here: no
// thread ever waits, threads that meet a first use each compute the value,
// and the first to finish settles it for the process and its later forks.
// A computation that a fork cut short is simply done again by the child.
//
// The settled value is never destroyed, so that a thread still running
// while the process exits finds it intact. `compute` must give the same
// value to every thread; one that throws settles nothing.

#include <atomic>
#include <memory>
#include <utility>

namespace zun {

template <class T>
class SettledValue {
public:
    constexpr SettledValue() noexcept = default;
    SettledValue(const SettledValue&) = delete;
    SettledValue& operator=(const SettledValue&) = delete;

    template <class Compute>
    const T& get(Compute&& compute) {
        if (const T* settled = value_.load(std::memory_order_acquire)) return *settled;
        return settle(std::forward<Compute>(compute));
    }

private:
    template <class Compute>
    const T& settle(Compute&& compute) {
        auto mine = std::make_unique<const T>(std::forward<Compute>(compute)());
        const T* settled = nullptr;
        if (value_.compare_exchange_strong(settled, mine.get(), std::memory_order_acq_rel,
                                           std::memory_order_acquire))
            return *mine.release();
        return *settled;  // another thread settled it first; its value stands
    }

    std::atomic<const T*> value_{nullptr};
};

}  // namespace zun
