/*
 * Classifies a host text as a DNS name or an IP literal. The DNS rules are tried first, and only a
 * text they reject is handed to inet_pton, for IPv4 and then IPv6.
 */
#include "wire/connect/server_name.hpp"

#include <arpa/inet.h>

#include <cstddef>

namespace zun::wire {

namespace {

bool is_label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
}

bool is_valid_dns_name(std::string_view name) {
    constexpr std::size_t kMaxName = 253;
    constexpr std::size_t kMaxLabel = 63;
    if (name.empty() || name.size() > kMaxName) {
        return false;
    }
    // The dot is dropped after the length check, so it counts toward the 253. "." alone becomes
    // empty, and its single empty label is then rejected.
    if (name.back() == '.') {
        name.remove_suffix(1);
    }
    bool last_all_digits = false;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = name.find('.', start);
        const std::string_view label =
            name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > kMaxLabel || label.front() == '-' ||
            label.back() == '-') {
            return false;
        }
        last_all_digits = true;
        for (const char c : label) {
            if (!is_label_char(c)) {
                return false;
            }
            // Stays true only while every character of the current label is a digit; it is reset
            // for each label, so only the last label's value survives the loop.
            last_all_digits = last_all_digits && c >= '0' && c <= '9';
        }
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    // An all-digit last label would make "1.2.3.999" a host name; such texts
    // are malformed addresses, not names.
    return !last_all_digits;
}

bool is_ip_literal(const std::string& text) {
    // 16 bytes holds an IPv6 address, the larger of the two families.
    unsigned char address[16];
    return inet_pton(AF_INET, text.c_str(), address) == 1 ||
           inet_pton(AF_INET6, text.c_str(), address) == 1;
}

}  // namespace

std::optional<ServerName> ServerName::parse(std::string_view text) {
    if (is_valid_dns_name(text)) {
        return ServerName{Kind::Dns, std::string(text)};
    }
    std::string owned(text);
    // c_str() would cut a text at an embedded NUL before inet_pton sees it, so such texts are
    // refused.
    if (owned.find('\0') == std::string::npos && is_ip_literal(owned)) {
        return ServerName{Kind::Ip, std::move(owned)};
    }
    return std::nullopt;
}

}  // namespace zun::wire
