// Errors as values: every fallible operation returns Result<T> (or Status),
// never throws across a module boundary.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace quva {

struct Error {
    std::string text;
};

// Holds exactly one of a T (variant index 0, success) or an Error. value(), operator-> and
// operator* read index 0 through std::get, so callers check ok() before using them.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    // The rvalue overload moves the value out, as `std::move(l).value()` does in listenLoopback.
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }

    const Error& error() const { return std::get<1>(v_); }
    const std::string& errorText() const { return error().text; }

private:
    std::variant<T, Error> v_;
};

// Result<void>: success or an error.
class [[nodiscard]] Status {
public:
    Status() = default;
    // Failure is kept in failed_, not in the text, so an Error with empty text still fails.
    Status(Error e) : err_(std::move(e.text)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    // Builds a fresh Error from the stored text on each call.
    Error error() const { return Error{err_}; }
    const std::string& errorText() const { return err_; }

private:
    std::string err_;
    bool failed_ = false;
};

inline Error makeError(std::string text) { return Error{std::move(text)}; }

}  // namespace quva

// Evaluates expr once. On failure it returns that Error from the enclosing function, which must
// return Status or a Result, since both build from Error. The do/while(0) makes the macro a single
// statement.
#define QUVA_TRY_STATUS(expr)                                 \
    do {                                                      \
        ::quva::Status quvaTriedStatus = (expr);              \
        if (!quvaTriedStatus) return quvaTriedStatus.error(); \
    } while (0)
