// libFuzzer target; the work is in binary_value_entry.cpp.
#include "fuzz_entries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zun::fuzz::binary_value_entry(data, size);
    return 0;
}
