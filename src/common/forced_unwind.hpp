#pragma once
// Letting a thread's forced unwinding through a catch-all handler.
//
// A thread ended by pthread_exit or pthread_cancel (the interpreter ends a
// thread that asks for its lock while it finalises) unwinds with a forced
// unwind: it runs every destructor, but a handler that swallows it aborts
// the process, so every `catch (...)` must pass it on. The unwinding carries
// no exception object: a `catch (abi::__forced_unwind&)` clause is entered
// with its reference bound to a null pointer, which UBSan reports although
// the clause never reads it. The one clause that names the type lives here,
// in a function of its own with that check off and kept out of line, since
// an inlined copy would carry its caller's checks.

#include <cxxabi.h>

namespace zun {

// Only inside a catch handler. When the exception being handled is a forced
// unwinding, runs `on_forced` and lets the unwinding go on; otherwise
// returns, and the handler deals with its exception as it would.
template <class OnForced>
__attribute__((noinline, no_sanitize("null"))) void rethrow_if_forced_unwind(OnForced&& on_forced) {
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        on_forced();
        throw;
    } catch (...) {
    }
}

inline void rethrow_if_forced_unwind() {
    rethrow_if_forced_unwind([] {});
}

}  // namespace zun
