#pragma once
// Ctrl-C during a blocking method. Python runs signal handlers only on the
// main thread of the main interpreter, and only with the interpreter lock
// held; a blocking method waits with the lock released. On that thread the
// wait is made interruptible: every poll period the thread takes the lock
// briefly and runs whatever handlers are pending. A handler that raises
// (KeyboardInterrupt by default) gives the operation up, and the method
// raises that exception; one that does not raise lets the call go on.
// Other threads wait as before, with no probe.

#include "core/runtime/block_interrupt.hpp"

namespace zun::py {

enum class SignalThread {
    no,      // not the thread handlers run on, or that cannot be told
    yes,     // the thread handlers run on
    raised,  // a Python exception is set: the caller raises it
};

// Whether the calling thread, which holds the interpreter lock, is the one
// Python runs signal handlers on. The first time in a process this asks
// Python's threading module, and the handlers of signals pending then run:
// one that raises (a Ctrl-C pressed as the call began) makes the answer
// `raised`, and that exception is the call's, never dropped.
SignalThread signal_thread() noexcept;

// The same answer where a call has asked before in this process, without
// asking Python: `raised` never, and `unknown` while nobody has asked.
enum class KnownSignalThread { no, yes, unknown };
KnownSignalThread known_signal_thread() noexcept;

// Runs the handlers of signals pending now, on the thread that runs them;
// true with the exception of one that raised set. Called with the
// interpreter lock held; when nothing is pending it costs a few dozen
// instructions.
bool pending_handlers_raised() noexcept;

// The same, for a caller that has not asked signal_thread() yet: on any
// other thread nothing runs and the answer is false.
bool pending_handlers_raised_here() noexcept;

class SignalProbe final : public core::BlockInterrupt {
public:
    // `handlers_run_here` false: for a call that has not asked
    // signal_thread(), which its first check then asks, there and not
    // before the call (the first ask runs pending handlers); a thread that
    // is not the one then stops checking.
    explicit SignalProbe(bool handlers_run_here = true) noexcept
        : role_(handlers_run_here ? Role::run_handlers : Role::ask_first) {}

    // Called without the interpreter lock; takes it for the handlers' run.
    // True with the handler's exception set on the thread.
    bool interrupted() override;

private:
    enum class Role { run_handlers, ask_first, idle };
    Role role_;
};

}  // namespace zun::py
