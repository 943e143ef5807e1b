/*
 * Checks format_error_chain, which joins an error and its causes into one line: an optional prefix
 * and colon, then each cause after " -> ". The chains are built from plain message errors, with
 * their texts listed outermost first. The cases pin which causes are skipped, and show that the
 * chain is cut after sixteen causes with a trailing marker, added once. They also pin the marker's
 * byte length.
 */
#include "core/outcomes/error_chain.hpp"

#include "common/error_source.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zun::core {
namespace {

// texts[0] is the error, texts[i] its i-th cause.
BoxedError chain(const std::vector<std::string>& texts) {
    // Wraps from the innermost text outwards, starting from an empty BoxedError, so texts.front()
    // ends up outermost. For example, {"a", "b"} first makes b with no cause, then a with cause b.
    BoxedError error;
    for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
        error = make_message_error(*it, std::move(error));
    }
    return error;
}

std::vector<std::string> numbered(const std::string& head, int causes) {
    std::vector<std::string> texts{head};
    for (int i = 1; i <= causes; ++i) texts.push_back("cause " + std::to_string(i));
    return texts;
}

std::string expected_numbered(const std::string& head, int shown) {
    std::string text = head;
    for (int i = 1; i <= shown; ++i) text += " -> cause " + std::to_string(i);
    return text;
}

// The marker added after the shown causes when more remain beyond the cap; EllipsisIsOneCodePoint
// checks the same bytes.
const std::string kEllipsis = " -> \xE2\x80\xA6";

struct ChainCase {
    const char* name;
    std::string prefix;
    std::vector<std::string> texts;
    std::string expected;
};

class FormatErrorChain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(FormatErrorChain, Text) {
    const ChainCase& c = GetParam();
    EXPECT_EQ(format_error_chain(c.prefix, *chain(c.texts)), c.expected);
}

// A cause is skipped when it is empty or when the text built so far already ends with it, compared
// byte for byte. After sixteen causes, a seventeenth adds the marker once, however many follow.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatErrorChain,
    ::testing::Values(
        ChainCase{"LoneError", "", {"connection closed"}, "connection closed"},
        ChainCase{"PrefixAndColon", "pool error", {"Pool has been closed"},
                  "pool error: Pool has been closed"},
        ChainCase{"CausesInOrder", "",
                  {"db error", "ERROR: boom", "root"},
                  "db error -> ERROR: boom -> root"},
        ChainCase{"CauseEndingTheTextSkipped", "pool error",
                  {"Error occurred while creating a new object: error connecting to server",
                   "error connecting to server", "Connection refused (os error 111)"},
                  "pool error: Error occurred while creating a new object: error connecting to "
                  "server -> Connection refused (os error 111)"},
        // Only the end counts: a cause found elsewhere in the text is shown.
        ChainCase{"CauseInsideTheTextKept", "", {"a timeout here", "timeout"},
                  "a timeout here -> timeout"},
        // The end of the text built so far includes causes already appended.
        ChainCase{"RepeatedCauseSkipped", "", {"top", "same", "same", "other"},
                  "top -> same -> other"},
        ChainCase{"EmptyCauseSkipped", "", {"top", "", "below"}, "top -> below"},
        // The comparison is byte for byte: a differently cased end is no match.
        ChainCase{"CaseSensitive", "", {"Timeout", "timeout"}, "Timeout -> timeout"},
        ChainCase{"ExactlySixteenCauses", "", numbered("top", 16), expected_numbered("top", 16)},
        ChainCase{"SeventeenCausesCut", "", numbered("top", 17),
                  expected_numbered("top", 16) + kEllipsis},
        ChainCase{"TwentyCausesCutOnce", "p", numbered("top", 20),
                  "p: " + expected_numbered("top", 16) + kEllipsis}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FormatErrorChainCap, SkippedCausesCountTowardTheCap) {
    // Sixteen causes looked at, the first one skipped as a repeat, then a
    // seventeenth: fifteen shown and the marker.
    std::vector<std::string> texts{"top", "top"};
    // Numbered from 2 so that each cause's number matches its place in the chain.
    for (int i = 2; i <= 17; ++i) texts.push_back("cause " + std::to_string(i));
    std::string expected = "top";
    for (int i = 2; i <= 16; ++i) expected += " -> cause " + std::to_string(i);
    EXPECT_EQ(format_error_chain("", *chain(texts)), expected + kEllipsis);
}

TEST(FormatErrorChainCap, EllipsisIsOneCodePoint) {
    const std::string text = format_error_chain("", *chain(numbered("x", 17)));
    // " -> " takes four bytes and the marker three in UTF-8, so the last seven bytes are exactly
    // the tail that is checked.
    ASSERT_GE(text.size(), 7u);
    EXPECT_EQ(text.substr(text.size() - 7), std::string(" -> ") + "\u2026");
}

}  // namespace
}  // namespace zun::core
