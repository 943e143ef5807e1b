/*
 * Renders each SettingsError kind's text; only UrlInvalid appends its stored connection-string
 * error's text.
 */
#include "wire/errors/settings_error.hpp"

namespace zun::wire {

std::string SettingsError::to_string() const {
    switch (kind_) {
        case Kind::UrlInvalid:
            return "configuration property \"url\" is invalid: " + url_error_->to_string();
        case Kind::DbnameMissing:
            return "configuration property \"dbname\" not found";
        case Kind::DbnameEmpty:
            return "configuration property \"dbname\" contains an empty string";
    }
    // This is reached only for a value outside the three enumerators and yields an empty text.
    return {};
}

}  // namespace zun::wire
