#pragma once
// The frame of every blocking method: the operation runs to its end on the
// calling thread with the interpreter lock released, so other Python
// threads keep running while this one waits for the server.

#include "core/runtime.hpp"
#include "python/py_ref.hpp"

#include <boost/asio/awaitable.hpp>

#include <utility>

namespace zun::py {

// Runs `op` on the runtime of the current process and returns its result.
// Called with the interpreter lock held and returns with it held again,
// also when the operation fails unexpectedly (the failure then goes on to
// the caller). `op` and what it captured must hold no Python object: it
// runs, and is destroyed, without the lock. The runtime is selected after
// the lock is released, so a first-time build does not hold up other threads.
template <class T>
T run_blocking(boost::asio::awaitable<T> op) {
    GilRelease released;
    return core::shared_runtime().block_on(std::move(op));
}

}  // namespace zun::py
