#pragma once
// The one error type of the project: a message text (what users and callers see) and a JSON form
// built from the error's own fields (what inventories and scan documents carry).

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace common {

class Error {
 public:
  Error() = default;

  // An error made only of a message: its JSON form is {}.
  static Error msg(std::string message);
  // A system error number: message is the system's text, JSON form the bare number.
  static Error errnum(int err);
  // A failed file operation: "open /proc/x: No such file or directory",
  // JSON {"Op":"open","Path":"/proc/x","Err":2}.
  static Error path(std::string_view op, std::string_view path, int err);
  // A failed system call: "statfs: Permission denied", JSON {"Syscall":"statfs","Err":13}.
  static Error syscall(std::string_view name, int err);
  // A text that does not parse as an address: "invalid CIDR address: x",
  // JSON {"Type":"CIDR address","Text":"x"}.
  static Error parse(std::string_view type, std::string_view text);
  // A number that does not parse: message `strconv.ParseUint: parsing "x": invalid syntax`,
  // JSON {"Func":"ParseUint","Num":"x","Err":{}}. reason is "invalid syntax" or
  // "value out of range".
  static Error number(std::string_view func, std::string_view num, std::string_view reason);
  // Any other error whose fields the caller has already written as a JSON value.
  static Error withJson(std::string message, std::string json);

  const std::string& message() const { return message_; }
  // The JSON value of the error's fields (never empty).
  const std::string& json() const { return json_; }

 private:
  Error(std::string m, std::string j) : message_(std::move(m)), json_(std::move(j)) {}
  std::string message_;
  std::string json_ = "{}";
};

// A value or an error, never both. Dropping one unread drops its error unseen, hence nodiscard.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// For operations that succeed with nothing to return.
struct Unit {};
using Status = Result<Unit>;
inline Status okStatus() { return Unit{}; }

// The system's message text for an error number ("No such file or directory").
std::string errnoText(int err);

}  // namespace common
