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

// Whether the calling thread, which holds the interpreter lock, is the one
// Python runs signal handlers on. False with no exception set when that
// cannot be told.
bool thread_runs_signal_handlers() noexcept;

class SignalProbe final : public core::BlockInterrupt {
public:
    // Called without the interpreter lock; takes it for the handlers' run.
    // True with the handler's exception set on the thread.
    bool interrupted() override;
};

}  // namespace zun::py
