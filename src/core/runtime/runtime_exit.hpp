#pragma once
// Ending the process while the runtime still works.
//
// Process runtimes are never torn down, so their workers still run when the
// process calls exit(): a short script that ends while its pool's warm-up
// connections are mid-handshake is the common case. exit() then runs
// OpenSSL's own cleanup, which frees the library's global state under the
// feet of a worker inside SSL_do_handshake, and the process dies of a
// segmentation fault. Everything the runtime does with OpenSSL runs on its
// workers (connection set-up, the I/O tasks, cancel requests), so stopping
// the workers before that cleanup makes the exit safe in every state.

namespace zun::core {

// Registers, once per process, an exit handler that stops the workers of the
// process's runtime (bounded, so a stuck worker cannot hold up the exit).
// It first makes sure OpenSSL has registered its own cleanup: exit handlers
// run in the reverse order of their registration, so this one then runs
// before OpenSSL's, whoever loaded OpenSSL first. A forked child inherits
// the handler, which then stops the child's own runtime, if it built one.
void arm_exit_stop() noexcept;

}  // namespace zun::core
