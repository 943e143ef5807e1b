#pragma once
// A five-character SQLSTATE as the server sends it. The codes PostgreSQL
// documents are held as a number into a static table, so reading the code of
// an ErrorResponse allocates nothing; anything else keeps its own text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zun::wire {

class SqlState {
public:
    // How many codes the table of known codes holds.
    static constexpr std::size_t known_count = 260;

    // The known code whose five characters equal `text` exactly, else an
    // other code keeping a copy of `text` (of any length, also empty).
    static SqlState from_text(std::string_view text);

    // The code of the table entry `index` (< known_count).
    static std::string_view known_code(std::size_t index) noexcept;

    // The five characters of a known code, or the kept text of an other code.
    std::string_view code() const noexcept;
    // The class: the first two characters of the code (fewer when the code is
    // shorter), e.g. "23" for integrity constraint violations.
    std::string_view class_code() const noexcept { return code().substr(0, 2); }

    bool is_known() const noexcept { return index_ != kOther; }
    // The code's number in the table; meaningful only when is_known().
    std::size_t known_index() const noexcept { return index_; }

    friend bool operator==(const SqlState& a, const SqlState& b) noexcept {
        return a.code() == b.code();
    }
    friend bool operator==(const SqlState& a, std::string_view code) noexcept {
        return a.code() == code;
    }

private:
    static constexpr std::uint16_t kOther = 0xffff;

    explicit SqlState(std::uint16_t index) noexcept : index_(index) {}
    explicit SqlState(std::string other) noexcept
        : index_(kOther), other_(std::move(other)) {}

    std::uint16_t index_;
    std::string other_;  // empty unless index_ == kOther
};

}  // namespace zun::wire
