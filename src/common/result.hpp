/*
 * Stores a value or an error in one variant, index 0 for the value and 1 for the error; the void
 * specialization keeps only an optional error, so its default-constructed form is success.
 * Accessors assert the matching state, and their rvalue overloads move the payload out.
 */
#pragma once
// Operations that can fail return a Result: the value, or an error value that
// travels up unchanged until the module boundary turns it into an exception.
// A small subset of std::expected (C++23), with move-only errors in mind.

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace zun {

template <class T, class E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    // The constraints keep this converting constructor away from Result's own copy and move and
    // from an E, which the error constructor below takes instead.
    template <class U = T>
        requires std::is_constructible_v<T, U&&> &&
                 (!std::is_same_v<std::remove_cvref_t<U>, Result>) &&
                 (!std::is_same_v<std::remove_cvref_t<U>, E>)
    Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
    // Taking E by value and moving it lets move-only errors in, and lets a function returning
    // Result simply return an E.
    Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const noexcept { return v_.index() == 0; }
    bool has_error() const noexcept { return v_.index() == 1; }
    explicit operator bool() const noexcept { return has_value(); }

    // Precondition has_value(): the assert is gone under NDEBUG, so callers check first.
    T& value() & { assert(has_value()); return *std::get_if<0>(&v_); }
    const T& value() const& { assert(has_value()); return *std::get_if<0>(&v_); }
    T&& value() && { assert(has_value()); return std::move(*std::get_if<0>(&v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { assert(has_error()); return *std::get_if<1>(&v_); }
    const E& error() const& { assert(has_error()); return *std::get_if<1>(&v_); }
    E&& error() && { assert(has_error()); return std::move(*std::get_if<1>(&v_)); }

private:
    // A variant left valueless by an exception reports neither has_value nor has_error.
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    Result(E error) : error_(std::move(error)) {}

    bool has_value() const noexcept { return !error_.has_value(); }
    bool has_error() const noexcept { return error_.has_value(); }
    explicit operator bool() const noexcept { return has_value(); }

    E& error() & { assert(has_error()); return *error_; }
    const E& error() const& { assert(has_error()); return *error_; }
    E&& error() && { assert(has_error()); return std::move(*error_); }

private:
    std::optional<E> error_;
};

}  // namespace zun
