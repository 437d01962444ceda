// Error values and Result<T>: the way every operation that can fail reports it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

// An error carries the system's exact message text; front ends log it as it
// stands. Where it is known, it also carries its cause: a more detailed
// reason than the message (the reader's reason, the system error) for the
// reports that show it, and a code its package defines, so that a caller
// tells one refusal from another without reading the text. Errors are equal
// when their messages are.
class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, std::string cause, int code = 0)
        : message_(std::move(message)), cause_(std::move(cause)), code_(code) {}
    const std::string& message() const { return message_; }
    const std::string& cause() const { return cause_; }
    int code() const { return code_; }
    // The message followed by the cause, when there is one.
    std::string Detailed() const { return cause_.empty() ? message_ : message_ + ": " + cause_; }
    bool operator==(const Error& other) const { return message_ == other.message_; }

private:
    std::string message_;
    std::string cause_;
    int code_ = 0;
};

namespace detail {

// Reading the value of a failed result, or the error of a good one, is a
// fault of the program: it stops here in every build, not only in debug ones.
[[noreturn]] inline void resultMisuse(const char* what) {
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

}  // namespace detail

// The marker returned by Result<void> on success, so that `return {};` and
// `return base::Ok();` both read naturally.
struct Ok {};

template <class T>
class [[nodiscard]] Result {
public:
    Result(const T& value) : state_(std::in_place_index<0>, value) {}
    Result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}
    template <class U>
        requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
                 !std::is_same_v<std::remove_cvref_t<U>, Error> &&
                 !std::is_same_v<std::remove_cvref_t<U>, Result>)
    Result(U&& value) : state_(std::in_place_index<0>, T(std::forward<U>(value))) {}

    bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & {
        checkValue();
        return std::get<0>(state_);
    }
    const T& value() const& {
        checkValue();
        return std::get<0>(state_);
    }
    T&& value() && {
        checkValue();
        return std::get<0>(std::move(state_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const {
        if (has_value()) [[unlikely]]
            detail::resultMisuse("base::Result: error() of a result that holds a value");
        return std::get<1>(state_);
    }

private:
    void checkValue() const {
        if (!has_value()) [[unlikely]]
            detail::resultMisuse(("base::Result: value() of a failed result: " + std::get<1>(state_).message()).c_str());
    }

    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Ok) {}
    Result(Error error) : error_(std::move(error)) {}

    bool has_value() const { return !error_.has_value(); }
    explicit operator bool() const { return has_value(); }
    void value() const {
        if (!has_value()) [[unlikely]]
            detail::resultMisuse(("base::Result: value() of a failed result: " + error_->message()).c_str());
    }
    const Error& error() const {
        if (has_value()) [[unlikely]]
            detail::resultMisuse("base::Result: error() of a result that holds a value");
        return *error_;
    }

private:
    std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace base

#define BASE_CONCAT_INNER(a, b) a##b
#define BASE_CONCAT(a, b) BASE_CONCAT_INNER(a, b)

// Returns the error of an expression whose result failed.
#define RETURN_IF_ERROR(expr)                                   \
    do {                                                        \
        auto&& base_status_ = (expr);                           \
        if (!base_status_) return ::base::Error(base_status_.error()); \
    } while (0)

// Declares or assigns `lhs` from a Result, returning its error on failure.
#define ASSIGN_OR_RETURN(lhs, expr) \
    ASSIGN_OR_RETURN_IMPL(BASE_CONCAT(base_result_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
    auto tmp = (expr);                        \
    if (!tmp) return ::base::Error(tmp.error()); \
    lhs = std::move(tmp).value()
