// libFuzzer target; the work is in message_codec_entry.cpp.
#include "fuzz_entries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zun::fuzz::message_codec_entry(data, size);
    return 0;
}
