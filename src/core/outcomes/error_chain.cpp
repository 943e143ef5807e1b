#include "core/outcomes/error_chain.hpp"

namespace zun::core {

namespace {

// U+2026 HORIZONTAL ELLIPSIS, spelled as bytes so the source encoding does
// not matter.
constexpr std::string_view kChainCut = " -> \xE2\x80\xA6";

}  // namespace

std::string format_error_chain(std::string_view prefix, const ErrorSource& error) {
    std::string text;
    if (!prefix.empty()) text.append(prefix).append(": ");
    text.append(error.to_string());

    const ErrorSource* cause = error.source();
    for (std::size_t looked_at = 0; cause != nullptr; ++looked_at) {
        if (looked_at == kMaxErrorChainCauses) {
            text.append(kChainCut);
            break;
        }
        const std::string cause_text = cause->to_string();
        if (!text.ends_with(cause_text)) text.append(" -> ").append(cause_text);
        cause = cause->source();
    }
    return text;
}

}  // namespace zun::core
