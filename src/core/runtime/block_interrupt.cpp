/*
 * Keeps two per-thread values, the cancel cell of the interruptible call being stepped and whether
 * its abandoned operation is unwinding, which the scope classes set and then restore, so nested
 * scopes unwind in order.
 */
#include "core/runtime/block_interrupt.hpp"

#include <utility>

namespace zun::core {

namespace {

// Thread-local, so each blocking thread sees only the cell its own step installed; other threads
// read nullptr.
thread_local CancelCell* t_interrupt_cell = nullptr;
thread_local bool t_unwinding = false;

}  // namespace

CancelCell* interrupt_cancel_cell() noexcept { return t_interrupt_cell; }

bool unwinding_interrupted_call() noexcept { return t_unwinding; }

namespace detail {

InterruptCellScope::InterruptCellScope(CancelCell* cell) noexcept : saved_(std::exchange(t_interrupt_cell, cell)) {}
InterruptCellScope::~InterruptCellScope() { t_interrupt_cell = saved_; }

// The exchange keeps the outer value, so an inner scope ending leaves the flag true while an outer
// one still runs.
InterruptUnwindScope::InterruptUnwindScope() noexcept : saved_(std::exchange(t_unwinding, true)) {}
InterruptUnwindScope::~InterruptUnwindScope() { t_unwinding = saved_; }

}  // namespace detail

}  // namespace zun::core
