/*
 * Status holds an optional error text, with an empty optional meaning success. Result<T> is a
 * variant holding the value at index 0 or the error at index 1. It is built implicitly from a T,
 * and from text only through fail.
 */
#pragma once
// Success or an error's display text, and a value or an error's display text.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kelvo {

class Status {
 public:
  Status() = default;  // success
  static Status ok() { return {}; }
  static Status fail(std::string text) { return Status(std::move(text)); }
  explicit operator bool() const { return !error_; }
  // Precondition: the Status is a failure; on success the optional is empty.
  const std::string& error() const { return *error_; }

 private:
  explicit Status(std::string text) : error_(std::move(text)) {}
  std::optional<std::string> error_;
};

template <class T>
class Result {
 public:
  // Implicit, so a function returning Result<T> can return a plain T.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  static Result fail(std::string text) { return Result(std::in_place_index<1>, std::move(text)); }
  explicit operator bool() const { return v_.index() == 0; }
  // Precondition: a value is held; otherwise std::get throws std::bad_variant_access.
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const std::string& error() const { return std::get<1>(v_); }

 private:
  // The index tag picks the alternative, so a Result<std::string> tells a value from an error text
  // even though both are strings.
  template <std::size_t I, class U>
  Result(std::in_place_index_t<I> i, U&& u) : v_(i, std::forward<U>(u)) {}
  std::variant<T, std::string> v_;
};

}  // namespace kelvo
