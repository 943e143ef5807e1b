/*
 * Prints the failed check's description to stderr and aborts when the condition is false.
 */
#include "fuzz_entries.hpp"

#include <cstdio>
#include <cstdlib>

namespace zun::fuzz {

void fuzz_check(bool ok, std::string_view what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

}  // namespace zun::fuzz
