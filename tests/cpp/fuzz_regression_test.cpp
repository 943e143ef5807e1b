// Replays every input kept under tests/fuzz/corpus/<target>/ (seeds recorded
// from real server traffic) and tests/fuzz/regressions/<target>/ (inputs that
// once crashed a fuzzer) through the fuzz targets' entry functions, so that
// a fault found once stays found. A fault aborts the test binary; under
// scripts/sanitize.sh the sanitizers watch each replay too.

#include "fuzz_entries.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zun::fuzz {
namespace {

namespace fs = std::filesystem;

using Entry = void (*)(const std::uint8_t*, std::size_t);

// Function-local static, built on first use and shared by both tests. Each test looks target
// folder names up here, so a new target needs an entry here and in the instantiation list as well.
const std::map<std::string, Entry>& targets() {
    static const std::map<std::string, Entry> known = {
        {"message_codec", message_codec_entry},
        {"backend_message", backend_message_entry},
        {"binary_value", binary_value_entry},
    };
    return known;
}

// Namespace-scope constant built from ZUN_FUZZ_DIR during static initialisation; every path below
// is joined onto it.
const fs::path kFuzzDir = ZUN_FUZZ_DIR;

// Lists only the regular files directly in `dir`, without recursing, and skips names starting with
// a dot. A missing folder gives an empty list instead of the exception directory_iterator would
// throw. The order is whatever the directory iteration yields.
std::vector<fs::path> inputs_under(const fs::path& dir) {
    std::vector<fs::path> out;
    if (!fs::is_directory(dir)) return out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') out.push_back(entry.path());
    }
    return out;
}

// Binary mode keeps every byte, including zero bytes and carriage returns, exactly as stored. A
// file that cannot be opened yields an empty string, which is still replayed.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A stray file or a misspelled folder under either root fails here; otherwise its inputs would
// silently never be replayed. A root that does not exist is skipped.
TEST(FuzzReplay, KeptInputsBelongToKnownTargets) {
    for (const char* root : {"corpus", "regressions"}) {
        if (!fs::is_directory(kFuzzDir / root)) continue;
        for (const auto& entry : fs::directory_iterator(kFuzzDir / root)) {
            EXPECT_TRUE(entry.is_directory() && targets().contains(entry.path().filename().string()))
                << entry.path() << " is not the folder of a fuzz target";
        }
    }
}

class FuzzReplayTarget : public ::testing::TestWithParam<std::string> {};

// at() throws on an unknown name, so the instantiation values must match targets(). A missing
// corpus is a non-fatal expectation, so regressions still replay. A crash aborts the binary
// regardless of SCOPED_TRACE, so the trace only labels gtest failures.
TEST_P(FuzzReplayTarget, EveryKeptInputReplays) {
    const Entry entry = targets().at(GetParam());
    const auto seeds = inputs_under(kFuzzDir / "corpus" / GetParam());
    EXPECT_FALSE(seeds.empty()) << "no recorded seeds for " << GetParam();
    auto inputs = seeds;
    const auto regressions = inputs_under(kFuzzDir / "regressions" / GetParam());
    inputs.insert(inputs.end(), regressions.begin(), regressions.end());
    for (const auto& path : inputs) {
        SCOPED_TRACE(path.string());
        const std::string bytes = read_file(path);
        entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
}

// The name generator turns each parameter into the test's suffix, e.g.
// Targets/FuzzReplayTarget.EveryKeptInputReplays/message_codec.
INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplayTarget,
                         ::testing::Values("message_codec", "backend_message", "binary_value"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace zun::fuzz
