// A value or an error: an error text by default, or a richer error record
// (the HTTP client's http::Error, whose `text` is its whole text). Expected
// failures travel as values; exceptions are kept for programmer errors and
// for what ends a whole operation.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace morvane {

//! An error text on its way into a Result: `return Failure{"No such file"};`
struct Failure {
  std::string text;
};

template <class T, class E = Failure>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  //! The error text; with an error record, the record.
  decltype(auto) error() const {
    if constexpr (std::is_same_v<E, Failure>) {
      return (std::get<1>(state_).text);
    } else {
      return (std::get<1>(state_));
    }
  }
  //! The error as a plain text, for callers that pass it on as one.
  Failure failure() const { return Failure{std::get<1>(state_).text}; }

 private:
  std::variant<T, E> state_;
};

template <>
class [[nodiscard]] Result<void, Failure> {
 public:
  Result() = default;
  Result(Failure failure) : failed_(true), error_(std::move(failure.text)) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }

 private:
  bool failed_ = false;
  std::string error_;
};

}  // namespace morvane
