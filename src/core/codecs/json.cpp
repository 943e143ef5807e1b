#include "core/codecs/json.hpp"

#include "common/utf8.hpp"
#include "core/codecs/text.hpp"

#include <fmt/format.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <optional>
#include <system_error>
#include <utility>

namespace zun::core {
namespace {

constexpr std::uint32_t kJsonbOid = 3802;

// The decimal exponent of the first significant digit of a JSON number text
// (grammar already checked), or nothing when every digit is zero. Only the
// sign matters: it tells an underflow from an overflow.
std::optional<long long> leading_exponent(std::string_view number) {
    std::size_t i = number.front() == '-' ? 1 : 0;
    long long integer_digits = 0;
    long long first = 0;
    bool found = false;
    for (; i < number.size() && number[i] >= '0' && number[i] <= '9'; ++i) {
        if (!found && number[i] != '0') {
            found = true;
            first = integer_digits;
        }
        ++integer_digits;
    }
    long long position = 0;  // of the first significant digit, counted from the point
    if (found) position = integer_digits - first - 1;
    if (i < number.size() && number[i] == '.') {
        long long fraction_index = 0;
        for (++i; i < number.size() && number[i] >= '0' && number[i] <= '9'; ++i) {
            ++fraction_index;
            if (!found && number[i] != '0') {
                found = true;
                position = -fraction_index;
            }
        }
    }
    if (!found) return std::nullopt;
    long long exponent = 0;
    if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
        ++i;
        const bool negative = i < number.size() && number[i] == '-';
        if (i < number.size() && (number[i] == '-' || number[i] == '+')) ++i;
        for (; i < number.size(); ++i) {
            // Saturate: only the sign of the sum is needed.
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (number[i] - '0');
        }
        if (negative) exponent = -exponent;
    }
    return position + exponent;
}

// Builds the tree from the reader's events with an explicit stack of open
// containers, so nesting costs heap, not call stack.
class TreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder> {
public:
    bool Null() { return add(JsonValue{JsonValue::Null{}}); }
    bool Bool(bool b) { return add(JsonValue{b}); }

    // Numbers arrive as their text (the reader checks the grammar), so that
    // the conversion is exact: integers by their digits, the rest correctly
    // rounded to the nearest double.
    bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
        const std::string_view number(text, length);
        const char* first = number.data();
        const char* last = first + number.size();
        const bool integral = number.find_first_of(".eE") == std::string_view::npos;
        if (integral) {
            if (number.front() == '-') {
                std::int64_t v = 0;
                if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
                    return add(JsonValue{v});
                }
            } else {
                std::uint64_t v = 0;
                if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
                    return add(JsonValue{v});
                }
            }
        }
        double d = 0;
        const auto r = std::from_chars(first, last, d);
        if (r.ec == std::errc::result_out_of_range) {
            const auto exponent = leading_exponent(number);
            if (exponent && *exponent > 0) {
                return fail("number out of range");
            }
            // Too small for a subnormal: rounds to zero, keeping the sign.
            d = number.front() == '-' ? -0.0 : 0.0;
        } else if (r.ec != std::errc() || r.ptr != last) {
            return fail("invalid number");
        }
        return add(JsonValue{d});
    }

    bool String(const char* text, rapidjson::SizeType length, bool) {
        std::string s(text, length);
        if (!escapes_are_whole(s)) return fail("unpaired surrogate in \\u escape");
        return add(JsonValue{std::move(s)});
    }

    bool Key(const char* text, rapidjson::SizeType length, bool) {
        std::string s(text, length);
        if (!escapes_are_whole(s)) return fail("unpaired surrogate in \\u escape");
        stack_.back().key = std::move(s);
        return true;
    }

    bool StartObject() { return open(true); }
    bool StartArray() { return open(false); }

    bool EndObject(rapidjson::SizeType) { return close(JsonValue{std::move(stack_.back().members)}); }

    bool EndArray(rapidjson::SizeType) { return close(JsonValue{std::move(stack_.back().items)}); }

    JsonValue take_root() { return std::move(root_); }
    const std::string& failure() const noexcept { return failure_; }

private:
    struct Open {
        bool is_object;
        JsonValue::Array items;
        JsonValue::Object members;
        std::string key;  // of the member whose value comes next
    };

    // The reader decodes \u escapes itself and writes a lone surrogate out as
    // if it were a character; the input is otherwise checked to be UTF-8, so
    // invalid UTF-8 here can only come from such an escape. 0xED is the lead
    // byte of every encoded surrogate: only strings holding one need the check.
    static bool escapes_are_whole(const std::string& s) noexcept {
        return s.find('\xED') == std::string::npos || is_valid_utf8(s);
    }

    bool fail(std::string text) {
        failure_ = std::move(text);
        return false;
    }

    bool open(bool is_object) {
        if (stack_.size() >= kJsonMaxDepth) {
            return fail(fmt::format("nesting deeper than {} levels", kJsonMaxDepth));
        }
        stack_.push_back(Open{is_object, {}, {}, {}});
        return true;
    }

    bool close(JsonValue value) {
        stack_.pop_back();
        return add(std::move(value));
    }

    bool add(JsonValue value) {
        if (stack_.empty()) {
            root_ = std::move(value);
        } else if (Open& top = stack_.back(); top.is_object) {
            // A repeated key keeps its last value.
            top.members.insert_or_assign(std::move(top.key), std::move(value));
        } else {
            top.items.push_back(std::move(value));
        }
        return true;
    }

    std::vector<Open> stack_;
    JsonValue root_;
    std::string failure_;
};

const char* describe(rapidjson::ParseErrorCode code) noexcept {
    switch (code) {
        case rapidjson::kParseErrorDocumentEmpty: return "expected a JSON value";
        case rapidjson::kParseErrorDocumentRootNotSingular: return "trailing characters after the JSON value";
        case rapidjson::kParseErrorValueInvalid: return "expected a JSON value";
        case rapidjson::kParseErrorObjectMissName: return "expected a string key";
        case rapidjson::kParseErrorObjectMissColon: return "expected ':' after an object key";
        case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket: return "expected ',' or '}' after an object member";
        case rapidjson::kParseErrorArrayMissCommaOrSquareBracket: return "expected ',' or ']' after an array element";
        case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex: return "invalid hex digit in \\u escape";
        case rapidjson::kParseErrorStringUnicodeSurrogateInvalid: return "unpaired surrogate in \\u escape";
        case rapidjson::kParseErrorStringEscapeInvalid: return "invalid escape or control character in string";
        case rapidjson::kParseErrorStringMissQuotationMark: return "unterminated string";
        case rapidjson::kParseErrorStringInvalidEncoding: return "invalid UTF-8 in string";
        case rapidjson::kParseErrorNumberTooBig: return "number out of range";
        case rapidjson::kParseErrorNumberMissFraction: return "expected digits after the decimal point";
        case rapidjson::kParseErrorNumberMissExponent: return "expected digits in the exponent";
        default: return "syntax error";
    }
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The reader refuses a positive exponent beyond the double range even when
// every digit before it is zero, yet 0e400 is zero, and PostgreSQL accepts
// it. In a copy of the text, the exponent digits of every such number become
// zeros: the value and every byte offset stay as they were. Nothing when no
// number needed it. Strings are skipped; the grammar is the reader's to check.
std::optional<std::string> zero_exponents_of_zero_numbers(std::string_view text) {
    std::optional<std::string> changed;
    bool in_string = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                i += 2;
            else {
                in_string = c != '"';
                ++i;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
            ++i;
            continue;
        }
        if (c != '-' && !is_digit(c)) {
            ++i;
            continue;
        }
        if (c == '-') ++i;
        bool all_zero = true;
        while (i < text.size() && (is_digit(text[i]) || text[i] == '.')) {
            if (is_digit(text[i]) && text[i] != '0') all_zero = false;
            ++i;
        }
        if (i >= text.size() || (text[i] != 'e' && text[i] != 'E')) continue;
        ++i;
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
        const std::size_t digits = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        if (!all_zero || negative) continue;
        if (text.substr(digits, i - digits).find_first_not_of('0') == std::string_view::npos) continue;
        if (!changed) changed.emplace(text);
        std::fill(changed->begin() + static_cast<std::ptrdiff_t>(digits),
                  changed->begin() + static_cast<std::ptrdiff_t>(i), '0');
    }
    return changed;
}

}  // namespace

Result<JsonValue, std::string> parse_json(std::string_view text) {
    // Iterative: the reader keeps its own state on the heap, so it never
    // recurses per nesting level either.
    constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag |
                                rapidjson::kParseNumbersAsStringsFlag;
    rapidjson::MemoryStream stream(text.data(), text.size());
    rapidjson::Reader reader;
    TreeBuilder builder;
    const rapidjson::ParseResult parsed = reader.Parse<kFlags>(stream, builder);
    if (parsed.Code() == rapidjson::kParseErrorNumberTooBig) {
        if (auto zeroed = zero_exponents_of_zero_numbers(text)) return parse_json(*zeroed);
    }
    if (parsed.IsError()) {
        const char* what = parsed.Code() == rapidjson::kParseErrorTermination ? builder.failure().c_str()
                                                                             : describe(parsed.Code());
        return fmt::format("{} at byte {}", what, parsed.Offset());
    }
    // The stream reads a NUL byte as the end of the input: one inside the
    // text must not cut off what follows it.
    if (stream.Tell() != text.size()) {
        return fmt::format("trailing characters after the JSON value at byte {}", stream.Tell());
    }
    return builder.take_root();
}

Result<RawJsonText, std::string> RawJsonText::from_sql(const wire::PgType& type, std::string_view raw) {
    if (type.oid() == kJsonbOid) {
        if (raw.empty()) return std::string("empty jsonb value");
        const auto version = static_cast<unsigned char>(raw.front());
        if (version != 1) return fmt::format("unsupported jsonb version byte {}", version);
        raw.remove_prefix(1);
    }
    if (auto failure = utf8_failure(raw)) return std::move(*failure);
    return RawJsonText{raw};
}

}  // namespace zun::core
