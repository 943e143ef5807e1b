// The module's own operator new and delete, over the kept small blocks (see
// common/small_blocks.hpp). The module's link keeps these symbols to itself,
// so they serve only the module's code; libstdc++ and every other library
// keep theirs. The two mix safely either way: every block is one that malloc
// made, so a block from here may be freed by the library's delete (free())
// and one from the library's new (malloc()) comes back here as a block to keep.
//
// The array and nothrow forms are left to the library; they too end in
// malloc and free. Asio is built to take its handler and coroutine-frame
// memory from operator new rather than aligned_alloc (see CMakeLists.txt),
// so that the blocks a statement hands between threads pass through here.
//
// Sanitizer builds leave operator new alone, so their allocation checks see
// every pairing.

#include "common/sanitizer.hpp"
#include "common/small_blocks.hpp"

#include <cstddef>
#include <new>

#if !defined(ZUN_ADDRESS_SANITIZER)

void* operator new(std::size_t size) {
    for (;;) {
        if (void* block = zun::detail::take_small_block(size)) return block;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

void operator delete(void* block) noexcept { zun::detail::give_small_block(block); }

void operator delete(void* block, std::size_t) noexcept { zun::detail::give_small_block(block); }

#endif
