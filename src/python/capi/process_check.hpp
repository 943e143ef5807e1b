#pragma once
// The objects that hold a server connection (PgTransaction, PgCopyIn,
// PgCopyOut) belong to the process that made them: the connection's I/O
// task runs on that process's runtime, which does not exist in a forked
// child. There, their methods refuse to run (no request would ever be
// answered) and their destruction leaves the inherited state untouched
// (releasing it would shut down sockets the parent still uses and take
// locks the parent's threads may have held at the fork).

#include <cstdint>
#include <memory>
#include <new>

namespace zun::py {

// False, with ConnectionError set, in a process other than `creator_pid`;
// `what` names the object ("transaction", "COPY").
bool check_owner_process(std::uint32_t creator_pid, const char* what);

// Ends `handle` without letting go of what it refers to: the reference it
// held is never released. For the destruction of an inherited object in a
// forked child, where releasing could run the parent's clean-up.
template <class T>
void abandon_handle(std::shared_ptr<T>& handle) noexcept {
    new (&handle) std::shared_ptr<T>();
}

}  // namespace zun::py
