#include "wire/errors/openssl_error.hpp"

#include <openssl/err.h>

#include <cstdio>

namespace zun::wire {

std::string openssl_reason_text(unsigned long code) {
    if (const char* reason = ERR_reason_error_string(code)) {
        return reason;
    }
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "error:%08lX", code);
    return buffer;
}

std::string take_openssl_error(std::string_view fallback) {
    // The queue holds the root cause first and the outer steps after it;
    // they are written outermost first, like a cause chain.
    std::string text;
    const char* data = nullptr;
    int flags = 0;
    while (const unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
        std::string entry = openssl_reason_text(code);
        if (data != nullptr && (flags & ERR_TXT_STRING) != 0 && *data != '\0') {
            entry.append(" (").append(data).append(")");
        }
        text = text.empty() ? std::move(entry) : entry + ": " + text;
    }
    if (text.empty()) {
        return std::string(fallback);
    }
    return text;
}

}  // namespace zun::wire
