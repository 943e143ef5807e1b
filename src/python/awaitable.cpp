/*
 * Describes the Python type PgAwaitable to the interpreter: a method table shaped like
 * asyncio.Future's interface, two attributes that asyncio reads, and slots that make the object
 * awaitable and its own iterator. Each C entry point goes through a trampoline from
 * method_trampoline, which adapts the CPython calling convention to a plain handler.
 * awaitable_type_object builds the class through class_object from spec, with awaitable_type
 * handed over alongside it.
 */
#include "python/awaitable.hpp"

#include "python/method_trampoline.hpp"

namespace zun::py {

namespace {

// These names must agree with the docstring's text signature below, where fn_cb is positional and
// context is keyword-only.
constexpr Signature<2> kAddDoneCallback{"PgAwaitable.add_done_callback", {"fn_cb", "context"}, 1, 1};
constexpr Signature<1> kCancel{"PgAwaitable.cancel", {"msg"}, 1, 0};

// Under this flag CPython passes an argument vector, its count and a tuple of keyword names, so
// only fastcall_trampoline entries may carry it.
constexpr auto kFastcall = METH_FASTCALL | METH_KEYWORDS;

// Each docstring opens with "name($self)\n--\n\n" so CPython exposes it as __text_signature__ for
// inspect; the all-null entry ends the table and must stay last.
PyMethodDef methods[] = {
    {"get_loop", as_cfunction(noargs_trampoline<unimplemented_noargs>), METH_NOARGS,
     "get_loop($self)\n--\n\n"
     "asyncio.Future.get_loop. asyncio's internal loop lookup, used by gather and\n"
     "shield, prefers this method to the ``_loop`` attribute. The running loop is\n"
     "bound lazily when none is bound yet, as a real Future binds its loop when\n"
     "created; outside any loop this raises RuntimeError, as a loop-less Future would."},
    {"_wake", as_cfunction(noargs_trampoline<unimplemented_noargs>), METH_NOARGS,
     "_wake($self)\n--\n\n"
     "Loop-side waker: resolves from the result slot, so that the future is\n"
     "observably done by the time any callback runs, then invokes the stored done\n"
     "callbacks. It already runs as a ``call_soon_threadsafe`` callback on the loop\n"
     "thread, so invoking them inline matches asyncio's own scheduling."},
    {"add_done_callback", as_cfunction(fastcall_trampoline<kAddDoneCallback, unimplemented_method<2>>),
     kFastcall,
     "add_done_callback($self, fn_cb, *, context=None)\n--\n\n"
     "asyncio.Future.add_done_callback. While pending, the callback is stored and the\n"
     "one-shot watcher armed if nothing else would ever resolve the awaitable. Once\n"
     "done or cancelled, the callback is scheduled at once through\n"
     "``loop.call_soon(cb, self, context=ctx)``, as asyncio does, since dropping it\n"
     "would leave gather, wait_for and shield waiting forever."},
    {"result", as_cfunction(noargs_trampoline<unimplemented_noargs>), METH_NOARGS,
     "result($self)\n--\n\n"
     "asyncio.Future.result: CancelledError when cancelled, InvalidStateError while\n"
     "pending, otherwise the value or the stored exception."},
    {"exception", as_cfunction(noargs_trampoline<unimplemented_noargs>), METH_NOARGS,
     "exception($self)\n--\n\n"
     "asyncio.Future.exception: CancelledError when cancelled, InvalidStateError while\n"
     "pending, otherwise the stored exception or None."},
    {"cancel", as_cfunction(fastcall_trampoline<kCancel, unimplemented_method<1>>), kFastcall,
     "cancel($self, msg=None)\n--\n\n"},
    {"cancelled", as_cfunction(noargs_trampoline<unimplemented_noargs>), METH_NOARGS,
     "cancelled($self)\n--\n\n"},
    {"done", as_cfunction(noargs_trampoline<unimplemented_noargs>), METH_NOARGS, "done($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// asyncio's Task reads _asyncio_future_blocking on an object a coroutine yields, to treat it as a
// Future, and writes it back, so it needs a setter; _loop is read-only.
PyGetSetDef getset[] = {
    {"_asyncio_future_blocking", getter_trampoline<unimplemented_noargs>,
     setter_trampoline<unimplemented_setter>, nullptr, nullptr},
    {"_loop", getter_trampoline<unimplemented_noargs>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<AwaitableRecord>)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    // Awaiting iterates the object itself: it is its own iterator, and each
    // step of that iterator is a step of the awaiting coroutine.
    {Py_am_await, reinterpret_cast<void*>(unary_slot_trampoline<return_self>)},
    {Py_tp_iter, reinterpret_cast<void*>(unary_slot_trampoline<return_self>)},
    {Py_tp_iternext, reinterpret_cast<void*>(unary_slot_trampoline<unimplemented_noargs>)},
    {0, nullptr},
};

// The dotted name gives the class module builtins and name PgAwaitable; item size 0 makes
// instances fixed-size, of sizeof(AwaitableObject) bytes.
PyType_Spec spec = {
    "builtins.PgAwaitable",
    static_cast<int>(sizeof(AwaitableObject)),
    0,
    kClassFlags,
    slots,
};

// Null until awaitable_type_object first goes through class_object.
PyTypeObject* awaitable_type = nullptr;

}  // namespace

PyTypeObject* awaitable_type_object() { return class_object(awaitable_type, spec); }

}  // namespace zun::py
