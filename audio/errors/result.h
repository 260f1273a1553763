#pragma once
// Failures travel as values: a result holds the wanted value or an error text
// in the form context + ": " + detail. (Our own small type: std::expected is
// not available to every compiler that builds the core.)
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

// context + ": " + detail.
std::string with_context(std::string_view context, std::string_view detail);

// The failing side of a result: return failure(text) from a function returning Result<T>.
struct Failure {
    std::string text;
};
inline Failure failure(std::string text) {
    return Failure{std::move(text)};
}

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Failure> &&
                                               !std::is_same_v<std::decay_t<U>, Result>>>
    Result(U&& value) : state_(std::in_place_index<0>, T(std::forward<U>(value))) {}
    Result(Failure failed) : state_(std::in_place_index<1>, std::move(failed.text)) {}

    bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return std::addressof(value()); }
    const T* operator->() const { return std::addressof(value()); }
    const std::string& error() const& { return std::get<1>(state_); }
    std::string&& error() && { return std::get<1>(std::move(state_)); }
    // The error text moved out as the failing side of another result:
    //   if (!endpoint) return endpoint.forward_failure();
    Failure forward_failure() { return Failure{std::get<1>(std::move(state_))}; }

private:
    std::variant<T, std::string> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Failure failed) : error_(std::move(failed.text)) {}

    bool has_value() const { return !error_.has_value(); }
    explicit operator bool() const { return has_value(); }
    const std::string& error() const& { return *error_; }
    std::string&& error() && { return std::move(*error_); }
    Failure forward_failure() { return Failure{std::move(*error_)}; }

private:
    std::optional<std::string> error_;
};
