/*
 * Registers encode_copy_chunk(rows, min_bytes) as a module-level CPython function: its Signature,
 * its fastcall method entry and an accessor handing out that entry.
 */
#include "python/encode_copy_chunk.hpp"

#include "python/method_trampoline.hpp"

namespace zun::py {

namespace {

constexpr Signature<2> kEncodeCopyChunk{"encode_copy_chunk", {"rows", "min_bytes"}};

PyMethodDef definition = {
    "encode_copy_chunk",
    as_cfunction(fastcall_trampoline<kEncodeCopyChunk, unimplemented_method<2>>),
    METH_FASTCALL | METH_KEYWORDS,
    "encode_copy_chunk(rows, min_bytes)\n--\n\n"
    "Encode rows pulled from `rows` (an iterator of sequences) as COPY\n"
    "text lines until at least `min_bytes` accumulate or the iterator is\n"
    "exhausted. Returns the encoded chunk; empty bytes mean exhaustion.\n"
    "The Python COPY context managers loop this to stream a batch in\n"
    "bounded chunks — the GIL is held per chunk, not per batch.",
};

}  // namespace

// Returns the address of the static entry, which CPython requires to outlive every function object
// made from it.
PyMethodDef* encode_copy_chunk_def() { return &definition; }

}  // namespace zun::py
