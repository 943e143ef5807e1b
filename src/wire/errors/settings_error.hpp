#pragma once
// Why the driver's connection settings could not become a Config. The text
// is what the driver shows inside "Bad PG config: ..."; the connection-string
// detail of UrlInvalid stays reachable as the source.

#include "common/error_source.hpp"
#include "wire/errors/error.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace zun::wire {

class SettingsError final : public ErrorSource {
public:
    enum class Kind : std::uint8_t { UrlInvalid, DbnameMissing, DbnameEmpty };

    static SettingsError url_invalid(Error parse_error) {
        return SettingsError(Kind::UrlInvalid, std::move(parse_error));
    }
    static SettingsError dbname_missing() { return SettingsError(Kind::DbnameMissing, std::nullopt); }
    static SettingsError dbname_empty() { return SettingsError(Kind::DbnameEmpty, std::nullopt); }

    Kind kind() const noexcept { return kind_; }
    // The connection-string error of UrlInvalid, else nullptr.
    const Error* url_error() const noexcept { return url_error_ ? &*url_error_ : nullptr; }

    std::string to_string() const override;
    const ErrorSource* source() const noexcept override {
        return url_error_ ? &url_error_->as_source() : nullptr;
    }

private:
    SettingsError(Kind kind, std::optional<Error> url_error)
        : kind_(kind), url_error_(std::move(url_error)) {}

    Kind kind_;
    std::optional<Error> url_error_;
};

}  // namespace zun::wire
