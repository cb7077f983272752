// A value or an error, the return type of every operation that can fail.
//
// Errors are complete sentences meant for a person ("Could not save settings: ..."), so the default
// error type is a text. Nothing is thrown across a module boundary; a failure travels as a Result.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

template <typename E = std::string>
struct Failure {
  E error;
};

// fail("text") converts to any Result<T> whose error type is a text.
inline Failure<std::string> fail(std::string text) { return Failure<std::string>{std::move(text)}; }

template <typename E>
Failure<E> fail_with(E error) {
  return Failure<E>{std::move(error)};
}

template <typename T, typename E = std::string>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Failure<E> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& {
    assert(!ok());
    return std::get<1>(state_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(state_));
  }

  // The error as a failure of another Result type, for passing an error on unchanged.
  Failure<E> failure() const& { return Failure<E>{error()}; }
  Failure<E> failure() && { return Failure<E>{std::move(*this).error()}; }

 private:
  std::variant<T, E> state_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  Result(Failure<E> failure) : error_(std::move(failure.error)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }

  const E& error() const& {
    assert(failed_);
    return error_;
  }
  E&& error() && {
    assert(failed_);
    return std::move(error_);
  }
  Failure<E> failure() const& { return Failure<E>{error_}; }
  Failure<E> failure() && { return Failure<E>{std::move(error_)}; }

 private:
  E error_{};
  bool failed_ = false;
};

// Success of a Result<void>.
inline Result<void> success() { return {}; }
