/*
 * Defines the error type and the Result and Status aliases that carry it as a return value instead
 * of an exception. An error is built through a named factory, wrapped by fail, and passed up until
 * a caller branches on kind or get, or shows one of the two texts.
 */
#pragma once
// Every failure of the patch core is one PatchError; its display text is what the player reads.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/sys_error.hpp"

namespace corbelwick {

// The order must match the alternatives of PatchError::Value, because kind() casts the variant's
// index. NoSpace, for example, is 6 in both; inserting a kind in one list alone would mislabel
// those after it.
enum class ErrorKind : std::uint8_t {
  Io,
  NotFound,
  Http,
  Untrusted,
  Malformed,
  Refused,
  NoSpace,
  Removed,
  Cancelled,
};

class PatchError {
 public:
  struct Io { platform::SysError error; };
  struct NotFound { std::string key; };
  struct Http { std::string key; std::string reason; };
  struct Untrusted { std::string message; };
  struct Malformed { std::string message; };
  struct Refused { std::string message; };
  struct NoSpace { std::uint64_t need; std::uint64_t free; };
  struct Removed { std::vector<std::string> paths; };
  struct Cancelled {};
  using Value = std::variant<Io, NotFound, Http, Untrusted, Malformed, Refused, NoSpace, Removed, Cancelled>;

  // Left implicit so that a Value converts to an error without a cast.
  PatchError(Value v) : value_(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  static PatchError io(platform::SysError e) { return PatchError(Value{Io{std::move(e)}}); }
  static PatchError not_found(std::string key) { return PatchError(Value{NotFound{std::move(key)}}); }
  static PatchError http(std::string key, std::string reason) { return PatchError(Value{Http{std::move(key), std::move(reason)}}); }
  static PatchError untrusted(std::string m) { return PatchError(Value{Untrusted{std::move(m)}}); }
  static PatchError malformed(std::string m) { return PatchError(Value{Malformed{std::move(m)}}); }
  static PatchError refused(std::string m) { return PatchError(Value{Refused{std::move(m)}}); }
  static PatchError no_space(std::uint64_t need, std::uint64_t free) { return PatchError(Value{NoSpace{need, free}}); }
  static PatchError removed(std::vector<std::string> paths) { return PatchError(Value{Removed{std::move(paths)}}); }
  static PatchError cancelled() { return PatchError(Value{Cancelled{}}); }

  [[nodiscard]] ErrorKind kind() const { return static_cast<ErrorKind>(value_.index()); }
  [[nodiscard]] const Value& value() const { return value_; }
  // Gives null when the error is of another kind. The pointer refers into this object, so it must
  // not outlive it.
  template <class T> [[nodiscard]] const T* get() const { return std::get_if<T>(&value_); }

  // The player's text.
  [[nodiscard]] std::string display() const;
  // The kind's name with its fields, for fatal start-up reports.
  [[nodiscard]] std::string developer() const;

  // Compares by text because the alternatives define no equality of their own. Io errors therefore
  // match when their text does, whatever else the system error holds.
  friend bool operator==(const PatchError& a, const PatchError& b) { return a.developer() == b.developer(); }

 private:
  Value value_;
};

template <class T>
using Result = std::expected<T, PatchError>;
using Status = std::expected<void, PatchError>;

// The result converts to any Result<T> or to Status, so a function can pass on an error from a
// call with a different value type.
inline std::unexpected<PatchError> fail(PatchError e) { return std::unexpected<PatchError>(std::move(e)); }

// "a, b, c and 2 more"
std::string removed_path_list(const std::vector<std::string>& paths);

}  // namespace corbelwick
